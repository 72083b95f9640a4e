// How the workbench writes a table into the statements it makes: schema-qualified in double
// quotes, database-qualified in backticks, or the bare name in double quotes; a quote
// character inside a name is doubled.
import type { SelectedTable } from "./sql_tabs";

const quoted = (name: string, q: string) => q + name.split(q).join(q + q) + q;

export function tableReference(t: SelectedTable): string {
  if (t.schema !== "") return `${quoted(t.schema, '"')}.${quoted(t.table, '"')}`;
  if (t.database !== "") return `${quoted(t.database, "`")}.${quoted(t.table, "`")}`;
  return quoted(t.table, '"');
}

// The editor text on selecting a table, and the statement run on opening one.
export const selectTableSql = (t: SelectedTable) => `SELECT * FROM ${tableReference(t)} LIMIT 1000;`;
export const openTableSql = (t: SelectedTable) => `SELECT * FROM ${tableReference(t)} LIMIT 1000`;
