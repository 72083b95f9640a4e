// Runs in the page (both hosts): call round trips and event throughput through the whole
// layer. Defines window.__quilloBench(), which resolves with the figures.
window.__quilloBench = async function () {
  const q = window.quillo;
  const echo = q.methodId("EchoAPI", "Echo");
  const flood = q.methodId("EchoAPI", "Flood");
  for (let i = 0; i < 50; i++) await q.call(echo, ["warm"]);
  const times = [];
  for (let i = 0; i < 1000; i++) {
    const t0 = performance.now();
    await q.call(echo, ["ping " + i]);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const bytes = 20 * 1024 * 1024;
  let got = 0;
  let done;
  const finished = new Promise((r) => (done = r));
  const off = q.subscribe("bench:flood", (b64) => {
    got += atob(b64).length;
    if (got >= bytes) done();
  });
  const t0 = performance.now();
  await q.call(flood, ["bench:flood", bytes, 5120]);
  await Promise.race([finished, new Promise((r) => setTimeout(r, 60000))]);
  const seconds = (performance.now() - t0) / 1000;
  off();
  return {
    call_median_ms: +times[500].toFixed(3),
    call_p99_ms: +times[990].toFixed(3),
    events_mb: bytes / 1048576,
    events_received_mb: +(got / 1048576).toFixed(2),
    events_seconds: +seconds.toFixed(3),
    events_mb_per_s: +(got / 1048576 / seconds).toFixed(1),
  };
};
