// The timer blink on a real emulator in the test page.
import { afterEach, expect, it, vi } from "vitest";
import { createEmulator } from "./emulator";
import { darkTerminalPalette } from "./options";
import { CursorBlink, blinkForMs, blinkHalfMs, blinkOffClass } from "./cursor_blink";

window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as never;
HTMLCanvasElement.prototype.getContext = (() => null) as never;

afterEach(() => vi.useRealTimers());

it("blinks while focused, shows solid on input, stops after a quiet while and on blur", async () => {
  vi.useFakeTimers();
  let clock = 0;
  const element = document.createElement("div");
  document.body.appendChild(element);
  const term = createEmulator({ fontSize: 13, scrollback: 100, theme: darkTerminalPalette });
  term.open(element);
  const blink = new CursorBlink(term, element, () => clock);
  const off = () => element.classList.contains(blinkOffClass);
  const wait = (ms: number) => {
    clock += ms;
    vi.advanceTimersByTime(ms);
  };
  term.focus();
  const phases: boolean[] = [];
  for (let i = 0; i < 4; i++) {
    wait(blinkHalfMs);
    phases.push(off());
  }
  expect(phases).toEqual([true, false, true, false]);
  wait(blinkHalfMs);
  expect(off()).toBe(true);
  term.input("x");
  expect(off(), "typing shows the cursor at once").toBe(false);
  // No key or output for a while: the blink stops with the cursor shown.
  wait(blinkForMs + blinkHalfMs);
  const after = off();
  wait(blinkHalfMs * 3);
  expect([after, off()]).toEqual([false, false]);
  term.input("y");
  wait(blinkHalfMs);
  expect(off()).toBe(true);
  term.blur();
  expect(off()).toBe(false);
  wait(blinkHalfMs * 3);
  expect(off(), "no blink without the keyboard").toBe(false);
  blink.dispose();
  term.dispose();
  element.remove();
});
