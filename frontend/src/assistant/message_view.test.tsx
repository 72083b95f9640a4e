import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/translate";
import { MessageView } from "./message_view";
import { emptyReply, foldEvents, type Reply, type StreamEvent } from "./stream_fold";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setLanguage("zh");
});

const draw = (reply: Reply) => act(() => root.render(<MessageView message={reply} convId="c" />));

// Text streamed, then a review-mode call that waits, as the stream delivers them.
const waitingCall = (name: string, input: unknown): Reply =>
  foldEvents(emptyReply("s"), [
    { kind: "token", data: "I will check the disk first." },
    { kind: "tool", data: { id: "t1", name, status: "running", input } },
    { kind: "approval", data: { callId: "t1", name, input, approvalId: "k1" } },
  ] satisfies StreamEvent[]);

describe("the approval card", () => {
  it.each([
    ["zh", "以下操作需要你的批准：在远程主机上运行命令", "等待批准", "否"],
    ["en", "This needs your approval: Run a command on the remote host", "waiting for approval", "no"],
  ])("says what will run, in %s, while it waits", (language, prompt, waiting, no) => {
    setLanguage(language);
    draw(waitingCall("bash_ssh", { command: "df -h /var", description: "free space", foreground: false }));
    const card = host.querySelector('[data-ai="approval"]')!;
    expect(card.querySelector(".ai-approval-text")?.textContent).toBe(prompt);
    expect(card.querySelector(".ai-code pre, .ai-code code")?.textContent).toContain("df -h /var");
    expect(card.querySelector(".ai-tool-lead")?.textContent).toBe("free space");
    expect(card.querySelector('[data-ai-arg="foreground"] dd')?.textContent).toBe(no);
    expect(host.querySelector(".ai-tool-status")?.textContent).toBe(waiting);
    expect(host.textContent).not.toContain("bash_ssh");
    expect(host.textContent).not.toMatch(/[{}"]/);
  });

  it("labels another tool's arguments and keeps a plug-in tool's own names", () => {
    setLanguage("en");
    draw(waitingCall("write_sftp", { file_path: "/etc/motd", content: "hello" }));
    const fields = [...host.querySelectorAll('[data-ai="approval"] .ai-tool-fields > div')].map((d) => d.textContent);
    expect(fields).toEqual(["File path/etc/motd", "Contenthello"]);
    draw(waitingCall("acme_deploy", { target: "prod" }));
    expect(host.querySelector(".ai-approval-text")?.textContent).toBe("This needs your approval: acme_deploy");
    expect(host.querySelector('[data-ai-arg="target"]')?.textContent).toBe("targetprod");
  });

  it("draws the answer's text before and after the card in the order it streamed", () => {
    const reply = foldEvents(waitingCall("bash_ssh", { command: "df" }), [
      { kind: "tool", data: { id: "t1", name: "bash_ssh", status: "done", input: { command: "df" }, output: "ok" } },
      { kind: "token", data: "The disk is fine." },
      { kind: "done" },
    ]);
    draw(reply);
    const order = [...host.querySelectorAll(".ai-msg > *")].map((el) => (el.classList.contains("ai-tool") ? "card" : el.textContent?.trim()));
    expect(order).toEqual(["I will check the disk first.", "card", "The disk is fine."]);
    expect(host.querySelector(".ai-tool-status")?.textContent).toBe("完成");
  });
});
