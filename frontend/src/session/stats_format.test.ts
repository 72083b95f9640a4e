import { describe, expect, it } from "vitest";
import { rate, share, statsErrorText, statsTexts } from "./stats_format";

describe("statistics texts", () => {
  it.each([
    [0, "0 B/s"],
    [512, "512 B/s"],
    [1023, "1023 B/s"],
    [1024, "1.0 KB/s"],
    [1536, "1.5 KB/s"],
    [5 * 1024 ** 2, "5.0 MB/s"],
    [3 * 1024 ** 3, "3.00 GB/s"],
  ])("rate %d reads %s", (v, want) => {
    expect(rate(v)).toBe(want);
  });

  it.each([
    [1, 4, 25],
    [2, 3, 67],
    [5, 0, 0],
  ])("share of %d in %d is %d%%", (used, total, want) => {
    expect(share(used, total)).toBe(want);
  });

  it("writes all four figures", () => {
    const g = 1024 ** 3;
    const t = statsTexts({ cpu: 12.6, memUsed: 1.5 * g, memTotal: 4 * g, diskUsed: 10, diskTotal: 40, rxBps: 1536, txBps: 512 }, "Mem", "Disk");
    expect(t).toEqual({ cpu: "CPU 13%", mem: "Mem 38% · 1.5G/4.0G", disk: "Disk 25%", net: "↓ 1.5 KB/s · ↑ 512 B/s" });
    expect(statsTexts({ cpu: 0, memUsed: 0, memTotal: 0, diskUsed: 0, diskTotal: 0, rxBps: 0, txBps: 0 }, "M", "D").mem).toBe("M 0% · 0.0G/0.0G");
  });

  it("cuts a long error to 80 characters", () => {
    expect(statsErrorText("Stats unavailable", "boom")).toBe("Stats unavailable: boom");
    expect(statsErrorText("S", "x".repeat(81))).toBe(`S: ${"x".repeat(80)}…`);
    expect(statsErrorText("S", "x".repeat(80))).toBe(`S: ${"x".repeat(80)}`);
  });
});
