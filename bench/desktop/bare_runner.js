// The bare window's page: `floods` floods of `total` bytes through window.directFlood with
// the given renderer, in the box quillo's terminal has, then the seconds of each in the
// title ("report: {...}"), which bench/framework/bare_window.c prints. The page's font
// faces are loaded first, as the page loads them.
(async () => {
  const params = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  const bytes = window.floodBytes(params.total);
  const seconds = [];
  try {
    // As the page does, before its first emulator measures its cells.
    await Promise.all([document.fonts.load('13px "JetBrains Mono"'), document.fonts.load('bold 13px "JetBrains Mono"')]);
    for (let i = 0; i < params.floods; i++) {
      seconds.push(await window.directFlood({ bytes, chunk: params.chunk, queued: params.queued, renderer: params.renderer, box: params.box, cols: params.cols, rows: params.rows }));
    }
    const font = [...document.fonts].some((f) => f.family.includes("JetBrains Mono") && f.status === "loaded");
    document.title = "report: " + JSON.stringify({ seconds, drawing: window.__direct[params.renderer].drawing, font });
  } catch (err) {
    document.title = "report: " + JSON.stringify({ error: String(err) });
  }
})();
