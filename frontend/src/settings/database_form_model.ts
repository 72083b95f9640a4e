// The database connection editor's fields, read from a saved record and turned back into
// the record to save: only the chosen kind's options are written, and options the editor does
// not show are kept.
import type { SavedDatabaseConnection } from "../services/backend";

export type DatabaseKind = "postgres" | "mysql" | "clickhouse" | "sqlite" | "redis";
export type TlsChoice = "false" | "true" | "skip-verify";

export const databaseKinds: ReadonlyArray<[DatabaseKind, string]> = [
  ["postgres", "PostgreSQL"],
  ["mysql", "MySQL / MariaDB"],
  ["clickhouse", "ClickHouse"],
  ["sqlite", "SQLite"],
  ["redis", "Redis"],
];

export const sslModes = ["prefer", "require", "disable", "verify-ca", "verify-full"] as const;
export const tlsChoices: readonly TlsChoice[] = ["false", "true", "skip-verify"];
export const portPlaceholders: Partial<Record<DatabaseKind, string>> = { postgres: "5432", mysql: "3306", clickhouse: "9000", redis: "6379" };

export interface DatabaseFields {
  name: string;
  kind: DatabaseKind;
  host: string;
  port: string;
  user: string;
  password: string;
  database: string;
  readOnly: boolean;
  sslmode: string;
  mysqlTls: TlsChoice;
  clickhouseTls: TlsChoice;
  redisUser: string;
  initialDB: string;
  useTLS: boolean;
}

const isKind = (k: string): k is DatabaseKind => databaseKinds.some(([v]) => v === k);
const tlsOf = (v: string | undefined): TlsChoice => (v === "true" || v === "skip-verify" ? v : "false");

export function initialFields(editing: SavedDatabaseConnection | null): DatabaseFields {
  const o = editing?.options ?? {};
  const secure = o.secure === "true";
  return {
    name: editing?.name ?? "",
    kind: editing && isKind(editing.kind) ? editing.kind : "postgres",
    host: editing?.host ?? "",
    port: editing?.port ? String(editing.port) : "",
    user: editing?.user ?? "",
    password: "",
    database: editing?.database ?? "",
    readOnly: o.readOnly === "true",
    sslmode: o.sslmode || "prefer",
    mysqlTls: editing?.kind === "mysql" ? tlsOf(o.tls) : "false",
    clickhouseTls: secure && o.skipVerify === "true" ? "skip-verify" : secure ? "true" : "false",
    redisUser: o.username ?? "",
    initialDB: o.initialDB ?? "0",
    useTLS: o.useTLS === "true",
  };
}

export function optionsOf(f: DatabaseFields): Record<string, string> {
  switch (f.kind) {
    case "postgres":
      return { sslmode: f.sslmode };
    case "mysql":
      return { tls: f.mysqlTls };
    case "clickhouse": {
      if (f.clickhouseTls === "false") return {};
      return f.clickhouseTls === "skip-verify" ? { secure: "true", skipVerify: "true" } : { secure: "true" };
    }
    case "sqlite":
      return f.readOnly ? { readOnly: "true" } : {};
    case "redis": {
      const o: Record<string, string> = { initialDB: f.initialDB.trim() || "0" };
      if (f.redisUser.trim() !== "") o.username = f.redisUser.trim();
      if (f.useTLS) o.useTLS = "true";
      return o;
    }
  }
}

// The options this editor has fields for, of every kind: those of the chosen kind are
// written anew, those of other kinds dropped.
const shownOptions = new Set(["sslmode", "tls", "secure", "skipVerify", "readOnly", "username", "initialDB", "useTLS"]);

// The stored options the editor does not show (a query time-out, say), kept as they are.
function unshownOptions(editing: SavedDatabaseConnection | null): Record<string, string> {
  return Object.fromEntries(Object.entries(editing?.options ?? {}).filter(([k]) => !shownOptions.has(k)));
}

// The record to save. An edited record keeps its group and tags, which this editor does not
// show, so saving never drops them.
export function recordOf(f: DatabaseFields, editing: SavedDatabaseConnection | null): SavedDatabaseConnection {
  const port = Number.parseInt(f.port.trim(), 10);
  return {
    id: editing?.id ?? "",
    name: f.name.trim() || "unnamed",
    kind: f.kind,
    host: f.host.trim(),
    port: Number.isFinite(port) && port > 0 ? port : 0,
    user: f.user.trim(),
    database: f.database.trim(),
    group: editing?.group ?? "",
    tags: editing?.tags ?? [],
    options: { ...unshownOptions(editing), ...optionsOf(f) },
    ...(editing?.createdAt ? { createdAt: editing.createdAt } : {}),
  };
}
