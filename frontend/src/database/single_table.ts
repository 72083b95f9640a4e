// Whether a statement reads rows of one table and nothing else, so that a cell of its result
// can be written back to that table. The reading is deliberately narrow: SELECT, then "*" or
// plain column names, FROM the table written as the workbench writes it, then only WHERE,
// ORDER BY, LIMIT and OFFSET. Anything else (a join, a set operation, an alias, an expression,
// a comment, a backslash in a literal, several statements) makes the answer "no": a result
// wrongly taken as read-only costs a user one edit, one wrongly taken as editable writes a row
// of another table.

// A table as the tree names it.
export interface TableName {
  database: string;
  schema: string;
  table: string;
}

type Token = { kind: "word"; text: string } | { kind: "quoted"; quote: string; text: string } | { kind: "mark"; text: string } | { kind: "literal" };

const word = /[A-Za-z_][A-Za-z0-9_]*/y;
const number = /[0-9]+(\.[0-9]+)?/y;
const match = (re: RegExp, sql: string, at: number) => {
  re.lastIndex = at;
  return re.exec(sql)![0];
};

// Splits the text into tokens; null for anything outside the narrow reading.
function tokenize(sql: string): Token[] | null {
  const out: Token[] = [];
  let i = 0;
  while (i < sql.length) {
    const c = sql[i];
    if (/\s/.test(c)) {
      i++;
    } else if (c === "-" && sql[i + 1] === "-") {
      return null;
    } else if ((c === "/" && sql[i + 1] === "*") || c === "#") {
      return null;
    } else if (c === "'" || c === '"' || c === "`") {
      let text = "";
      let j = i + 1;
      for (;;) {
        if (j >= sql.length || sql[j] === "\\") return null;
        if (sql[j] === c) {
          if (sql[j + 1] !== c) break;
          j++;
        }
        text += sql[j++];
      }
      out.push(c === "'" ? { kind: "literal" } : { kind: "quoted", quote: c, text });
      i = j + 1;
    } else if (/[A-Za-z_]/.test(c)) {
      const text = match(word, sql, i);
      out.push({ kind: "word", text });
      i += text.length;
    } else if (/[0-9]/.test(c)) {
      i += match(number, sql, i).length;
      out.push({ kind: "literal" });
    } else if ("*,.;()=<>!+-/%".includes(c)) {
      out.push({ kind: "mark", text: c });
      i++;
    } else {
      return null;
    }
  }
  return out;
}

// Bare words that read as something other than a column even where a column name stands.
const notColumns = new Set([
  "CURRENT_USER", "USER", "SESSION_USER", "SYSTEM_USER", "CURRENT_ROLE", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
  "LOCALTIME", "LOCALTIMESTAMP", "CURRENT_CATALOG", "CURRENT_SCHEMA", "NULL", "TRUE", "FALSE", "DEFAULT",
  "SELECT", "FROM", "WHERE", "DISTINCT", "ALL", "AS",
]);

// Clause words that may not stand outside parentheses after the table: each lets rows or
// columns come from elsewhere, or makes the statement more than a plain read.
const foreignClauses = new Set([
  "UNION", "INTERSECT", "EXCEPT", "MINUS", "JOIN", "FROM", "SELECT", "GROUP", "HAVING", "WINDOW", "INTO", "FOR", "LOCK",
  "RETURNING", "PROCEDURE", "ARRAY", "FINAL", "SAMPLE", "PREWHERE", "SETTINGS", "FORMAT", "WITH", "QUALIFY",
]);
const tailStarts = new Set(["WHERE", "ORDER", "LIMIT", "OFFSET"]);

// The name a token stands for: a quoted name as written, a bare one folded the way the
// engine folds it (PostgreSQL to lower case; the others compared as written).
function nameOf(t: Token, quote: string, kind: string): string | null {
  if (t.kind === "quoted") return t.quote === quote ? t.text : null;
  if (t.kind !== "word") return null;
  return kind === "postgres" ? t.text.toLowerCase() : t.text;
}

// The table's name parts as the workbench's own statements write it.
function referenceParts(t: TableName): string[] {
  if (t.schema !== "") return [t.schema, t.table];
  if (t.database !== "") return [t.database, t.table];
  return [t.table];
}

// The columns the statement reads from `table` ("*" for all), or null when it is not a plain
// read of that one table.
export function singleTableColumns(sql: string, kind: string, table: TableName): string[] | "*" | null {
  const tokens = tokenize(sql);
  if (!tokens) return null;
  const quote = kind === "mysql" || kind === "clickhouse" ? "`" : '"';
  const upper = (t: Token | undefined) => (t?.kind === "word" ? t.text.toUpperCase() : "");
  const isMark = (t: Token | undefined, m: string) => t?.kind === "mark" && t.text === m;
  let i = 0;
  if (upper(tokens[i++]) !== "SELECT") return null;
  let columns: string[] | "*";
  if (isMark(tokens[i], "*")) {
    columns = "*";
    i++;
  } else {
    columns = [];
    for (;;) {
      const t = tokens[i++];
      if (!t || (t.kind === "word" && notColumns.has(t.text.toUpperCase()))) return null;
      const name = nameOf(t, quote, kind);
      if (name === null) return null;
      columns.push(name);
      if (!isMark(tokens[i], ",")) break;
      i++;
    }
  }
  if (upper(tokens[i++]) !== "FROM") return null;
  const want = referenceParts(table);
  for (let p = 0; p < want.length; p++) {
    if (p > 0 && !isMark(tokens[i++], ".")) return null;
    const t = tokens[i++];
    if (!t || nameOf(t, quote, kind) !== want[p]) return null;
  }
  let end = tokens.length;
  if (isMark(tokens[end - 1], ";")) end--;
  if (i < end && !tailStarts.has(upper(tokens[i]))) return null;
  let depth = 0;
  for (; i < end; i++) {
    const t = tokens[i];
    if (isMark(t, "(")) depth++;
    else if (isMark(t, ")") && --depth < 0) return null;
    else if (isMark(t, ";")) return null;
    else if (depth === 0 && t.kind === "word" && foreignClauses.has(t.text.toUpperCase())) return null;
  }
  return depth === 0 ? columns : null;
}
