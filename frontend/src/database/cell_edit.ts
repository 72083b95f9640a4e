// What a cell edit sends: the row addressed by the first primary-key column, the new value
// typed from the structure. An edit that changes nothing sends nothing.
import type { DBKeyValue, DBQueryResult, DBTableRef } from "../gen/models";
import { cellText } from "./cell_text";
import { primaryColumns, type EditableTable } from "./sql_tabs";

export type CellUpdate =
  | { kind: "none" }
  | { kind: "noKey" }
  | { kind: "send"; table: DBTableRef; key: DBKeyValue; value: DBKeyValue };

export function cellUpdate(result: DBQueryResult, editable: EditableTable, row: number, column: number, text: string): CellUpdate {
  const columns = result.columns ?? [];
  const cells = result.rows?.[row];
  if (!cells || column >= columns.length) return { kind: "none" };
  if (text === cellText(cells[column])) return { kind: "none" };
  const pk = primaryColumns(editable.structure)[0];
  const pkAt = pk ? columns.findIndex((c) => c.name === pk.name) : -1;
  if (!pk || pkAt < 0) return { kind: "none" };
  const keyValue = cells[pkAt];
  if (keyValue === null || keyValue === undefined) return { kind: "noKey" };
  const name = columns[column].name;
  const def = editable.structure.columns.find((c) => c.name === name);
  const type = def?.type || columns[column].type || "";
  const value = text === "" && def?.nullable ? null : text;
  const table: DBTableRef = { table: editable.table };
  if (editable.database !== "") table.database = editable.database;
  if (editable.schema !== "") table.schema = editable.schema;
  return {
    kind: "send",
    table,
    key: { column: pk.name, type: pk.type, value: keyValue },
    value: { column: name, type, value },
  };
}

// The result with one cell replaced after a saved edit.
export function withCell(result: DBQueryResult, row: number, column: number, value: unknown, message: string): DBQueryResult {
  const rows = (result.rows ?? []).map((r, i) => (i === row ? r.map((c, j) => (j === column ? value : c)) : r));
  return { ...result, rows, message };
}
