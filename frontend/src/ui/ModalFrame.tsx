// The shared modal frame: a dimmed backdrop with one box. Escape and a press on the backdrop
// close it unless it is strict; while it is shown the browser panes are hidden.
import { useEffect, type ReactNode } from "react";
import { usePaneGuard } from "./panes";

export interface ModalFrameProps {
  onClose(): void;
  strict?: boolean;
  className?: string;
  labelledBy?: string;
  children: ReactNode;
}

export function ModalFrame({ onClose, strict, className, labelledBy, children }: ModalFrameProps) {
  usePaneGuard(true);
  useEffect(() => {
    if (strict) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose, strict]);
  return (
    <div
      className="modal-backdrop"
      data-no-drag
      onMouseDown={(e) => {
        if (!strict && e.target === e.currentTarget) onClose();
      }}
    >
      <div className={`modal ${className ?? ""}`} role="dialog" aria-modal="true" aria-labelledby={labelledBy}>
        {children}
      </div>
    </div>
  );
}
