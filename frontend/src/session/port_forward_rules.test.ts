import { describe, expect, it } from "vitest";
import { forwardRequest, parsePort, tunnelRow } from "./port_forward_rules";

describe("port field", () => {
  it.each([
    ["8080", 8080],
    ["  22", 22],
    ["5432abc", 5432],
    ["abc", null],
    ["", null],
    ["0", null],
    ["-3", null],
    ["65535", 65535],
    ["65536", null],
  ])("%j reads %s", (text, want) => {
    expect(parsePort(text)).toBe(want);
  });
});

describe("tunnel requests", () => {
  it.each([
    ["local", "15432", " 127.0.0.1:5432 ", { kind: "local", listen: "127.0.0.1:15432", remote: "127.0.0.1:5432" }],
    ["remote", "9000", "localhost:3000", { kind: "remote", listen: "0.0.0.0:9000", local: "localhost:3000" }],
    ["socks", "1080", "", { kind: "socks", listen: "127.0.0.1:1080" }],
    ["local", "x", "h:1", { error: "portfwd.errPort" }],
    ["local", "80", "   ", { error: "portfwd.errRemote" }],
    ["remote", "80", "", { error: "portfwd.errRemote" }],
    ["socks", "70000", "", { error: "portfwd.errPort" }],
  ] as const)("%s on %j to %j", (kind, port, address, want) => {
    expect(forwardRequest(kind, port, address)).toEqual(want);
  });

  it("reads rows with tags and a dynamic target for SOCKS", () => {
    const t = (k: string) => `<${k}>`;
    expect(tunnelRow({ kind: "socks", listen: "127.0.0.1:1080" }, t)).toEqual({ tag: "SOCKS5", line: "127.0.0.1:1080 → <portfwd.dynamic>" });
    expect(tunnelRow({ kind: "local", listen: "127.0.0.1:1", remote: "db:5432" }, t)).toEqual({ tag: "<portfwd.localTag>", line: "127.0.0.1:1 → db:5432" });
    expect(tunnelRow({ kind: "remote", listen: "0.0.0.0:9", remote: "h:1" }, t).tag).toBe("<portfwd.remoteTag>");
  });
});
