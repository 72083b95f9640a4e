// The AI panel's resize handle: dragging it left widens the panel, within the layout
// store's limits.
import { useRef } from "react";
import { layoutStore } from "../stores/layout_store";

export function AiResizeHandle() {
  const start = useRef<{ x: number; width: number } | null>(null);
  return (
    <div
      className="resize-handle vertical"
      data-no-drag
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture(e.pointerId);
        start.current = { x: e.clientX, width: layoutStore.getState().aiWidth };
      }}
      onPointerMove={(e) => {
        if (!start.current) return;
        layoutStore.getState().setAiWidth(start.current.width + (start.current.x - e.clientX));
      }}
      onPointerUp={() => (start.current = null)}
      onPointerCancel={() => (start.current = null)}
    />
  );
}
