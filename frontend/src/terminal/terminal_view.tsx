// One terminal tab's view: the emulator, its find bar, the password hint, the copy/paste
// registration and the disconnected overlay. Hidden views stay alive and keep receiving output.

import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { SessionsAPI, errorText } from "../services/backend";
import { showNotice } from "../stores/notice_store";
import { translate } from "../i18n/translate";
import { errorSentence } from "../ui/ErrorText";
import { registerCopyPaste } from "../stores/context_menu_store";
import { writeClipboard } from "./clipboard";
import { DisconnectOverlay } from "./disconnect_overlay";
import { FindBar } from "./find_bar";
import { reconnectTerminal, type FlowDeps } from "./flows";
import { terminalFontsReady } from "./fonts";
import { useTerminalLook } from "./look";
import type { TerminalKind } from "../stores/tab_types";
import type { ExitPayload, TermStatus } from "./session_rules";
import { sessionLink } from "./session_link";
import { TerminalController, type TerminalHooks } from "./terminal_controller";

export interface TerminalTab {
  sessionId: string;
  kind: TerminalKind;
  connectionId: string;
  status: TermStatus;
  // The server stopped answering its keep-alives.
  silent?: boolean;
}

export interface TerminalViewProps {
  tab: TerminalTab;
  active: boolean;
  flow: Omit<FlowDeps, "setStatus">;
  setStatus(sessionId: string, status: TermStatus): void;
  setSilent(sessionId: string, silent: boolean): void;
  onReady(sessionId: string): void;
  onExit(sessionId: string, payload: ExitPayload): void;
  onSelection(sessionId: string, text: string): void;
}

export function TerminalView({ tab, active, flow, setStatus, setSilent, onReady, onExit, onSelection }: TerminalViewProps) {
  const t = useTranslate();
  const element = useRef<HTMLDivElement>(null);
  const controller = useRef<TerminalController | null>(null);
  const [hint, setHint] = useState(false);
  const [finding, setFinding] = useState(false);
  const [busy, setBusy] = useState(false);
  const [overlayError, setOverlayError] = useState("");

  // The emulator's callbacks read the latest props through this.
  const live = useRef({ tab, active, setStatus, setSilent, onReady, onExit, onSelection });
  live.current = { tab, active, setStatus, setSilent, onReady, onExit, onSelection };

  const shownLook = useTerminalLook();
  const look = useRef(shownLook);
  look.current = shownLook;

  useEffect(() => {
    const el = element.current!;
    let made: TerminalController | null = null;
    let unregister = () => {};
    let cancelled = false;
    void terminalFontsReady().then(() => {
      if (cancelled) return;
      const id = tab.sessionId;
      const hooks: TerminalHooks = {
        status: () => live.current.tab.status,
        setStatus: (s) => live.current.setStatus(id, s),
        setSilent: (s) => live.current.setSilent(id, s),
        inputRefused: (err) => showNotice(errorSentence(errorText(err), translate)),
        ready: () => live.current.onReady(id),
        exit: (payload) => live.current.onExit(id, payload),
        passwordHint: setHint,
        selection: (text) => live.current.onSelection(id, text),
      };
      made = new TerminalController(el, look.current, sessionLink(id), hooks, { connectionId: tab.connectionId, openLinks: true });
      controller.current = made;
      made.start(live.current.active);
      const m = made;
      unregister = registerCopyPaste(el, {
        hasSelection: () => m.term.hasSelection(),
        copy: () => writeClipboard(m.term.getSelection()),
        paste: (text) => m.paste(text),
        focus: () => m.focus(true),
      });
    });
    return () => {
      cancelled = true;
      unregister();
      made?.dispose();
      controller.current = null;
    };
  }, [tab.sessionId]);

  useEffect(() => controller.current?.setLook(shownLook), [shownLook]);

  useEffect(() => {
    const c = controller.current;
    if (!c) return;
    if (active) c.fitAndReport();
    c.focus(active);
  }, [active]);

  // Ctrl+F / Cmd+F on the page window; the emulator keeps the key when it has the focus.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f") {
        e.preventDefault();
        setFinding((open) => {
          if (open) controller.current?.clearFind();
          return !open;
        });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);

  const closeFind = useCallback(() => {
    controller.current?.clearFind();
    setFinding(false);
    controller.current?.focus(true);
  }, []);

  const reconnect = async () => {
    setBusy(true);
    setOverlayError("");
    const error = await reconnectTerminal(tab.sessionId, {
      ...flow,
      setStatus,
      reconnect: (id) => SessionsAPI.Reconnect(id),
    });
    setOverlayError(error ?? "");
    setBusy(false);
  };

  return (
    <div className={`term-host ${active ? "visible" : "hidden"}`} data-session-id={tab.sessionId}>
      <div className="term-element" ref={element} />
      {finding && (
        <FindBar
          findNext={(text) => controller.current?.findNext(text)}
          findPrevious={(text) => controller.current?.findPrevious(text)}
          close={closeFind}
        />
      )}
      {hint && <div className="password-hint">{t("term.pressEnterForPassword")}</div>}
      {tab.silent && tab.status === "connected" && (
        <div className="term-silent" role="status" data-term-silent="">
          {t("term.notAnswering")}
        </div>
      )}
      {tab.status === "disconnected" && (
        <DisconnectOverlay local={tab.kind === "local"} busy={busy} error={overlayError} onReconnect={reconnect} />
      )}
    </div>
  );
}
