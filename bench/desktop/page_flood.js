// Run in quillo's desktop window by desktop_bench.mjs, its parameters filled in: a local
// terminal tab floods the file `floods` times ("stty -opost; cat FILE"), and the page
// reports the seconds from each flood's first output in the page to its end marker on
// screen, and the box the terminal stands in and its size as the shell sees it, for the
// bare window to use the same.
(async () => {
  const params = __PARAMS__;
  const q = window.quillo;
  const call = (service, method, args) => q.call(q.methodId(service, method), args);
  const report = (value) => call("EchoAPI", "Report", ["bench " + JSON.stringify(value)]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const screen = () => document.querySelector(".term-host.visible .xterm-rows")?.textContent ?? "";
  const waitFor = async (test, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    return false;
  };
  try {
    const info = await call("SessionsAPI", "OpenLocal", [120, 40]);
    q.stores.tabs.getState().openTab({ sessionId: info.id, title: "flood", connectionId: "", kind: "local", status: "connecting" });
    if (!(await waitFor(() => /[$#] ?\s*$/.test(screen()), 30000))) return report({ error: "no prompt" });
    await call("SessionsAPI", "WriteInput", [info.id, "echo SIZE-$(stty size | tr ' ' x)-END\r"]);
    let size = null;
    await waitFor(() => (size = /SIZE-(\d+)x(\d+)-END/.exec(screen())) !== null, 15000);
    if (!size) return report({ error: "no terminal size" });
    let flood = null;
    q.subscribe(`term:${info.id}:output`, (piece) => {
      if (!flood) return;
      flood.bytes += piece.length;
      // More than the typed line's echo: the flood's output has begun.
      if (flood.began === null && flood.bytes > 4096) flood.began = performance.now();
    });
    const seconds = [];
    for (let i = 0; i < params.floods; i++) {
      const marker = `FLOOD-42-${i}`;
      flood = { bytes: 0, began: null, done: null };
      const watch = () => {
        if (screen().includes(marker)) flood.done = performance.now();
        else requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      await call("SessionsAPI", "WriteInput", [info.id, `stty -opost; cat ${params.file}; stty opost; echo FLOOD-$((6*7))-${i}\r`]);
      if (!(await waitFor(() => flood.done !== null, 900000))) return report({ error: `flood ${i} never ended` });
      seconds.push((flood.done - flood.began) / 1000);
      // A clear screen, so the next flood's watch does not find this one's marker.
      await call("SessionsAPI", "WriteInput", [info.id, "clear\r"]);
      if (!(await waitFor(() => !screen().includes(marker), 15000))) return report({ error: "the screen was not cleared" });
    }
    const r = document.querySelector(".term-host.visible .term-element").getBoundingClientRect();
    await report({ seconds, box: { left: r.left, top: r.top, width: r.width, height: r.height }, rows: Number(size[1]), cols: Number(size[2]) });
  } catch (err) {
    await report({ error: String(err) });
  }
})();
