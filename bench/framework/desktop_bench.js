window.__quilloBench().then((r) =>
  window.quillo.call(window.quillo.methodId("EchoAPI", "Report"), ["bench " + JSON.stringify(r)]),
);
