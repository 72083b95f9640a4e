import { describe, expect, it } from "vitest";
import { installStarted, installedNames, onInstallDone, onInstallError, onInstallProgress, progressPercent, shortPluginName } from "./plugin_page_model";

describe("plug-in page", () => {
  it("cuts release decorations from names and tags installed plug-ins", () => {
    for (const [name, short] of [
      ["yuq-browser.exe", "browser"],
      ["browser.exe", "browser"],
      ["yuq-fs", "fs"],
      ["yuq-.exe", ""],
      ["web", "web"],
    ]) {
      expect(shortPluginName(name), name).toBe(short);
    }
    const installed = installedNames([{ name: "yuq-browser" }, { name: "fs.exe" }]);
    expect(["browser", "fs", "web"].map((n) => installed.has(shortPluginName(n)))).toEqual([true, true, false]);
    expect(installedNames(null).size).toBe(0);
  });

  it("shows a percentage only for a known total, floored and capped at 100", () => {
    const pct = (done: number, total: number) => progressPercent({ file: "f", done, total });
    expect([pct(1, 3), pct(2, 3), pct(3, 3), pct(5, 3), pct(10, 0), pct(10, -1)]).toEqual([33, 66, 100, 100, null, null]);
  });

  it("ends an install on done or error, with the restart hint only when files arrived", () => {
    const running = onInstallProgress(installStarted(), { file: "yuq-web", done: 10, total: 20 });
    expect(running).toMatchObject({ running: true, progress: { file: "yuq-web", done: 10, total: 20 } });
    expect(onInstallDone()).toEqual({ running: false, progress: null, error: "", restartHint: true });
    expect(onInstallError({ message: "boom", files: null })).toEqual({ running: false, progress: null, error: "boom", restartHint: false });
    expect(onInstallError({ message: "half", files: ["/p/yuq-fs"] })).toMatchObject({ error: "half", restartHint: true });
  });
});
