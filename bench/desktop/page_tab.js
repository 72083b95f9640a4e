// Loaded into quillo's desktop window before page_flood.js or page_steps.js: a local
// terminal tab and floods through it, as the benches drive them. window.benchTab:
//   call, report (through the tests' EchoAPI), screen (the visible rows' text), waitFor;
//   open(): a local tab at its prompt, its id, columns, rows and the box it stands in;
//   cat(id, file, i): the seconds from the flood's first output in the page to its end
//     marker on screen ("stty -opost; cat FILE"), then a clear screen.
window.benchTab = (() => {
  const q = window.quillo;
  const call = (service, method, args) => q.call(q.methodId(service, method), args);
  const report = (value) => call("EchoAPI", "Report", ["bench " + JSON.stringify(value)]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const screen = () => document.querySelector(".term-host.visible .xterm-rows")?.textContent ?? "";
  const waitFor = async (test, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(50);
    }
    return false;
  };
  const open = async () => {
    const info = await call("SessionsAPI", "OpenLocal", [120, 40]);
    q.stores.tabs.getState().openTab({ sessionId: info.id, title: "flood", connectionId: "", kind: "local", status: "connecting" });
    if (!(await waitFor(() => /[$#] ?\s*$/.test(screen()), 30000))) throw new Error("no prompt");
    await call("SessionsAPI", "WriteInput", [info.id, "echo SIZE-$(stty size | tr ' ' x)-END\r"]);
    let size = null;
    await waitFor(() => (size = /SIZE-(\d+)x(\d+)-END/.exec(screen())) !== null, 15000);
    if (!size) throw new Error("no terminal size");
    const r = document.querySelector(".term-host.visible .term-element").getBoundingClientRect();
    return { id: info.id, rows: Number(size[1]), cols: Number(size[2]), box: { left: r.left, top: r.top, width: r.width, height: r.height } };
  };
  // A clear screen, so the next flood's watch does not find this one's marker.
  const clear = async (id, marker) => {
    await call("SessionsAPI", "WriteInput", [id, "clear\r"]);
    if (!(await waitFor(() => !screen().includes(marker), 15000))) throw new Error("the screen was not cleared");
  };
  let flood = null;
  const watched = new Set();
  const cat = async (id, file, i) => {
    if (!watched.has(id)) {
      watched.add(id);
      q.subscribe(`term:${id}:output`, (piece) => {
        if (!flood) return;
        flood.bytes += piece.length;
        // More than the typed line's echo: the flood's output has begun.
        if (flood.began === null && flood.bytes > 4096) flood.began = performance.now();
      });
    }
    const marker = `FLOOD-42-${i}`;
    flood = { bytes: 0, began: null, done: null };
    const f = flood;
    const watch = () => {
      if (screen().includes(marker)) f.done = performance.now();
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    await call("SessionsAPI", "WriteInput", [id, `stty -opost; cat ${file}; stty opost; echo FLOOD-$((6*7))-${i}\r`]);
    if (!(await waitFor(() => f.done !== null, 900000))) throw new Error(`flood ${i} never ended`);
    flood = null;
    await clear(id, marker);
    return (f.done - f.began) / 1000;
  };
  return { call, report, screen, waitFor, open, clear, cat };
})();
