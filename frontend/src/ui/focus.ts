// What can take the keyboard inside a box, in the order Tab visits it.

const focusable = "input, select, textarea, button, a[href], [tabindex]";
const field = "input, select, textarea";

function usable(el: HTMLElement): boolean {
  if ((el as HTMLInputElement).disabled || el.tabIndex < 0) return false;
  if (el instanceof HTMLInputElement && el.type === "hidden") return false;
  return !el.closest("[hidden]");
}

export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(focusable)].filter(usable);
}

// The first field to type in, else the first control.
export function firstField(box: HTMLElement): HTMLElement | undefined {
  return [...box.querySelectorAll<HTMLElement>(field)].find(usable) ?? focusables(box)[0];
}

// A press on a button of the frame, a panel or the dock runs the button but leaves the
// keyboard with the terminal that had it, so typing goes on where it went before. Buttons
// of a dialog take the focus as usual.
export function keepTerminalFocus(doc: Document = document): void {
  doc.addEventListener(
    "mousedown",
    (e) => {
      const target = e.target as Element | null;
      const button = target?.closest?.("button, [role=tab]");
      if (!button || button.closest(".modal, .xterm")) return;
      if (!doc.activeElement?.closest(".xterm")) return;
      e.preventDefault();
    },
    true,
  );
}
