// One terminal emulator bound to one back-end stream: output events in, keystrokes and sizes
// out. It serves a session tab's terminal and a dock exec terminal alike; what differs
// between them (the calls that carry keystrokes, sizes and acknowledgements, the events that
// carry output and the end) comes in as a TerminalLink. Page thread only. Made once per view
// and kept across reconnects; dispose() removes every subscription, listener and watcher.

import type { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { hostResumed, hostStatus, onHostStatus } from "../runtime/host_link";
import { PasswordAutofill } from "./autofill";
import type { ExitPayload, TermSize, TermStatus } from "./session_rules";
import { applyLook, createEmulator, type TerminalLook } from "./emulator";
import { OrderedWriter, WriteDropped } from "./ordered_writer";
import { fitToBox } from "./fit_box";
import { DrawnOutput } from "./drawn_output";
import { isPiece } from "./bytes";
import { PasteRoad } from "./paste";
import { CursorBlink } from "./cursor_blink";

// What the link's events tell the controller.
export interface LinkedTerminal {
  output(data: unknown): void;
  // The stream ended: `line` is drawn under its last output; a null payload is not reported.
  ended(line: string, payload: ExitPayload | null): void;
  disconnected(): void;
  reconnected(): void;
  // The server stopped answering its keep-alives (true) or answers again (false).
  silent(on: boolean): void;
  // Types for the user after every keystroke before it.
  type(text: string): Promise<void>;
}

// The back end of one terminal, already bound to its stream's id.
export interface TerminalLink {
  write(text: string): Promise<void>;
  resize(cols: number, rows: number): Promise<void>;
  // Tells the back end how many more output bytes the emulator has drawn.
  ackOutput(bytes: number): Promise<void>;
  storedPassword(connectionId: string): Promise<string>;
  // Wires the controller to the stream's events; returns what undoes each wiring.
  attach(terminal: LinkedTerminal): Array<() => void>;
}

export interface TerminalHooks {
  // A terminal without a status is always connected.
  status?(): TermStatus;
  setStatus?(status: TermStatus): void;
  // The server is not answering (true) or answers again (false).
  setSilent?(silent: boolean): void;
  // A keystroke or paste the back end refused (the server is not taking input, the session
  // ended); dropped writes and writes lost with the host's link are not reported.
  inputRefused?(err: unknown): void;
  ready?(): void;
  exit(payload: ExitPayload): void;
  passwordHint(shown: boolean): void;
  // The selection text, kept for the assistant.
  selection?(text: string): void;
}

export interface TerminalOptions {
  // Empty means no password offer: a container's output must never draw out the host's
  // stored password.
  connectionId: string;
  // Links in the output open when clicked.
  openLinks: boolean;
}

const forwardDecorations = {
  matchBackground: "#613a12",
  activeMatchBackground: "#8a5a1a",
  matchOverviewRuler: "#c9820f",
  activeMatchColorOverviewRuler: "#f0a53a",
};

export class TerminalController implements LinkedTerminal {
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
  private cutByLink = false;

  constructor(
    private readonly element: HTMLElement,
    look: TerminalLook,
    private readonly link: TerminalLink,
    private readonly hooks: TerminalHooks,
    options: TerminalOptions,
  ) {
    this.autofill = new PasswordAutofill(options.connectionId, link.storedPassword, hooks.passwordHint);
    this.writer = new OrderedWriter((text) => link.write(text));
    this.term = createEmulator(look);
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    if (options.openLinks) this.term.loadAddon(new WebLinksAddon());
    this.term.open(element);
    this.drawn = new DrawnOutput(this.term, (bytes) => link.ackOutput(bytes));
    this.pastes = new PasteRoad(this.term, element);
    const blink = new CursorBlink(this.term, element);

    const onData = this.term.onData((data) => this.input(data));
    const onResize = this.term.onResize(({ cols, rows }) => {
      if (this.status() === "disconnected" || cols <= 1 || rows <= 1) return;
      this.last = { cols, rows };
      this.link.resize(cols, rows).catch(() => undefined);
    });
    const onSelection = this.term.onSelectionChange(() => this.hooks.selection?.(this.term.getSelection()));
    this.cleanups.push(
      () => onData.dispose(),
      () => onResize.dispose(),
      () => onSelection.dispose(),
      () => this.pastes.dispose(),
      () => blink.dispose(),
    );
  }

  // Subscribes to the stream's events, then tells the view the stream may start.
  start(active: boolean): void {
    if (active) {
      this.fitAndReport();
      const t = setTimeout(() => this.fitAndReport(), 60);
      this.cleanups.push(() => clearTimeout(t));
      this.term.focus();
    }
    this.cleanups.push(...this.link.attach(this));
    // The page's own link to its host: while it is down nothing can reach the stream, so a
    // terminal with a status shows disconnected and takes no input; a host that kept the
    // page's sessions (a blip) gives it back as it was.
    if (this.hooks.setStatus) {
      this.cleanups.push(
        onHostStatus((s) => {
          if (s === "lost" && this.status() === "connected") {
            this.cutByLink = true;
            this.writer.drop();
            this.hooks.setSilent?.(false);
            this.hooks.setStatus?.("disconnected");
          } else if (s === "ok" && this.cutByLink) {
            this.cutByLink = false;
            if (hostResumed() && this.status() === "disconnected") this.hooks.setStatus?.("connected");
          }
        }),
      );
    }
    this.hooks.ready?.();
    const observer = new ResizeObserver(() => this.fitAndReport());
    observer.observe(this.element);
    this.cleanups.push(() => observer.disconnect());
  }

  output(data: unknown): void {
    if (isPiece(data)) this.drawn.push(this.autofill.observe(data));
  }

  ended(line: string, payload: ExitPayload | null): void {
    this.drawn.flush();
    this.term.write(line);
    if (payload) this.hooks.exit(payload);
  }

  disconnected(): void {
    this.hooks.setSilent?.(false);
    this.hooks.setStatus?.("disconnected");
  }

  silent(on: boolean): void {
    this.hooks.setSilent?.(on);
  }

  reconnected(): void {
    this.drawn.flush();
    this.term.reset();
    this.hooks.setSilent?.(false);
    this.hooks.setStatus?.("connected");
    this.fitAndReport();
    this.term.focus();
  }

  fitAndReport(): void {
    if (this.disposed) return;
    const next = fitToBox(this.element, this.fit, this.term, this.last);
    if (!next) return;
    this.last = next;
    this.link.resize(next.cols, next.rows).catch(() => undefined);
  }

  private status(): TermStatus {
    return this.hooks.status?.() ?? "connected";
  }

  private input(data: string): void {
    this.term.scrollToBottom();
    if (this.status() === "disconnected") return;
    // Pasted text skips the password offer.
    const out = this.pastes.pasting ? data : this.autofill.gate(data);
    if (out !== null) {
      this.type(out).catch((err) => {
        // Dropped here, or lost with the host's link (which the page says already): no notice.
        if (!(err instanceof WriteDropped) && hostStatus() !== "lost") this.hooks.inputRefused?.(err);
      });
    }
  }

  paste(text: string): void {
    this.pastes.paste(text);
  }

  type(text: string): Promise<void> {
    return this.writer.send(text);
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
