// Loaded into a page beside xterm.js, its Unicode 11 addon and (for "webgl") its WebGL
// addon: window.directFlood writes a flood straight into one xterm.js terminal set up as the
// page's own terminal is (`cols` x `rows` cells, font, scrollback, wide-character widths),
// in writes of `chunk` bytes with at most `queued` bytes in flight, and resolves to the
// seconds it took until the last write was drawn. The cells are given because xterm.js
// does not fit itself to its box: its own 80 x 24 would draw a third of the page's cells
// and wrap the flood's lines. The first call for a renderer (or for `name`, where given)
// makes its terminal (cold: an empty scrollback, code not yet optimized); later calls reuse
// it. `box` is where it stands on the page; it is hidden between runs, so the page shows
// through again.
window.directFlood = async function directFlood({ bytes, chunk, queued, renderer, box, cols, rows, name = renderer }) {
  window.__direct ??= {};
  if (!window.__direct[name]) {
    const el = document.createElement("div");
    Object.assign(el.style, { position: "fixed", left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`, zIndex: 9999 });
    document.body.appendChild(el);
    const term = new window.Terminal({
      cols,
      rows,
      fontFamily: '"JetBrains Mono", Menlo, "Cascadia Code", "SF Mono", "DejaVu Sans Mono", monospace',
      fontSize: 13,
      scrollback: 10000,
      cursorBlink: true,
      scrollOnUserInput: false,
      allowProposedApi: true,
    });
    term.loadAddon(new window.Unicode11Addon.Unicode11Addon());
    term.unicode.activeVersion = "11";
    term.open(el);
    let drawing = "dom";
    if (renderer === "webgl") {
      try {
        term.loadAddon(new window.WebglAddon.WebglAddon());
        drawing = "webgl";
      } catch {
        drawing = "dom (no WebGL)";
      }
    }
    window.__direct[name] = { el, term, drawing };
  }
  const { el, term } = window.__direct[name];
  el.style.display = "block";
  await new Promise((r) => requestAnimationFrame(r));
  const t0 = performance.now();
  const inFlight = [];
  for (let at = 0; at < bytes.length; at += chunk) {
    inFlight.push(new Promise((resolve) => term.write(bytes.subarray(at, at + chunk), resolve)));
    if (inFlight.length * chunk > queued) await inFlight.shift();
  }
  await Promise.all(inFlight);
  await new Promise((r) => requestAnimationFrame(r));
  const seconds = (performance.now() - t0) / 1000;
  el.style.display = "none";
  return seconds;
};
