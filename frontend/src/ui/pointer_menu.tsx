// A small menu opened at the pointer: kept a margin inside the window and moved left or up so
// that a menu of its size fits; a press outside it closes it.

import { useEffect, useRef, type ReactNode } from "react";

export function menuPosition(x: number, y: number, w: number, h: number, winW: number, winH: number, margin = 8): { left: number; top: number } {
  const left = Math.max(margin, Math.min(x, winW - w - margin));
  const top = Math.max(margin, Math.min(y, winH - h - margin));
  return { left, top };
}

export interface PointerMenuProps {
  x: number;
  y: number;
  width: number;
  height: number;
  onClose(): void;
  className?: string;
  children: ReactNode;
}

export function PointerMenu({ x, y, width, height, onClose, className, children }: PointerMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close.current();
    };
    window.addEventListener("mousedown", onDown, true);
    return () => window.removeEventListener("mousedown", onDown, true);
  }, []);
  const { left, top } = menuPosition(x, y, width, height, window.innerWidth, window.innerHeight);
  return (
    <div ref={box} className={`popup pointer-menu ${className ?? ""}`} role="menu" style={{ position: "fixed", left, top, width, maxHeight: height }} data-no-drag>
      {children}
    </div>
  );
}
