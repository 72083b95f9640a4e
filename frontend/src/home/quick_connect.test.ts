import { describe, expect, it } from "vitest";
import { parseQuickTarget } from "./quick_connect";

describe("parseQuickTarget", () => {
  it.each([
    ["admin@srv1", { user: "admin", host: "srv1", port: 22 }],
    ["srv1:2222", { user: "root", host: "srv1", port: 2222 }],
    ["  bob@10.0.0.5:65535 ", { user: "bob", host: "10.0.0.5", port: 65535 }],
    // The last "@" splits; an out-of-range port leaves the host part whole.
    ["a@b@srv1:0", { user: "a@b", host: "srv1:0", port: 22 }],
    ["srv1:65536", { user: "root", host: "srv1:65536", port: 22 }],
    ["srv1:22x", { user: "root", host: "srv1:22x", port: 22 }],
    ["srv1:", { user: "root", host: "srv1:", port: 22 }],
    ["fe80::1", { user: "root", host: "fe80::1", port: 22 }],
    ["u@fe80::1", { user: "u", host: "fe80::1", port: 22 }],
    ["[::1]:2200", { user: "root", host: "[::1]:2200", port: 22 }],
    ["[::1]", { user: "root", host: "[::1]", port: 22 }],
    // A leading "@" is not a user separator.
    ["@", { user: "root", host: "@", port: 22 }],
    ["@srv1", { user: "root", host: "@srv1", port: 22 }],
  ])("%j", (text, want) => {
    expect(parseQuickTarget(text)).toEqual(want);
  });

  it.each(["", "   ", "root@", "root@:22", ":22"])("%j gives no target", (text) => {
    expect(parseQuickTarget(text)).toBeNull();
  });
});
