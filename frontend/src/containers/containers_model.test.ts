import { describe, expect, it } from "vitest";
import { ImageView, NetworkView } from "../gen/models";
import { menuPosition } from "../ui/pointer_menu";
import { containerStateText, imageRef, networkSubline, pullText, specLines } from "./containers_model";
import { translateIn } from "../i18n/translate";

describe("containers panel rules", () => {
  it("removes an untagged image by its id", () => {
    expect(imageRef(ImageView.createFrom({ id: "sha256:abc", tag: "busybox:1" }))).toBe("busybox:1");
    expect(imageRef(ImageView.createFrom({ id: "sha256:abc", tag: "<none>" }))).toBe("sha256:abc");
    expect(imageRef(ImageView.createFrom({ id: "sha256:abc", tag: "" }))).toBe("sha256:abc");
  });

  it("reads one specification a line, trimmed, blank lines dropped", () => {
    expect(specLines(" 8080:80 \n\n\t9090:90\r\n  ")).toEqual(["8080:80", "9090:90"]);
    expect(specLines("")).toEqual([]);
  });

  it("says a pull's error, its last line, or its state", () => {
    const p = { pullId: "p", sessionId: "s", reference: "r", line: "", status: "pulling" as const, error: "" };
    expect(pullText(p, "done", "working")).toBe("working");
    expect(pullText({ ...p, line: "Downloading" }, "done", "working")).toBe("Downloading");
    expect(pullText({ ...p, status: "done" }, "done", "working")).toBe("done");
    expect(pullText({ ...p, status: "error", line: "Downloading", error: "denied" }, "done", "working")).toBe("denied");
  });

  it("shows a network's members, else its short id", () => {
    expect(networkSubline(NetworkView.createFrom({ id: "0123456789abcdef", containers: "web,db" }))).toBe("web,db");
    expect(networkSubline(NetworkView.createFrom({ id: "0123456789abcdef" }))).toBe("0123456789ab");
  });

  it.each([
    [[100, 100], { left: 100, top: 100 }],
    [[1000, 700], { left: 1024 - 260 - 8, top: 768 - 220 - 8 }],
    [[2, 3], { left: 8, top: 8 }],
  ])("a menu opened at %j sits at %j", ([x, y], at) => expect(menuPosition(x, y, 260, 220, 1024, 768)).toEqual(at));
});

describe("container states", () => {
  const zh = (s: string) => containerStateText(s, (k, v) => translateIn("zh", k, v));
  const en = (s: string) => containerStateText(s, (k, v) => translateIn("en", k, v));
  it.each([
    ["Up 17 minutes", "已运行 17 分钟"],
    ["Up About an hour (healthy)", "已运行 约 1 小时 (健康)"],
    ["Up 2 days (Paused)", "已运行 2 天 (已暂停)"],
    ["Up Less than a second", "已运行 不到 1 秒"],
    ["Exited (137) 3 weeks ago", "已退出（137），3 周前"],
    ["Restarting (1) 1 second ago", "重启中（1），1 秒前"],
    ["Created", "已创建"],
    ["Dead", "已失效"],
    // Wordings docker did not use here stay as they came.
    ["Up forever", "Up forever"],
    ["paused", "paused"],
    ["", ""],
  ])("%s reads %s in Chinese and as docker wrote it in English", (status, want) => {
    expect(zh(status)).toBe(want);
    expect(en(status)).toBe(status);
  });
});
