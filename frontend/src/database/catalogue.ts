// The catalogue tree of an SQL session: its node records and how each dialect fills the top
// level and a node's children.
import type { DBCatalogNode } from "../gen/models";

export type NodeKind = "database" | "schema" | "table" | "loading";

export interface TreeNode {
  kind: NodeKind;
  label: string;
  database: string;
  // The schema of a table, or the schema a schema node stands for.
  parent: string;
  children: TreeNode[];
  loaded: boolean;
}

export const nodeKey = (n: TreeNode) => [n.kind, n.database, n.parent, n.label].join(":");

const node = (kind: NodeKind, label: string, database = "", parent = ""): TreeNode => ({ kind, label, database, parent, children: [], loaded: false });

export const loadingTree = (): TreeNode[] => [node("loading", "…")];

export interface CatalogueCalls {
  Databases(session: string): Promise<DBCatalogNode[]>;
  Schemas(session: string): Promise<DBCatalogNode[]>;
  Tables(session: string, parent: string): Promise<DBCatalogNode[]>;
}

// The top level: databases (MySQL, ClickHouse), schemas (PostgreSQL) or tables (SQLite).
export async function topNodes(api: CatalogueCalls, session: string, kind: string): Promise<TreeNode[]> {
  switch (kind) {
    case "mysql":
    case "clickhouse":
      return (await api.Databases(session)).map((d) => node("database", d.name, d.name));
    case "postgres":
      return (await api.Schemas(session)).map((s) => node("schema", s.name, "", s.name));
    case "sqlite":
      return (await api.Tables(session, "")).map((t) => node("table", t.name));
    default:
      return [];
  }
}

// A node's tables, listed under its schema, else its database.
export async function childNodes(api: CatalogueCalls, session: string, parent: TreeNode): Promise<TreeNode[]> {
  const list = await api.Tables(session, parent.parent || parent.database);
  return list.map((t) => node("table", t.name, parent.database, parent.parent));
}

// The tree with one node replaced (found by key), at any depth.
export function replaceNode(tree: TreeNode[], key: string, change: (n: TreeNode) => TreeNode): TreeNode[] {
  return tree.map((n) => (nodeKey(n) === key ? change(n) : n.children.length ? { ...n, children: replaceNode(n.children, key, change) } : n));
}
