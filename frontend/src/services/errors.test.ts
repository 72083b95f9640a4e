import { describe, expect, it } from "vitest";
import { parseHostKeyMismatch, secretNeeded } from "./errors";

describe("host-key mismatch text", () => {
  it("yields host and both fingerprints", () => {
    const text = "dial: host key mismatch for 127.0.0.1:2222: expected SHA256:abc+/D, got SHA256:xyz9 (accept to continue)";
    expect(parseHostKeyMismatch(text)).toEqual({ host: "127.0.0.1:2222", expected: "SHA256:abc+/D", got: "SHA256:xyz9" });
  });

  it.each(["connection refused", "host key mismatch for h: expected MD5:aa, got SHA256:bb", "host key mismatch for : expected SHA256:a, got SHA256:b"])(
    "%j is no mismatch",
    (text) => {
      expect(parseHostKeyMismatch(text)).toBeNull();
    },
  );
});

describe("secret-required text", () => {
  it.each([
    ["secret required: private key", "privateKey"],
    ["open: secret required", "password"],
    ["secret required: password", "password"],
    ["wrong private key format", null],
    ["connection refused", null],
  ])("%j asks for %j", (text, want) => {
    expect(secretNeeded(text)).toBe(want);
  });
});
