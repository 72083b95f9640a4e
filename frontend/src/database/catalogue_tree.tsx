// The catalogue tree of an SQL session: a click opens a node (loading its tables the first
// time) or selects a table; a double click on a table opens it.
import type { ReactNode } from "react";
import { useStore } from "zustand";
import { CaretIcon, DatabaseIcon, SchemaIcon, TableIcon } from "../ui/icons";
import { nodeKey, type TreeNode } from "./catalogue";
import type { SelectedTable } from "./sql_tabs";
import type { Workbench } from "./workbench_store";
import { Spinner } from "../ui/Spinner";

const icons: Record<Exclude<TreeNode["kind"], "loading">, ReactNode> = { database: <DatabaseIcon size={12} />, schema: <SchemaIcon />, table: <TableIcon /> };

const isSelected = (n: TreeNode, s: SelectedTable | null) =>
  !!s && n.kind === "table" && n.label === s.table && (n.parent !== "" ? n.parent === s.schema : n.database === s.database);

export function CatalogueTree({ bench }: { bench: Workbench }) {
  const tree = useStore(bench.store, (s) => s.tree);
  return (
    <ul className="db-tree" role="tree">
      {tree.map((n) => (
        <Node key={nodeKey(n)} bench={bench} node={n} depth={0} />
      ))}
    </ul>
  );
}

function Node({ bench, node, depth }: { bench: Workbench; node: TreeNode; depth: number }) {
  const key = nodeKey(node);
  const open = useStore(bench.store, (s) => !!s.expanded[key]);
  const selected = useStore(bench.store, (s) => isSelected(node, s.selected));
  if (node.kind === "loading")
    return (
      <li className="db-node loading busy-text">
        <Spinner size={10} />
        {node.label}
      </li>
    );
  const table = node.kind === "table";
  return (
    <li role="treeitem" aria-expanded={table ? undefined : open} aria-selected={table ? selected : undefined}>
      <div
        className={`db-node${selected ? " selected" : ""}`}
        style={{ paddingLeft: 6 + depth * 14 }}
        data-node={key}
        title={node.label}
        onClick={() => void bench.clickNode(node)}
        onDoubleClick={table ? () => void bench.openTable(node) : undefined}
      >
        <span className={`db-caret${open ? " open" : ""}`}>{!table && <CaretIcon />}</span>
        <span className="db-node-icon">{icons[node.kind]}</span>
        <span className="db-node-label">{node.label}</span>
      </div>
      {open && node.children.length > 0 && (
        <ul role="group">
          {node.children.map((c) => (
            <Node key={nodeKey(c)} bench={bench} node={c} depth={depth + 1} />
          ))}
        </ul>
      )}
    </li>
  );
}
