// One terminal emulator bound to one session id: output events in, keystrokes and sizes
// out. Page thread only. Made once per view and kept across reconnects; dispose() removes
// every subscription, listener and watcher.

import type { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { subscribe } from "../runtime/events";
import { SessionsAPI } from "../services/backend";
import { TerminalDisconnected, TerminalExit, TerminalOutput, TerminalReconnected } from "../events/names";
import { PasswordAutofill } from "./autofill";
import { exitLine, isCleanExit, exitPayloadOf, type ExitPayload, type TermSize, type TermStatus } from "./session_rules";
import { applyLook, createEmulator, type TerminalLook } from "./emulator";
import { OrderedWriter } from "./ordered_writer";
import { fitToBox } from "./fit_box";
import { DrawnOutput } from "./drawn_output";
import { isPiece } from "./bytes";
import { PasteRoad } from "./paste";

export interface TerminalBackend {
  writeInput(sessionId: string, text: string): Promise<void>;
  resize(sessionId: string, cols: number, rows: number): Promise<void>;
  // Tells the back end how many more output bytes the emulator has drawn.
  ackOutput(sessionId: string, bytes: number): Promise<void>;
  storedPassword(connectionId: string): Promise<string>;
}

export interface TerminalHooks {
  status(): TermStatus;
  setStatus(status: TermStatus): void;
  ready(sessionId: string): void;
  exit(sessionId: string, payload: ExitPayload): void;
  passwordHint(shown: boolean): void;
  // The selection text, kept for the assistant.
  selection(text: string): void;
}

// The open emulators by session id, so other screens can type into a terminal through its
// one-write-at-a-time queue instead of beside it.
const controllers = new Map<string, TerminalController>();

// Types `text` into the terminal of `sessionId` after what was typed before it; resolves or
// rejects with the write that carried it. With no emulator showing that session there is no
// queue to keep, and the text goes straight to the back end.
export function typeIntoTerminal(sessionId: string, text: string): Promise<void> {
  return controllers.get(sessionId)?.type(text) ?? SessionsAPI.WriteInput(sessionId, text);
}

const forwardDecorations = {
  matchBackground: "#613a12",
  activeMatchBackground: "#8a5a1a",
  matchOverviewRuler: "#c9820f",
  activeMatchColorOverviewRuler: "#f0a53a",
};

export class TerminalController {
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly search = new SearchAddon();
  private readonly autofill: PasswordAutofill;
  private last: TermSize = { cols: 0, rows: 0 };
  private readonly cleanups: Array<() => void> = [];
  private disposed = false;
  private readonly writer: OrderedWriter;
  private readonly drawn: DrawnOutput;
  private readonly pastes: PasteRoad;

  constructor(
    private readonly sessionId: string,
    connectionId: string,
    private readonly element: HTMLElement,
    look: TerminalLook,
    private readonly backend: TerminalBackend,
    private readonly hooks: TerminalHooks,
  ) {
    this.autofill = new PasswordAutofill(connectionId, backend.storedPassword, hooks.passwordHint);
    this.writer = new OrderedWriter((text) => backend.writeInput(sessionId, text));
    this.term = createEmulator(look);
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new WebLinksAddon());
    this.term.open(element);
    this.drawn = new DrawnOutput(this.term, (bytes) => backend.ackOutput(sessionId, bytes));
    this.pastes = new PasteRoad(this.term, element);

    const onData = this.term.onData((data) => this.input(data));
    const onResize = this.term.onResize(({ cols, rows }) => {
      if (this.hooks.status() === "disconnected" || cols <= 1 || rows <= 1) return;
      this.last = { cols, rows };
      this.backend.resize(this.sessionId, cols, rows).catch(() => undefined);
    });
    const onSelection = this.term.onSelectionChange(() => this.hooks.selection(this.term.getSelection()));
    this.cleanups.push(
      () => onData.dispose(),
      () => onResize.dispose(),
      () => onSelection.dispose(),
      () => this.pastes.dispose(),
    );
  }

  // Subscribes to the session's events, then tells the shell it may start the session.
  start(active: boolean): void {
    if (active) {
      this.fitAndReport();
      const t = setTimeout(() => this.fitAndReport(), 60);
      this.cleanups.push(() => clearTimeout(t));
      this.term.focus();
    }
    const id = this.sessionId;
    this.cleanups.push(
      subscribe(TerminalOutput(id), (data) => {
        if (isPiece(data)) this.drawn.push(this.autofill.observe(data));
      }),
      subscribe(TerminalExit(id), (data) => {
        this.drawn.flush();
        this.term.write(exitLine(data));
        if (isCleanExit(data)) this.hooks.exit(id, exitPayloadOf(data).payload);
      }),
      subscribe(TerminalDisconnected(id), () => this.hooks.setStatus("disconnected")),
      subscribe(TerminalReconnected(id), () => {
        this.drawn.flush();
        this.term.reset();
        this.hooks.setStatus("connected");
        this.fitAndReport();
        this.term.focus();
      }),
    );
    controllers.set(id, this);
    this.cleanups.push(() => {
      if (controllers.get(id) === this) controllers.delete(id);
    });
    this.hooks.ready(id);
    const observer = new ResizeObserver(() => this.fitAndReport());
    observer.observe(this.element);
    this.cleanups.push(() => observer.disconnect());
  }

  fitAndReport(): void {
    if (this.disposed) return;
    const next = fitToBox(this.element, this.fit, this.term, this.last);
    if (!next) return;
    this.last = next;
    this.backend.resize(this.sessionId, next.cols, next.rows).catch(() => undefined);
  }

  private input(data: string): void {
    this.term.scrollToBottom();
    if (this.hooks.status() === "disconnected") return;
    // Pasted text skips the password offer.
    const out = this.pastes.pasting ? data : this.autofill.gate(data);
    if (out !== null) this.send(out).catch(() => undefined);
  }

  private send(text: string): Promise<void> {
    return this.writer.send(text);
  }

  paste(text: string): void {
    this.pastes.paste(text);
  }

  // A whole line typed for the user (smart commands): after every keystroke before it.
  type(text: string): Promise<void> {
    return this.send(text);
  }

  setLook(look: Partial<TerminalLook>): void {
    if (applyLook(this.term, look)) this.fitAndReport();
  }

  findNext(text: string): void {
    if (text !== "") this.search.findNext(text, { decorations: forwardDecorations });
  }

  findPrevious(text: string): void {
    if (text !== "") this.search.findPrevious(text);
  }

  // Closing the find bar leaves no trace of the search: no highlights, no selected match.
  clearFind(): void {
    this.search.clearDecorations();
    this.term.clearSelection();
  }

  focus(active: boolean): void {
    if (active) this.term.focus();
    else this.term.blur();
  }

  dispose(): void {
    this.disposed = true;
    this.writer.stop();
    this.drawn.dispose();
    for (const c of this.cleanups.splice(0)) c();
    this.term.dispose();
  }
}
