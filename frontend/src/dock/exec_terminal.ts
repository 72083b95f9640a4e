// The emulator of one exec session in the dock (a container shell or a split session):
// "exec:<id>:output" in, keystrokes and sizes out through the container service. Page thread
// only; dispose() removes every subscription and observer. An empty connection id means no
// password offer: a container's output must never draw out the host's stored password.

import type { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { subscribe } from "../runtime/events";
import { ExecExit, ExecOutput } from "../events/names";
import { PasswordAutofill } from "../terminal/autofill";
import { exitPayloadOf, type ExitPayload, type TermSize } from "../terminal/session_rules";
import { applyLook, createEmulator, type TerminalLook } from "../terminal/emulator";
import { OrderedWriter } from "../terminal/ordered_writer";
import { fitToBox } from "../terminal/fit_box";
import { DrawnOutput } from "../terminal/drawn_output";
import { isPiece } from "../terminal/bytes";
import { PasteRoad } from "../terminal/paste";

export interface ExecBackend {
  write(execId: string, data: string): Promise<void>;
  resize(execId: string, cols: number, rows: number): Promise<void>;
  // Tells the back end how many more output bytes the emulator has drawn.
  ackOutput(execId: string, bytes: number): Promise<void>;
  storedPassword(connectionId: string): Promise<string>;
}

export const execExitLine = "\r\n\x1b[33m[container shell exited]\x1b[0m\r\n";

export class ExecTerminal {
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly autofill: PasswordAutofill;
  private last: TermSize = { cols: 0, rows: 0 };
  private readonly cleanups: Array<() => void> = [];
  private disposed = false;
  private readonly writer: OrderedWriter;
  private readonly drawn: DrawnOutput;
  private readonly pastes: PasteRoad;

  constructor(
    private readonly execId: string,
    connectionId: string,
    private readonly element: HTMLElement,
    look: TerminalLook,
    private readonly backend: ExecBackend,
    onHint: (shown: boolean) => void,
    onExit: (payload: ExitPayload) => void,
  ) {
    this.autofill = new PasswordAutofill(connectionId, backend.storedPassword, onHint);
    this.writer = new OrderedWriter((text) => backend.write(execId, text));
    this.term = createEmulator(look);
    this.term.loadAddon(this.fit);
    this.term.open(element);
    this.drawn = new DrawnOutput(this.term, (bytes) => backend.ackOutput(execId, bytes));
    this.pastes = new PasteRoad(this.term, element);
    const onData = this.term.onData((data) => {
      this.term.scrollToBottom();
      // Pasted text skips the password offer.
      const out = this.pastes.pasting ? data : this.autofill.gate(data);
      if (out !== null) this.writer.send(out);
    });
    const onResize = this.term.onResize(({ cols, rows }) => {
      if (cols <= 1 || rows <= 1) return;
      this.last = { cols, rows };
      this.backend.resize(this.execId, cols, rows).catch(() => undefined);
    });
    const observer = new ResizeObserver(() => this.fitAndReport());
    observer.observe(element);
    this.cleanups.push(
      () => onData.dispose(),
      () => onResize.dispose(),
      () => observer.disconnect(),
      () => this.pastes.dispose(),
      subscribe(ExecOutput(execId), (data) => {
        if (isPiece(data)) this.drawn.push(this.autofill.observe(data));
      }),
      subscribe(ExecExit(execId), (data) => {
        this.drawn.flush();
        this.term.write(execExitLine);
        const payload = data === null || data === undefined ? { code: -1, message: "" } : exitPayloadOf(data).payload;
        onExit(payload);
      }),
    );
  }

  fitAndReport(): void {
    if (this.disposed) return;
    const next = fitToBox(this.element, this.fit, this.term, this.last);
    if (!next) return;
    this.last = next;
    this.backend.resize(this.execId, next.cols, next.rows).catch(() => undefined);
  }

  paste(text: string): void {
    this.pastes.paste(text);
  }

  setLook(look: Partial<TerminalLook>): void {
    if (applyLook(this.term, look)) this.fitAndReport();
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
    this.disposed = true;
    this.writer.stop();
    this.drawn.dispose();
    for (const c of this.cleanups.splice(0)) c();
    this.term.dispose();
  }
}
