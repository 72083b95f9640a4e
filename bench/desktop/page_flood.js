// Run in quillo's desktop window by desktop_bench.mjs after page_tab.js, its parameters
// filled in: a local terminal tab floods the file `floods` times, and the page reports the
// seconds of each, and the box the terminal stands in and its size as the shell sees it,
// for the bare window to use the same.
(async () => {
  const params = __PARAMS__;
  const t = window.benchTab;
  try {
    const tab = await t.open();
    const seconds = [];
    for (let i = 0; i < params.floods; i++) seconds.push(await t.cat(tab.id, params.file, i));
    await t.report({ seconds, box: tab.box, rows: tab.rows, cols: tab.cols });
  } catch (err) {
    await t.report({ error: String(err) });
  }
})();
