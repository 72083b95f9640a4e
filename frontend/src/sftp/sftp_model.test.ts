import { beforeEach, describe, expect, it } from "vitest";
import { RemoteEntry } from "../gen/models";
import { storageKeys } from "../stores/local_storage";
import {
  cdLine,
  clashingUploads,
  isImageName,
  progressOf,
  remoteName,
  rememberFolder,
  rememberedFolder,
  shownPath,
  sizeText,
  validMode,
  visibleEntries,
} from "./sftp_model";

// Names that are not UTF-8 come as "\u0000" + base64 of their bytes (the back end's form).
describe("remote names in bytes", () => {
  const latin1 = btoa(String.fromCharCode(...[0x2f, 0x74, 0x2f, 0x6c, 0xe9, 0x2e, 0x74, 0x78, 0x74])); // "/t/l\xe9.txt"
  it("sends an entry's bytes when it has them, else its name", () => {
    expect(remoteName({ name: "l\\xe9.txt", nameBytes: "bOk=" })).toBe("\u0000bOk=");
    expect(remoteName({ name: "plain.txt" })).toBe("plain.txt");
  });
  it.each([
    ["/home/u", "/home/u"],
    ["\u0000" + latin1, "/t/l\\xe9.txt"],
    // Valid sequences stay characters beside an invalid byte: "é" in UTF-8, then a lone 0xff.
    ["\u0000" + btoa(String.fromCharCode(0x2f, 0xc3, 0xa9, 0xff)), "/é\\xff"],
    // A cut sequence (the first byte of a two-byte character) is escaped byte by byte.
    ["\u0000" + btoa(String.fromCharCode(0x61, 0xc3)), "a\\xc3"],
    ["\u0000not base64!", "not base64!"],
  ])("shows %j as %j", (path, shown) => expect(shownPath(path)).toBe(shown));
});

describe("size text", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024 * 1024, "5.25 GB"],
  ])("%d bytes is %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe("permission digits", () => {
  it.each([
    ["644", true],
    ["0755", true],
    ["4755", true],
    ["75", false],
    ["888", false],
    ["07555", false],
    ["64a", false],
    [" 644", false],
  ])("%j is %s", (text, ok) => expect(validMode(text)).toBe(ok));
});

describe("change-folder line", () => {
  it("quotes the folder as one shell word", () => {
    expect(cdLine("/srv/my dir")).toBe("cd '/srv/my dir'\r");
    expect(cdLine("/tmp/it's $(x)")).toBe("cd '/tmp/it'\\''s $(x)'\r");
  });
  it("refuses a folder name holding control characters", () => {
    for (const bad of ["/tmp/a\rrm -rf ~\r", "/tmp/a\nb", "/tmp/\x1b[2J", "/tmp/\x7f", "/tmp/\u009b"]) expect(cdLine(bad)).toBeNull();
  });
});

describe("rows and previews", () => {
  const e = (name: string) => RemoteEntry.createFrom({ name });
  it("hides dot names unless asked", () => {
    const rows = [e(".bashrc"), e("notes"), e(".ssh")];
    expect(visibleEntries(rows, false).map((r) => r.name)).toEqual(["notes"]);
    expect(visibleEntries([e(".a"), e(".b")], false)).toEqual([]);
    expect(visibleEntries(rows, true)).toHaveLength(3);
  });
  it("lists folders first, each kind in natural order", () => {
    const dir = (name: string) => RemoteEntry.createFrom({ name, isDir: true });
    const rows = [e("file_10"), e("file_2"), dir("v10"), e("file_02"), e("File_3"), dir("v9"), e("file_1.txt"), e("file"), e("a99999999999999999999b"), e("a100000000000000000000b")];
    expect(visibleEntries(rows, true).map((r) => r.name)).toEqual([
      "v9",
      "v10",
      // Upper case before lower, as the listing has it; more leading zeros after fewer.
      "File_3",
      "a99999999999999999999b",
      "a100000000000000000000b",
      "file",
      "file_1.txt",
      "file_2",
      "file_02",
      "file_10",
    ]);
  });
  it("previews image names in any letter case", () => {
    expect(["a.PNG", "b.jpeg", "c.Svg", "d.avif", "e.ico"].every(isImageName)).toBe(true);
    expect(["a.png.txt", "png", "photo.tiff"].some(isImageName)).toBe(false);
  });
  it("caps the bar at 100 % and leaves it empty while the total is unknown", () => {
    expect(progressOf(null)).toEqual({ percent: 0, text: "…" });
    expect(progressOf({ bytes: 512, total: 0 })).toEqual({ percent: 0, text: "512 B / 0 B" });
    expect(progressOf({ bytes: 3000, total: 2048 }).percent).toBe(100);
    expect(progressOf({ bytes: 1024, total: 2048 })).toEqual({ percent: 50, text: "1.0 KB / 2.0 KB" });
  });
});

describe("uploads onto existing names", () => {
  it("finds the dropped paths whose last part names an entry of the folder, and only those", () => {
    const entries = ["notes.txt", "build", "a b"].map((name) => RemoteEntry.createFrom({ name }));
    const paths = ["/home/u/notes.txt", "/tmp/build/", "/x/a b", "/x/notes.txt.bak", "/x/Notes.txt", "/x/y/"];
    expect(clashingUploads(paths, entries)).toEqual(["/home/u/notes.txt", "/tmp/build/", "/x/a b"]);
    expect(clashingUploads(paths, [])).toEqual([]);
  });
});

describe("remembered folders", () => {
  beforeEach(() => localStorage.clear());
  it("keeps one folder per saved connection and none for a direct one", () => {
    rememberFolder("c1", "/srv");
    rememberFolder("c2", "/var/log");
    rememberFolder("c1", "/srv/www");
    rememberFolder("", "/tmp");
    rememberFolder("c3", "");
    expect(JSON.parse(localStorage.getItem(storageKeys.sftpPaths)!)).toEqual({ c1: "/srv/www", c2: "/var/log" });
    expect(rememberedFolder("c1")).toBe("/srv/www");
    expect(rememberedFolder("")).toBe("");
    expect(rememberedFolder("c9")).toBe("");
  });
  it("reads unreadable storage as empty and writes over it", () => {
    localStorage.setItem(storageKeys.sftpPaths, "{not json");
    expect(rememberedFolder("c1")).toBe("");
    localStorage.setItem(storageKeys.sftpPaths, '["/a"]');
    expect(rememberedFolder("0")).toBe("");
    rememberFolder("c1", "/a");
    expect(rememberedFolder("c1")).toBe("/a");
  });
});
