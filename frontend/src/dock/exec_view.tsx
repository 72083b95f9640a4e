// A dock tab's exec terminal (container shell or split session): the emulator, its password
// hint, and the copy/paste menu. It stays built while another dock tab is shown.

import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { registerCopyPaste } from "../stores/context_menu_store";
import { writeClipboard } from "../terminal/clipboard";
import { terminalFontsReady } from "../terminal/fonts";
import { useTerminalLook } from "../terminal/look";
import type { ExitPayload } from "../terminal/session_rules";
import { TerminalController, type TerminalHooks } from "../terminal/terminal_controller";
import { execLink } from "./exec_link";

export interface ExecViewProps {
  execId: string;
  shown: boolean;
  // Empty for a container shell: no password offer there.
  connectionId: string;
  onExit(payload: ExitPayload): void;
}

export function ExecView({ execId, shown, connectionId, onExit }: ExecViewProps) {
  const t = useTranslate();
  const box = useRef<HTMLDivElement>(null);
  const made = useRef<TerminalController | null>(null);
  const [hint, setHint] = useState(false);
  const look = useTerminalLook();
  const live = useRef({ onExit, shown, look });
  live.current = { onExit, shown, look };

  useEffect(() => {
    let cancelled = false;
    let unregister = () => {};
    void terminalFontsReady().then(() => {
      if (cancelled || !box.current) return;
      const hooks: TerminalHooks = { exit: (p) => live.current.onExit(p), passwordHint: setHint };
      const term = new TerminalController(box.current, live.current.look, execLink(execId), hooks, { connectionId, openLinks: false });
      made.current = term;
      unregister = registerCopyPaste(box.current, {
        hasSelection: () => term.term.hasSelection(),
        copy: () => writeClipboard(term.term.getSelection()),
        paste: (text) => term.paste(text),
        focus: () => term.focus(true),
      });
      term.start(live.current.shown);
    });
    return () => {
      cancelled = true;
      unregister();
      made.current?.dispose();
      made.current = null;
    };
  }, [execId]);

  useEffect(() => made.current?.setLook(look), [look]);

  useEffect(() => {
    if (!shown) return;
    made.current?.fitAndReport();
    made.current?.focus(true);
    const later = setTimeout(() => made.current?.fitAndReport(), 30);
    return () => clearTimeout(later);
  }, [shown]);

  return (
    <div className="dock-exec" data-exec-id={execId}>
      <div className="dock-exec-box" ref={box} />
      {hint && <div className="password-hint">{t("term.pressEnterForPassword")}</div>}
    </div>
  );
}
