// Runs in the desktop window's page (quillo-desktop-test FILE): a local terminal tab prints
// QUILLO_FLOOD_MB (the placeholder below) megabytes, then a marker line; reports whether the
// marker is the last line on screen and how often the emulator refused data.
(async () => {
  const q = window.quillo;
  const report = (text) => q.call(q.methodId("EchoAPI", "Report"), [text]);
  let discarded = 0;
  const watch = (text) => {
    if (String(text).includes("discarded")) discarded++;
  };
  for (const level of ["warn", "error"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      watch(args.join(" "));
      original(...args);
    };
  }
  window.addEventListener("error", (e) => watch(e.message));
  const until = async (test, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const v = test();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  };
  const rows = () => [...document.querySelectorAll(".term-host.visible .xterm-rows > div")].map((r) => r.textContent.trimEnd());
  document.querySelector(".tabs-actions .icon-btn").click();
  const host = await until(() => document.querySelector(".term-host.visible[data-session-id]"), 20000);
  if (!host || !(await until(() => rows().some((r) => r !== ""), 20000))) return report("flood: no terminal");
  const id = host.getAttribute("data-session-id");
  const mb = FLOOD_MB;
  const write = (text) => q.call(q.methodId("SessionsAPI", "WriteInput"), [id, text]);
  await write(`clear; head -c ${mb * 1048576} /dev/zero | tr '\\0' 'q' | fold -w 120; echo; echo FLOOD-$((6*7))-END\n`);
  const last = () => rows().filter((r) => r !== "");
  const done = await until(() => last().some((r) => r.includes("FLOOD-42-END")), 900000);
  await new Promise((r) => setTimeout(r, 500));
  const shown = last();
  const marker = shown.findIndex((r) => r.includes("FLOOD-42-END"));
  // The marker, then at most the prompt.
  const lastLine = done && marker >= shown.length - 2 ? "marker" : "missing";
  await report(`flood: last=${lastLine} discarded=${discarded}`);
})();
