// Run in the desktop window's page by desktop_flood.sh: a local terminal tab floods
// QUILLO_FLOOD_BYTES of output, then the page reports whether its end marker was drawn and
// whether xterm.js ever threw output away ("write data discarded").
(async () => {
  const q = window.quillo;
  const call = (service, method, args) => q.call(q.methodId(service, method), args);
  const report = (text) => call("EchoAPI", "Report", [text]);
  const discarded = [];
  for (const level of ["warn", "error", "log"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      if (args.some((a) => String(a).includes("discarded"))) discarded.push(String(args[0]));
      original(...args);
    };
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const rows = () => [...document.querySelectorAll(".term-host.visible .xterm-rows > div")].map((r) => r.textContent.replace(/\s+$/, ""));
  const waitRow = async (test, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (rows().some(test)) return true;
      await sleep(200);
    }
    return false;
  };
  try {
    const info = await call("SessionsAPI", "OpenLocal", [120, 40]);
    q.stores.tabs.getState().openTab({ sessionId: info.id, title: "flood", connectionId: "", kind: "local", status: "connecting" });
    if (!(await waitRow((r) => /[$#] ?$/.test(r), 30000))) return report("flood: no prompt");
    const bytes = __FLOOD_BYTES__;
    const start = performance.now();
    await call("SessionsAPI", "WriteInput", [info.id,
      `stty -opost; yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c ${bytes}; stty opost; echo; echo FLOOD-$((6*7))-DONE\r`]);
    const done = await waitRow((r) => r === "FLOOD-42-DONE", 900000);
    const seconds = (performance.now() - start) / 1000;
    await report(`flood: done=${done} discarded=${discarded.length} seconds=${seconds.toFixed(1)} rate=${(bytes / 1048576 / seconds).toFixed(1)}MB/s`);
  } catch (err) {
    await report(`flood: error ${err}`);
  }
})();
