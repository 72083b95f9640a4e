import { describe, expect, it } from "vitest";
import type { SavedDatabaseConnection } from "../services/backend";
import { initialFields, recordOf } from "./database_form_model";

const saved = (kind: string, options: Record<string, string>, extra: Partial<SavedDatabaseConnection> = {}): SavedDatabaseConnection => ({
  id: "d1",
  name: "main",
  kind,
  host: "db.local",
  port: 5432,
  user: "app",
  database: "shop",
  group: "prod",
  tags: ["eu", "billing"],
  options,
  ...extra,
});

describe("database editor fields", () => {
  it("a new record starts as PostgreSQL with sslmode prefer; a blank name saves as unnamed", () => {
    const f = initialFields(null);
    expect(f).toMatchObject({ kind: "postgres", sslmode: "prefer", port: "", initialDB: "0", mysqlTls: "false" });
    const r = recordOf({ ...f, name: "   ", host: " h " }, null);
    expect(r).toMatchObject({ id: "", name: "unnamed", host: "h", port: 0, group: "", tags: [], options: { sslmode: "prefer" } });
  });

  it("saving an edited record keeps its group and tags", () => {
    const r = recordOf({ ...initialFields(saved("postgres", { sslmode: "require" })), name: "renamed" }, saved("postgres", {}));
    expect(r).toMatchObject({ id: "d1", name: "renamed", group: "prod", tags: ["eu", "billing"], options: { sslmode: "require" } });
  });

  it("switching the kind writes only the new kind's options and keeps the ones it does not show", () => {
    const stored = saved("postgres", { sslmode: "verify-full", queryTimeoutSecs: "120" });
    const f = initialFields(stored);
    expect(recordOf({ ...f, kind: "mysql" }, stored).options).toEqual({ tls: "false", queryTimeoutSecs: "120" });
  });

  it("options the editor does not show survive an edit and a save unchanged", () => {
    const unshown = { queryTimeoutSecs: "120", dialTimeoutSecs: "3", "x-custom": "" };
    for (const [kind, shown] of [
      ["postgres", { sslmode: "require" }],
      ["sqlite", { readOnly: "true" }],
      ["redis", { initialDB: "2", useTLS: "true" }],
    ] as const) {
      const stored = saved(kind, { ...unshown, ...shown });
      const r = recordOf({ ...initialFields(stored), host: "elsewhere" }, stored);
      expect(r.options).toEqual({ ...unshown, ...shown });
    }
  });

  it.each([
    ["clickhouse", { secure: "true", skipVerify: "true" }, "clickhouseTls", "skip-verify", {}],
    ["clickhouse", { secure: "true" }, "clickhouseTls", "true", {}],
    ["clickhouse", { skipVerify: "true" }, "clickhouseTls", "false", { options: {} }],
    ["mysql", { tls: "skip-verify" }, "mysqlTls", "skip-verify", {}],
    ["sqlite", { readOnly: "true" }, "readOnly", true, {}],
    ["sqlite", { readOnly: "TRUE" }, "readOnly", false, { options: {} }],
    ["redis", { useTLS: "true", username: "acl", initialDB: "3" }, "useTLS", true, {}],
  ] as const)("%s options %j read as %s = %j", (kind, options, field, value, saves: { options?: object }) => {
    const f = initialFields(saved(kind, options));
    expect(f[field]).toBe(value);
    expect(recordOf(f, null).options).toEqual(saves.options ?? options);
  });

  it("redis writes initialDB 0 for an empty index and leaves out an empty user", () => {
    const f = { ...initialFields(null), kind: "redis" as const, initialDB: " ", redisUser: "" };
    expect(recordOf(f, null).options).toEqual({ initialDB: "0" });
  });
});
