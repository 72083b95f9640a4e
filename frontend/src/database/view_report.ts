// The view a workbench reports to the back end for the assistant: the editor text, the
// chosen table, the last result (30 rows at most) or error, and the Redis view.
import type { DBQueryResult, DBRedisValue, DBViewReport } from "../gen/models";
import type { SelectedTable } from "./sql_tabs";

export const reportRows = 30;
export const reportDelayMs = 400;

export interface ShownView {
  sql: string;
  selectedTable: SelectedTable | null;
  result: DBQueryResult | null;
  error: string;
  redisDb: number;
  redisKey: string;
  redisValue: DBRedisValue | null;
}

export function viewReport(v: ShownView): DBViewReport {
  const report: DBViewReport = { sql: v.sql, redisDb: v.redisDb, redisKey: v.redisKey };
  if (v.selectedTable) report.selectedTable = { database: v.selectedTable.database, schema: v.selectedTable.schema, table: v.selectedTable.table };
  if (v.result) {
    const rows = v.result.rows ?? [];
    report.lastResult = rows.length > reportRows ? { ...v.result, rows: rows.slice(0, reportRows), truncated: true } : v.result;
  }
  if (v.error !== "") report.lastError = v.error;
  if (v.redisValue) report.redisValue = v.redisValue;
  return report;
}
