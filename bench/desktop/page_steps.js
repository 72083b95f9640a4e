// Run in quillo's desktop window by steps.mjs, after xterm.js, its Unicode 11 addon,
// floodBytes, direct_flood.js and page_tab.js: the page's cost found by construction, in
// one window and one run. Each step draws the same flood twice (cold, then warm):
//   over-page: bare xterm.js (its own copy) in the terminal's box, over the live page (the
//     page's stylesheets, font faces, theme, React tree and the terminal's container all
//     present beneath it);
//   page-bytes-64k, page-bytes-5k: the page's own terminal fed in the page through
//     window.__quillo.events with the bytes as they are (no JSON text, no base64) in
//     batches of 512 KiB, in pieces of 64 KiB and in the host's pieces of 5120 bytes: what
//     the pieces' size costs;
//   page-events: the page's own terminal (its add-ons, container, React tree, event
//     handlers, acknowledgements) fed in the page through window.__quillo.events with the
//     desktop host's batches (base64 pieces of 5120 bytes in JSON texts of up to 2 MiB),
//     without the back end and the host's calls;
//   page-backend: the same terminal fed by the back end through the desktop host, with the
//     round trip of its acknowledgements (median and 90th percentile, ms);
//   bare-in-window: bare xterm.js in quillo's window once the page's tree and stylesheets
//     are gone (xterm.js's own stylesheet put back).
(async () => {
  const params = __PARAMS__;
  const t = window.benchTab;
  const steps = {};
  try {
    const tab = await t.open();
    const bytes = window.floodBytes(params.total);
    const direct = async (name) => {
      const out = [];
      for (let i = 0; i < params.floods; i++) {
        out.push(await window.directFlood({ bytes, chunk: params.chunk, queued: params.queued, renderer: "dom", box: tab.box, cols: tab.cols, rows: tab.rows, name }));
      }
      return out;
    };

    steps["over-page"] = await direct("over-page");

    // The acknowledgements of the pieces fed here are counted, and kept from the back end.
    const event = `term:${tab.id}:output`;
    const ackId = window.quillo.methodId("SessionsAPI", "AckOutput");
    const handler = window.webkit.messageHandlers.quillo;
    const post = handler.postMessage.bind(handler);
    let feeding = false, drawn = 0;
    handler.postMessage = (text) => {
      const m = feeding ? JSON.parse(text) : null;
      if (m && m.t === "call" && m.m === ackId && m.a[0] === tab.id) {
        drawn += m.a[1];
        return Promise.resolve(JSON.stringify({ t: "ret", id: m.id, ok: true, r: null }));
      }
      return post(text);
    };
    const toBase64 = (b) => {
      let s = "";
      for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
      return btoa(s);
    };
    // The host's batches, made once. Each fed step sends its next batch once at most
    // `queued` is undrawn, with a task between batches, as the host's calls arrive.
    const batches = [];
    for (let at = 0; at < bytes.length; ) {
      const pieces = [];
      let raw = 0;
      let size = 0;
      while (at < bytes.length && size < 2 * 1024 * 1024) {
        const piece = bytes.subarray(at, at + 5120);
        const text = JSON.stringify([event, toBase64(piece)]);
        pieces.push(text);
        size += text.length + 1;
        raw += piece.length;
        at += piece.length;
      }
      batches.push({ text: "[" + pieces.join(",") + "]", raw });
    }
    const tick = () => new Promise((r) => setTimeout(r, 0));
    steps["page-events"] = [];
    for (let i = 0; i < params.floods; i++) {
      const marker = `FEED-42-${i}`;
      const end = JSON.stringify([[event, toBase64(new TextEncoder().encode(`\r\n${marker}\r\n`))]]);
      feeding = true;
      drawn = 0;
      let sent = 0;
      await new Promise((r) => requestAnimationFrame(r));
      const t0 = performance.now();
      for (const b of batches) {
        while (sent - drawn > params.queued) await tick();
        window.__quillo.events(b.text);
        sent += b.raw;
        await tick();
      }
      window.__quillo.events(end);
      if (!(await t.waitFor(() => t.screen().includes(marker), 900000))) throw new Error("the fed flood never ended");
      steps["page-events"].push((performance.now() - t0) / 1000);
      feeding = false;
      await t.clear(tab.id, marker);
    }
    // The same terminal fed bytes as they are (no JSON text, no base64): in the host's
    // pieces of 5120 bytes, then in writes of `chunk` bytes as the bare terminal takes them.
    const feedBytes = async (name, size) => {
      steps[name] = [];
      for (let i = 0; i < params.floods; i++) {
        const marker = `${name.toUpperCase()}-42-${i}`;
        feeding = true;
        drawn = 0;
        let sent = 0;
        await new Promise((r) => requestAnimationFrame(r));
        const t0 = performance.now();
        for (let at = 0; at < bytes.length; ) {
          const batch = [];
          let raw = 0;
          while (at < bytes.length && raw < 512 * 1024) {
            const piece = bytes.subarray(at, at + size);
            batch.push([event, piece]);
            raw += piece.length;
            at += piece.length;
          }
          while (sent - drawn > params.queued) await tick();
          window.__quillo.events(batch);
          sent += raw;
          await tick();
        }
        window.__quillo.events([[event, new TextEncoder().encode(`\r\n${marker}\r\n`)]]);
        if (!(await t.waitFor(() => t.screen().includes(marker), 900000))) throw new Error("the fed flood never ended");
        steps[name].push((performance.now() - t0) / 1000);
        feeding = false;
        await t.clear(tab.id, marker);
      }
    };
    await feedBytes("page-bytes-5k", 5120);
    await feedBytes("page-bytes-64k", params.chunk);
    handler.postMessage = post;

    steps["page-backend"] = [];
    // The acknowledgements' round trips through the host while the back end floods: the
    // back end reads on only as they come back.
    const trips = [];
    handler.postMessage = (text) => {
      const m = JSON.parse(text);
      if (!(m && m.t === "call" && m.m === ackId)) return post(text);
      const t0 = performance.now();
      return post(text).then((r) => {
        trips.push(performance.now() - t0);
        return r;
      });
    };
    for (let i = 0; i < params.floods; i++) steps["page-backend"].push(await t.cat(tab.id, params.file, i));
    handler.postMessage = post;
    trips.sort((a, b) => a - b);
    const ackTrip = [0.5, 0.9].map((f) => trips[Math.floor(trips.length * f)] ?? 0);

    document.getElementById("root")?.remove();
    for (const s of [...document.querySelectorAll('link[rel="stylesheet"], style')]) s.remove();
    const css = document.createElement("style");
    css.textContent = window.__xtermCss;
    document.head.appendChild(css);
    steps["bare-in-window"] = await direct("bare-in-window");
    await t.report({ steps, ackTrip, cols: tab.cols, rows: tab.rows });
  } catch (err) {
    await t.report({ error: String(err), steps });
  }
})();
