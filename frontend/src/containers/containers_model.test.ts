import { describe, expect, it } from "vitest";
import { ImageView, NetworkView } from "../gen/models";
import { menuPosition } from "../ui/pointer_menu";
import { imageRef, networkSubline, pullText, specLines } from "./containers_model";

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
