import { describe, expect, it, vi } from "vitest";
import { PasswordAutofill, passwordPromptPattern } from "./autofill";
import { decodedTail } from "./bytes";

const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const flush = () => new Promise((r) => setTimeout(r, 0));

function make(connectionId = "c1", stored = "s3cret") {
  const hint = vi.fn();
  const ask = vi.fn(async () => stored);
  return { fill: new PasswordAutofill(connectionId, ask, hint), hint, ask };
}

describe("password prompt pattern", () => {
  it.each([
    ["[sudo] password for bob: ", true],
    ["Password:", true],
    ["PASSWORD: \t", true],
    // A line break after the word: output that merely ends so, not a prompt.
    ["PASSWORD: \r\n", false],
    ["old_password\r\n", false],
    ["reset the password\n", false],
    ["Password:\r", false],
    ["请输入密码：", true],
    ["口令，", true],
    ["Enter passphrase for key '/root/.ssh/id_ed25519': ", false],
    ["Enter passphrase: ", true],
    ["密钥的密码:", true],
    ["the password is stored safely", false],
    ["password reset done\r\n$ ", false],
    ["passwd: ", false],
    ["reset the password for bob", false],
  ])("%j matches: %s", (text, want) => {
    expect(passwordPromptPattern.test(text)).toBe(want);
  });
});

describe("password autofill", () => {
  it("offers the stored password on a prompt; Enter sends it once with a carriage return", async () => {
    const { fill, hint, ask } = make();
    const bytes = fill.observe(b64("Password: "));
    expect(new TextDecoder().decode(bytes)).toBe("Password: ");
    await flush();
    expect(ask).toHaveBeenCalledWith("c1");
    expect(hint).toHaveBeenLastCalledWith(true);
    expect(fill.prompted).toBe(true);
    expect(fill.gate("\r")).toBe("s3cret\r");
    expect(hint).toHaveBeenLastCalledWith(false);
    expect(fill.gate("\r")).toBe("\r");
  });

  it.each([
    ["a", "a"],
    ["\x1b", null],
    ["\x1b[A", null],
    ["\n", "s3cret\r"],
  ])("with the offer shown, input %j sends %j and withdraws the offer", async (input, want) => {
    const { fill } = make();
    fill.observe(b64("password: "));
    await flush();
    expect(fill.gate(input)).toBe(want);
    expect(fill.prompted).toBe(false);
  });

  it("withdraws the offer when later output is no prompt, so the shell's Enter stays its own", async () => {
    const { fill, hint } = make();
    fill.observe(b64("[sudo] password for bob: "));
    await flush();
    expect(fill.prompted).toBe(true);
    fill.observe(b64("\r\nsudo: timed out\r\n"));
    expect(fill.prompted).toBe(false);
    expect(hint).toHaveBeenLastCalledWith(false);
    fill.observe(b64("bob@host:~$ "));
    await flush();
    expect(fill.prompted).toBe(false);
    expect(fill.gate("\r")).toBe("\r");
    // A prompt shown again in pieces offers again; output that keeps it the tail keeps the offer.
    fill.observe(b64("Pass"));
    fill.observe(b64("word: "));
    await flush();
    fill.observe(b64(" "));
    expect(fill.prompted).toBe(true);
  });

  it("offers nothing when the prompt went while the stored password was being fetched", async () => {
    let answer: (password: string) => void = () => {};
    const hint = vi.fn();
    const fill = new PasswordAutofill("c1", () => new Promise<string>((r) => (answer = r)), hint);
    fill.observe(b64("Password: "));
    fill.observe(b64("\r\n$ "));
    answer("s3cret");
    await flush();
    expect(fill.prompted).toBe(false);
    expect(hint).not.toHaveBeenCalledWith(true);
    expect(fill.gate("\r")).toBe("\r");
  });

  it.each([
    ["no connection", "", "pw"],
    ["no stored password", "c1", ""],
  ])("offers nothing with %s", async (_, connectionId, stored) => {
    const { fill, hint } = make(connectionId, stored);
    fill.observe(b64("Password: "));
    await flush();
    expect(fill.prompted).toBe(false);
    expect(hint).not.toHaveBeenCalled();
    expect(fill.gate("\r")).toBe("\r");
  });

  it("joins a prompt split over two events, also inside one character", async () => {
    const { fill } = make();
    const bytes = new TextEncoder().encode("输入密码：");
    const first = btoa(String.fromCharCode(...bytes.subarray(0, 4)));
    const second = btoa(String.fromCharCode(...bytes.subarray(4)));
    fill.observe(b64("Pass"));
    fill.observe(b64("word: "));
    await flush();
    expect(fill.prompted).toBe(true);
    fill.gate("x");
    // The split character becomes replacement characters in the tail only; the bytes pass unchanged.
    const a = fill.observe(first);
    expect(fill.prompted).toBe(false);
    const b = fill.observe(second);
    expect([...a, ...b]).toEqual([...bytes]);
    await flush();
    expect(fill.prompted).toBe(true);
  });

  it("asks once while an answer is outstanding and ignores a failed answer", async () => {
    const hint = vi.fn();
    const ask = vi.fn(() => Promise.reject("boom"));
    const fill = new PasswordAutofill("c1", ask, hint);
    fill.observe(b64("Password: "));
    fill.observe(b64(""));
    expect(ask).toHaveBeenCalledTimes(1);
    await flush();
    expect(fill.prompted).toBe(false);
    fill.observe(b64("\r\nPassword: "));
    expect(ask).toHaveBeenCalledTimes(2);
  });

  it("passes bad base64 as no bytes", () => {
    const { fill } = make();
    expect(fill.observe("%%%").length).toBe(0);
  });

  it("takes pieces that came as bytes (the headless host's binary frames) unchanged", async () => {
    const { fill } = make();
    const bytes = new TextEncoder().encode("Password: ");
    expect(fill.observe(bytes)).toBe(bytes);
    await flush();
    expect(fill.prompted).toBe(true);
  });
});

describe("decoded tail", () => {
  it("keeps the last code units of a long piece without decoding all of it", () => {
    const text = "x".repeat(10000) + "终端密码：";
    expect(decodedTail(new TextEncoder().encode(text), 40)).toBe(text.slice(-40));
    expect(decodedTail(new TextEncoder().encode("ab"), 40)).toBe("ab");
  });
});
