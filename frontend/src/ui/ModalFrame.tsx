// The shared modal frame: a dimmed backdrop with one box. It takes the keyboard while it is
// shown: the focus starts on the box's first field, Tab and Shift+Tab go round inside it,
// Escape closes it, and on closing the focus goes back where it was (the terminal, usually).
// A press on the backdrop closes it too, unless it is strict (a form whose typing a stray
// click must not lose); while it is shown the browser panes are hidden.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { usePaneGuard } from "./panes";
import { firstField, focusables } from "./focus";

export interface ModalFrameProps {
  onClose(): void;
  strict?: boolean;
  className?: string;
  labelledBy?: string;
  children: ReactNode;
}

export function ModalFrame({ onClose, strict, className, labelledBy, children }: ModalFrameProps) {
  usePaneGuard(true);
  const box = useRef<HTMLDivElement>(null);
  // Before the children's own effects, which may put the focus somewhere else in the box.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    if (box.current && !box.current.contains(document.activeElement)) firstField(box.current)?.focus();
    return () => {
      // Only when the focus is still ours to give: inside the closed box, or nowhere.
      const now = document.activeElement;
      const lost = now === null || now === document.body || !now.isConnected || !!box.current?.contains(now);
      if (!lost) return;
      // What had it may be gone with the dialog (a picker's button): then the shown terminal.
      const back = before && before !== document.body && before.isConnected ? before : shownTerminalInput();
      back?.focus();
    };
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // The newest frame answers (a dialog over a form closes alone).
      const frames = document.querySelectorAll(".modal");
      if (frames[frames.length - 1] !== box.current) return;
      e.stopPropagation();
      e.preventDefault();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return (
    <div
      className="modal-backdrop"
      data-no-drag
      onMouseDown={(e) => {
        if (!strict && e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        className={`modal ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        onKeyDown={(e) => {
          if (e.key !== "Tab" || !box.current) return;
          const all = focusables(box.current);
          if (all.length === 0) return;
          const at = all.indexOf(document.activeElement as HTMLElement);
          const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === all.length - 1 || at < 0 ? 0 : at + 1;
          e.preventDefault();
          all[next].focus();
        }}
      >
        {children}
      </div>
    </div>
  );
}

function shownTerminalInput(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".term-host.visible .xterm-helper-textarea");
}
