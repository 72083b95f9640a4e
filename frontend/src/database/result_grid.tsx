// The result grid: a sticky header and only the rows in view drawn (@tanstack/react-virtual),
// so results of thousands of rows scroll smoothly. Editable results open an input on a
// double click; Enter or leaving it saves, Escape cancels.
import { memo, useCallback, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { DBQueryResult } from "../gen/models";
import { cellText } from "./cell_text";

export const rowHeight = 26;

export interface ResultGridProps {
  result: DBQueryResult;
  // The primary-key columns of the table the result can be edited in; none when read-only.
  primaryKeys: ReadonlySet<string> | null;
  onEdit?(row: number, column: number, text: string): void;
}

// Column widths from the header (name, key badge, type) and the first rows' texts, within
// 80..320 pixels.
function columnWidths(result: DBQueryResult): number[] {
  const rows = (result.rows ?? []).slice(0, 50);
  return (result.columns ?? []).map((c, i) => {
    let chars = c.name.length + c.type.length + 5;
    for (const r of rows) chars = Math.max(chars, Math.min(cellText(r[i]).length, 60));
    return Math.max(80, Math.min(320, Math.round(chars * 7.5 + 20)));
  });
}

interface Editing {
  row: number;
  column: number;
  text: string;
}

export function ResultGrid({ result, primaryKeys, onEdit }: ResultGridProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = result.rows ?? [];
  const columns = result.columns ?? [];
  const widths = useMemo(() => columnWidths(result), [result]);
  const total = widths.reduce((a, b) => a + b, 0);
  const [editing, setEditingState] = useState<Editing | null>(null);
  // The input's blur may follow its Enter; the ref makes the second finish a no-op.
  const editingRef = useRef<Editing | null>(null);
  const setEditing = (change: Editing | null | ((e: Editing | null) => Editing | null)) => {
    editingRef.current = typeof change === "function" ? change(editingRef.current) : change;
    setEditingState(editingRef.current);
  };
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => rowHeight, overscan: 6 });
  const template = widths.map((w) => `${w}px`).join(" ");
  const editable = primaryKeys !== null && !!onEdit;

  // Stable handlers, so a scroll draws only the rows that came into view.
  const onEditRef = useRef(onEdit);
  onEditRef.current = onEdit;
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const finish = useCallback((save: boolean) => {
    const shown = editingRef.current;
    if (!shown) return;
    setEditing(null);
    if (save) onEditRef.current?.(shown.row, shown.column, shown.text);
  }, []);
  const start = useCallback((row: number, column: number) => setEditing({ row, column, text: cellText(rowsRef.current[row][column]) }), []);
  const text = useCallback((t: string) => setEditing((e) => (e ? { ...e, text: t } : e)), []);

  return (
    <div className="result-grid" ref={scroller} data-rows={rows.length}>
      <div className="grid-inner" style={{ width: total }}>
        <div className="grid-head" style={{ gridTemplateColumns: template }}>
          {/* Keyed by place: a join may name two columns alike. */}
          {columns.map((c, i) => (
            <div key={i} className="grid-hcell" title={c.type}>
              <span className="grid-hname">{c.name}</span>
              {primaryKeys?.has(c.name) && <span className="badge pk">PK</span>}
              <span className="grid-htype">{c.type.toLowerCase()}</span>
            </div>
          ))}
        </div>
        <div className="grid-body" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => (
            <GridRow
              key={item.key}
              index={item.index}
              top={item.start}
              cells={rows[item.index]}
              template={template}
              editingColumn={editing?.row === item.index ? editing.column : -1}
              editingText={editing?.row === item.index ? editing.text : ""}
              onStart={editable ? start : undefined}
              onText={text}
              onFinish={finish}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

interface GridRowProps {
  index: number;
  top: number;
  cells: unknown[];
  template: string;
  editingColumn: number;
  editingText: string;
  onStart?(row: number, column: number): void;
  onText(text: string): void;
  onFinish(save: boolean): void;
}

const GridRow = memo(function GridRow({ index, top, cells, template, editingColumn, editingText, onStart, onText, onFinish }: GridRowProps) {
  return (
    <div className={`grid-row${index % 2 ? " odd" : ""}`} data-row={index} style={{ transform: `translateY(${top}px)`, gridTemplateColumns: template }}>
      {cells.map((v, j) =>
        j === editingColumn ? (
          <input
            key={j}
            className="grid-input"
            autoFocus
            value={editingText}
            onChange={(e) => onText(e.target.value)}
            onBlur={() => onFinish(true)}
            onKeyDown={(e) => {
              if (e.key === "Enter") onFinish(true);
              else if (e.key === "Escape") onFinish(false);
            }}
          />
        ) : (
          <div key={j} className={`grid-cell${v === null ? " null" : ""}`} title={v === null ? undefined : cellText(v)} onDoubleClick={onStart ? () => onStart(index, j) : undefined}>
            {v === null ? "NULL" : cellText(v)}
          </div>
        ),
      )}
    </div>
  );
});
