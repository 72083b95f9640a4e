// The page's import rules, checked with the tests: no module imports itself back, and no
// folder imports back from a folder that imports it (an area's texts, stores and helpers
// live below the screens that use them).
module.exports = {
  forbidden: [
    {
      name: "no-module-cycle",
      severity: "error",
      from: {},
      to: { circular: true },
    },
    {
      name: "no-folder-cycle",
      severity: "error",
      scope: "folder",
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    exclude: { path: "^src/gen" },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
  },
};
