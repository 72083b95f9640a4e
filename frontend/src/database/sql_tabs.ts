// The SQL editor tabs of one workbench as plain records, and the rules that change them.
import type { DBQueryResult, DBTableStructure } from "../gen/models";
import { singleTableColumns } from "./single_table";

// A new tab starts empty: any other text would have to name a table, and a statement with the
// name left out does not run.
export const newTabSql = "";

// The table a shown result can be edited in.
export interface EditableTable {
  database: string;
  schema: string;
  table: string;
  structure: DBTableStructure;
}

export interface SqlTab {
  id: string;
  sql: string;
  // The text the workbench itself last put in the tab (a table's query); the user's own
  // typing differs from it.
  placed: string;
  result: DBQueryResult | null;
  queryError: string;
  running: boolean;
  editable: EditableTable | null;
}

export function newSqlTab(sql = newTabSql): SqlTab {
  return { id: crypto.randomUUID(), sql, placed: sql, result: null, queryError: "", running: false, editable: null };
}

// True when the tab holds text the user typed or chose, which a table's query must not replace.
export function holdsOwnText(tab: SqlTab): boolean {
  return tab.sql.trim() !== "" && tab.sql !== tab.placed;
}

// "2 SELECT": the position, then the leading letters of the first non-blank line in capitals.
export function tabTitle(tab: SqlTab, index: number): string {
  const line = tab.sql.split(/\r?\n/).find((l) => l.trim() !== "") ?? "";
  const word = /^\s*([A-Za-z]+)/.exec(line);
  return word ? `${index + 1} ${word[1].toUpperCase()}` : String(index + 1);
}

// A tab never used: still empty and no result.
export function isPristine(tab: SqlTab): boolean {
  return tab.sql === newTabSql && tab.result === null;
}

// Removes a tab; the last one leaves a fresh tab, and closing the active one activates the
// tab now at its place (or the last one).
export function closeSqlTab(tabs: SqlTab[], activeId: string, id: string): { tabs: SqlTab[]; activeId: string } {
  const at = tabs.findIndex((t) => t.id === id);
  if (at < 0) return { tabs, activeId };
  const rest = tabs.filter((t) => t.id !== id);
  if (rest.length === 0) {
    const fresh = newSqlTab();
    return { tabs: [fresh], activeId: fresh.id };
  }
  if (activeId !== id) return { tabs: rest, activeId };
  return { tabs: rest, activeId: rest[Math.min(at, rest.length - 1)].id };
}

export interface SelectedTable {
  database: string;
  schema: string;
  table: string;
}

export const primaryColumns = (structure: DBTableStructure) => structure.columns.filter((c) => c.isPrimary);

// A result is editable in the selected table only when the statement that made it plainly
// reads that one table, its columns are the table's own (each once), and the whole primary
// key is among them. Any other result is read-only, so an edit never reaches a table its row
// did not come from.
export function editableFor(
  sql: string,
  kind: string,
  result: DBQueryResult,
  selected: SelectedTable | null,
  structure: DBTableStructure | null,
): EditableTable | null {
  if (!selected || !structure) return null;
  const keys = primaryColumns(structure);
  if (keys.length === 0) return null;
  const read = singleTableColumns(sql, kind, selected);
  if (read === null) return null;
  const names = (result.columns ?? []).map((c) => c.name);
  if (new Set(names).size !== names.length) return null;
  if (read !== "*" && (read.length !== names.length || read.some((n, i) => n !== names[i]))) return null;
  const own = new Set(structure.columns.map((c) => c.name));
  if (!names.every((n) => own.has(n)) || !keys.every((k) => names.includes(k.name))) return null;
  return { ...selected, structure };
}
