// The cursor's blink, done by a timer instead of the emulator's CSS animation: an endless
// animation keeps the web view's frame clock running (a few percent of a core in the desktop
// window while nothing happens), where a class switched twice a second costs two small
// repaints. The cursor shows solid while the user types or output arrives, blinks while the
// terminal has the focus, and stops blinking (shown) after a while without either, as
// desktop terminals do. Page thread only.

import type { Terminal } from "@xterm/xterm";

// Half a blink: the cursor is shown, then hidden, this long each.
export const blinkHalfMs = 600;
// Blinking stops, with the cursor shown, this long after the last key or output.
export const blinkForMs = 15_000;

export const blinkOffClass = "cursor-blink-off";

export class CursorBlink {
  private timer: ReturnType<typeof setInterval> | undefined;
  private lastActivity = 0;
  private readonly disposers: Array<{ dispose(): void }> = [];

  constructor(
    private readonly term: Terminal,
    private readonly element: HTMLElement,
    private readonly now: () => number = () => performance.now(),
  ) {
    const wake = () => this.wake();
    const focus = () => wake();
    const blur = () => this.stop();
    this.disposers.push(term.onData(wake), term.onWriteParsed(wake));
    const textarea = term.textarea;
    textarea?.addEventListener("focus", focus);
    textarea?.addEventListener("blur", blur);
    this.disposers.push({
      dispose: () => {
        textarea?.removeEventListener("focus", focus);
        textarea?.removeEventListener("blur", blur);
      },
    });
    if (textarea && document.activeElement === textarea) wake();
  }

  // Shown solid now, blinking from here on while the terminal has the keyboard.
  private wake(): void {
    this.lastActivity = this.now();
    this.element.classList.remove(blinkOffClass);
    if (this.timer !== undefined || document.activeElement !== this.term.textarea) return;
    this.timer = setInterval(() => this.tick(), blinkHalfMs);
  }

  private tick(): void {
    const idle = this.now() - this.lastActivity;
    if (idle >= blinkForMs || document.hidden || document.activeElement !== this.term.textarea) {
      this.stop();
      return;
    }
    this.element.classList.toggle(blinkOffClass);
  }

  private stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
    this.element.classList.remove(blinkOffClass);
  }

  dispose(): void {
    this.stop();
    for (const d of this.disposers.splice(0)) d.dispose();
  }
}
