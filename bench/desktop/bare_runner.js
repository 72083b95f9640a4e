// The bare window's page: `floods` floods of `total` bytes through window.directFlood with
// the given renderer, in the box quillo's terminal has, then the seconds of each in the
// title ("report: {...}"), which bench/framework/bare_window.c prints.
(async () => {
  const params = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  const bytes = window.floodBytes(params.total);
  const seconds = [];
  try {
    for (let i = 0; i < params.floods; i++) {
      seconds.push(await window.directFlood({ bytes, chunk: params.chunk, queued: params.queued, renderer: params.renderer, box: params.box }));
    }
    document.title = "report: " + JSON.stringify({ seconds, drawing: window.__direct[params.renderer].drawing });
  } catch (err) {
    document.title = "report: " + JSON.stringify({ error: String(err) });
  }
})();
