import { beforeEach, describe, expect, it } from "vitest";
import { DBTableStructure, type DBQueryResult } from "../gen/models";
import { cellUpdate } from "./cell_edit";
import { toCsv } from "./cell_text";
import { addToHistory, historyLabel, readHistory } from "./history";
import { closeSqlTab, editableFor, newSqlTab, newTabSql, tabTitle } from "./sql_tabs";
import { selectTableSql } from "./table_ref";

beforeEach(() => localStorage.clear());

describe("query history", () => {
  it("keeps each text once, newest first, trimmed, never an empty one", () => {
    addToHistory("SELECT 1");
    addToHistory("  SELECT 2 \n");
    addToHistory("SELECT 1");
    addToHistory("   ");
    expect(readHistory()).toEqual(["SELECT 1", "SELECT 2"]);
  });

  it("the 51st distinct text pushes out the oldest", () => {
    for (let i = 1; i <= 51; i++) addToHistory(`SELECT ${i}`);
    const list = readHistory();
    expect(list).toHaveLength(50);
    expect(list[0]).toBe("SELECT 51");
    expect(list).not.toContain("SELECT 1");
  });

  it.each([
    ["not JSON", "{oops"],
    ["not a list", '{"a":1}'],
  ])("reads %s as empty", (_name, stored) => {
    localStorage.setItem("varnel.sqlHistory", stored);
    expect(readHistory()).toEqual([]);
  });

  it("drops entries that are not texts", () => {
    localStorage.setItem("varnel.sqlHistory", JSON.stringify(["a", 3, null, "b"]));
    expect(readHistory()).toEqual(["a", "b"]);
  });

  it("cuts long entries to 80 characters in the menu", () => {
    expect(historyLabel("x".repeat(81))).toBe("x".repeat(80) + "…");
    expect(historyLabel("x".repeat(80))).toBe("x".repeat(80));
  });
});

describe("editor tabs", () => {
  it.each([
    ["", 0, "1"],
    ["  \n\n  select * from t", 1, "2 SELECT"],
    ["-- comment\nSELECT 1", 2, "3"],
    ["123", 3, "4"],
    ["with x as (select 1) select * from x", 4, "5 WITH"],
  ])("titles %j at %i as %j", (sql, index, title) => {
    expect(tabTitle({ ...newSqlTab(), sql }, index)).toBe(title);
  });

  it("closing the only tab leaves a fresh one; closing the active one activates its neighbour", () => {
    const only = newSqlTab("SELECT 1");
    const after = closeSqlTab([only], only.id, only.id);
    expect(after.tabs).toHaveLength(1);
    expect(after.tabs[0].sql).toBe(newTabSql);
    expect(after.activeId).toBe(after.tabs[0].id);

    const [a, b, c] = [newSqlTab(), newSqlTab(), newSqlTab()];
    expect(closeSqlTab([a, b, c], b.id, b.id).activeId).toBe(c.id);
    expect(closeSqlTab([a, b, c], c.id, c.id).activeId).toBe(b.id);
    expect(closeSqlTab([a, b, c], a.id, c.id).activeId).toBe(a.id);
  });
});

describe("table references", () => {
  it.each([
    [{ database: "", schema: "public", table: "users" }, 'SELECT * FROM "public"."users" LIMIT 1000;'],
    [{ database: "shop", schema: "", table: "orders" }, "SELECT * FROM `shop`.`orders` LIMIT 1000;"],
    [{ database: "", schema: "", table: "items" }, 'SELECT * FROM "items" LIMIT 1000;'],
    [{ database: "", schema: 'we"ird', table: 'ta"ble' }, 'SELECT * FROM "we""ird"."ta""ble" LIMIT 1000;'],
    [{ database: "my`db", schema: "", table: "t" }, "SELECT * FROM `my``db`.`t` LIMIT 1000;"],
  ])("%j", (table, sql) => {
    expect(selectTableSql(table)).toBe(sql);
  });
});

describe("CSV export", () => {
  it("quotes fields with commas, quotes and line breaks; null is empty; CR LF after every line", () => {
    const csv = toCsv(["id", "note"], [
      [1, "a,b"],
      [2, 'say "hi"'],
      [3, "two\nlines"],
      [4, null],
      [5, { k: 1 }],
    ]);
    expect(csv).toBe('id,note\r\n1,"a,b"\r\n2,"say ""hi"""\r\n3,"two\nlines"\r\n4,\r\n5,"{""k"":1}"\r\n');
  });
});

const structure = DBTableStructure.createFrom({
  table: "users",
  columns: [
    { name: "id", type: "integer", nullable: false, isPrimary: true, position: 1 },
    { name: "email", type: "text", nullable: false, isPrimary: false, position: 2 },
    { name: "note", type: "text", nullable: true, isPrimary: false, position: 3 },
  ],
});
const selected = { database: "", schema: "public", table: "users" };
const result = (names: string[], rows: unknown[][]): DBQueryResult => ({ columns: names.map((name) => ({ name, type: "" })), rows });

describe("editable results", () => {
  it("needs a selected table, a primary key and the key's column in the result", () => {
    const all = result(["id", "email", "note"], []);
    expect(editableFor(selectTableSql(selected), "postgres", all, selected, structure)?.table).toBe("users");
    expect(editableFor("SELECT email FROM \"public\".\"users\"", "postgres", result(["email"], []), selected, structure)).toBeNull();
    expect(editableFor(selectTableSql(selected), "postgres", all, null, structure)).toBeNull();
    const noKey = DBTableStructure.createFrom({ table: "t", columns: [{ name: "id", type: "int", nullable: false, isPrimary: false, position: 1 }] });
    expect(editableFor(selectTableSql(selected), "postgres", all, selected, noKey)).toBeNull();
  });
});

describe("cell edits", () => {
  const editable = { ...selected, structure };
  const shown = result(["id", "email", "note"], [
    [7, "a@x", "old"],
    [null, "b@x", null],
  ]);

  it.each([
    ["an empty text in a nullable column stores NULL", 0, 2, "", null],
    ["an empty text in a NOT NULL column stores the empty text", 0, 1, "", ""],
    ["a new text is sent as typed", 0, 2, "new", "new"],
  ])("%s", (_name, row, column, text, value) => {
    const u = cellUpdate(shown, editable, row, column, text);
    expect(u).toEqual({
      kind: "send",
      table: { schema: "public", table: "users" },
      key: { column: "id", type: "integer", value: 7 },
      value: { column: ["id", "email", "note"][column], type: "text", value },
    });
  });

  it("sends nothing when the text equals the shown value", () => {
    expect(cellUpdate(shown, editable, 0, 2, "old")).toEqual({ kind: "none" });
  });

  it("refuses a row whose primary key is NULL", () => {
    expect(cellUpdate(shown, editable, 1, 1, "c@x")).toEqual({ kind: "noKey" });
  });
});
