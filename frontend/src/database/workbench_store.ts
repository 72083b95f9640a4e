// The state of one database workbench and everything it does with its database session:
// choosing a connection, the catalogue tree, the SQL editor tabs, cell edits, the Redis
// browser, SQL pushed by the assistant and the view report. One store per workbench tab, on
// the page thread. A request counter rises with every table selection, table opening and
// statement run; an answer is used only while its number is still the newest.
import { createStore, type StoreApi } from "zustand/vanilla";
import type { DatabaseView, DBRedisValue, DBTableStructure } from "../gen/models";
import type * as DatabaseCalls from "../gen/DatabaseAPI";
import type { PendingCall } from "../runtime/calls";
import { confirmDialog } from "../stores/dialog_store";
import { translate } from "../i18n/translate";
import { childNodes, loadingTree, nodeKey, replaceNode, topNodes, type TreeNode } from "./catalogue";
import { cellUpdate, withCell } from "./cell_edit";
import { toCsv } from "./cell_text";
import { addToHistory } from "./history";
import { closeSqlTab, editableFor, holdsOwnText, isPristine, newSqlTab, type SelectedTable, type SqlTab } from "./sql_tabs";
import { openTableSql, selectTableSql } from "./table_ref";
import { reportDelayMs, viewReport } from "./view_report";

export type WorkbenchCalls = Pick<
  typeof DatabaseCalls,
  | "List"
  | "Open"
  | "Close"
  | "Databases"
  | "Schemas"
  | "Tables"
  | "DescribeTable"
  | "Query"
  | "QueryCancellable"
  | "UpdateCell"
  | "RedisDBs"
  | "RedisScan"
  | "RedisValue"
  | "RedisValueBytes"
  | "ReportView"
  | "SaveTextFile"
>;

// A listed Redis key: its text, and for a key that is not valid UTF-8 (whose text only
// shows its bytes escaped) the base64 form that names it to the service.
export interface RedisKey {
  text: string;
  bytes?: string;
}

const sameKey = (a: RedisKey | null, b: RedisKey | null) => a?.text === b?.text && a?.bytes === b?.bytes;

export interface WorkbenchState {
  connections: DatabaseView[];
  connectionId: string;
  sessionId: string;
  kind: string;
  connecting: boolean;
  error: string;
  tree: TreeNode[];
  expanded: Record<string, boolean>;
  selected: SelectedTable | null;
  structure: DBTableStructure | null;
  tabs: SqlTab[];
  activeTabId: string;
  redisDbs: number[];
  redisDb: number;
  keys: RedisKey[];
  cursor: number;
  redisKey: RedisKey | null;
  redisValue: DBRedisValue | null;
}

export interface Workbench {
  store: StoreApi<WorkbenchState>;
  loadConnections(): Promise<void>;
  choose(connectionId: string): Promise<void>;
  refreshTree(): Promise<void>;
  clickNode(node: TreeNode): Promise<void>;
  selectTable(node: TreeNode): Promise<void>;
  openTable(node: TreeNode): Promise<void>;
  setSql(tabId: string, sql: string): void;
  addTab(): void;
  closeTab(tabId: string): void;
  setActiveTab(tabId: string): void;
  // From the run button or the keyboard: the text goes to the history first.
  runTab(tabId: string): Promise<void>;
  // Stops the tab's running statement, on the server too.
  stopTab(tabId: string): void;
  editCell(tabId: string, row: number, column: number, text: string): Promise<void>;
  exportCsv(tabId: string): Promise<void>;
  pushSql(sql: string, run: boolean): void;
  chooseRedisDb(db: number): Promise<void>;
  scanMore(): Promise<void>;
  chooseKey(key: RedisKey): Promise<void>;
  // Closes the session and stops the view report; the workbench is gone.
  dispose(): void;
}

const text = (err: unknown) => (err instanceof Error ? err.message : String(err));

// What a newly opened session shows: no tree, no table, one new editor tab, Redis number 0.
function freshView() {
  const tab = newSqlTab();
  return {
    tree: [],
    expanded: {},
    selected: null,
    structure: null,
    tabs: [tab],
    activeTabId: tab.id,
    redisDbs: [],
    redisDb: 0,
    keys: [],
    cursor: 0,
    redisKey: null,
    redisValue: null,
  } satisfies Partial<WorkbenchState>;
}

// Asks the user a yes-or-no question; the shared confirmation dialog unless a test gives its own.
export type Ask = (message: string) => Promise<boolean>;

export function createWorkbench(api: WorkbenchCalls, onSession: (sessionId: string) => void, ask: Ask = confirmDialog): Workbench {
  const store = createStore<WorkbenchState>()(() => ({
    connections: [],
    connectionId: "",
    sessionId: "",
    kind: "",
    connecting: false,
    error: "",
    ...freshView(),
  }));
  const get = store.getState;
  const set = store.setState;
  let request = 0;
  let moreInFlight = false;
  // The newest run of each tab, so an older run's end leaves a newer one's running mark.
  const runs = new Map<string, number>();
  // The call of each tab's running statement, for its stop button.
  const pending = new Map<string, PendingCall<unknown>>();
  const stopped = new Set<PendingCall<unknown>>();

  const patchTab = (id: string, change: Partial<SqlTab> | ((t: SqlTab) => Partial<SqlTab>)) =>
    set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...(typeof change === "function" ? change(t) : change) } : t)) }));
  const tabOf = (id: string) => get().tabs.find((t) => t.id === id);

  const setSession = (id: string) => {
    const old = get().sessionId;
    if (old !== "" && old !== id) void api.Close(old).catch(() => undefined);
    set({ sessionId: id });
    onSession(id);
  };

  async function loadConnections() {
    try {
      set({ connections: await api.List() });
    } catch (err) {
      set({ error: text(err) });
    }
  }

  async function buildTree() {
    const { sessionId, kind } = get();
    set({ tree: loadingTree() });
    try {
      const tree = await topNodes(api, sessionId, kind);
      if (get().sessionId === sessionId) set({ tree });
    } catch (err) {
      if (get().sessionId === sessionId) set({ tree: [], error: text(err) });
    }
  }

  async function scan(cursor: number) {
    const { sessionId, redisDb } = get();
    try {
      const step = await api.RedisScan(sessionId, redisDb, cursor);
      if (get().sessionId !== sessionId || get().redisDb !== redisDb) return;
      const listed = step.keys.map((text, i) => (step.keyBytes?.[i] ? { text, bytes: step.keyBytes[i] } : { text }));
      // A scan may return a key more than once; the list keeps its first place.
      set((s) => {
        const keys = cursor === 0 ? [] : [...s.keys];
        for (const k of listed) if (!keys.some((old) => sameKey(old, k))) keys.push(k);
        return { keys, cursor: step.cursor };
      });
    } catch (err) {
      set({ error: text(err) });
    }
  }

  async function choose(connectionId: string) {
    if (!get().connections.some((c) => c.id === connectionId)) return;
    set({ connecting: true, error: "" });
    if (get().sessionId !== "") setSession("");
    try {
      const session = await api.Open(connectionId);
      setSession(session.id);
      set({ kind: session.kind, connectionId, ...freshView() });
      if (session.kind === "redis") {
        const dbs = await api.RedisDBs(session.id);
        set({ redisDbs: dbs ?? [] });
        await scan(0);
      } else {
        await buildTree();
      }
    } catch (err) {
      set({ error: text(err) });
    } finally {
      set({ connecting: false });
    }
  }

  async function clickNode(node: TreeNode) {
    if (node.kind === "table") return selectTable(node);
    if (node.kind === "loading") return;
    const key = nodeKey(node);
    const open = !!get().expanded[key];
    if (!open && !node.loaded) {
      const sessionId = get().sessionId;
      try {
        const children = await childNodes(api, sessionId, node);
        if (get().sessionId !== sessionId) return;
        set((s) => ({ tree: replaceNode(s.tree, key, (n) => ({ ...n, children, loaded: true })), expanded: { ...s.expanded, [key]: true } }));
      } catch {
        // The node stays closed; a later click tries again.
      }
      return;
    }
    set((s) => ({ expanded: { ...s.expanded, [key]: !open } }));
  }

  const tableOf = (node: TreeNode): SelectedTable => ({ database: node.database, schema: node.parent, table: node.label });

  // Selecting: the table becomes the selection and its query the text of the active tab, or of
  // a new tab when the active one holds the user's own text (never lost); returns the request
  // number, the table and the tab.
  function select(node: TreeNode) {
    const table = tableOf(node);
    const n = ++request;
    const sql = selectTableSql(table);
    const active = tabOf(get().activeTabId);
    set({ selected: table, structure: null });
    if (!active || holdsOwnText(active) || active.running) {
      const tab = newSqlTab(sql);
      set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
      return { n, table, tabId: tab.id };
    }
    patchTab(active.id, { sql, placed: sql, result: null, queryError: "", editable: null });
    return { n, table, tabId: active.id };
  }

  async function selectTable(node: TreeNode) {
    const { n, table } = select(node);
    try {
      const structure = await api.DescribeTable(get().sessionId, table.database, table.schema, table.table);
      if (n === request) set({ structure });
    } catch {
      // No structure shown.
    }
  }

  async function openTable(node: TreeNode) {
    const { n, table, tabId } = select(node);
    const sessionId = get().sessionId;
    runs.set(tabId, n);
    patchTab(tabId, { running: true });
    const [query, described] = await Promise.allSettled([
      api.Query(sessionId, openTableSql(table)),
      api.DescribeTable(sessionId, table.database, table.schema, table.table),
    ]);
    if (n === request) {
      const structure = described.status === "fulfilled" ? described.value : null;
      if (structure) set({ structure });
      if (query.status === "fulfilled") patchTab(tabId, { result: query.value, editable: editableFor(openTableSql(table), get().kind, query.value, table, structure) });
      else patchTab(tabId, { queryError: text(query.reason) });
    }
    if (runs.get(tabId) === n) patchTab(tabId, { running: false });
  }

  async function run(tabId: string) {
    const tab = tabOf(tabId);
    const { sessionId, kind } = get();
    if (!tab || kind === "redis" || sessionId === "") return;
    const n = ++request;
    runs.set(tabId, n);
    patchTab(tabId, { running: true, queryError: "", result: null, editable: null });
    const call = api.QueryCancellable(sessionId, tab.sql);
    pending.set(tabId, call);
    try {
      const result = await call.promise;
      if (n === request) patchTab(tabId, { result, editable: editableFor(tab.sql, get().kind, result, get().selected, get().structure) });
    } catch (err) {
      if (n === request) patchTab(tabId, { queryError: stopped.has(call) ? translate("db.stopped") : text(err) });
    } finally {
      stopped.delete(call);
      if (pending.get(tabId) === call) pending.delete(tabId);
      if (runs.get(tabId) === n) patchTab(tabId, { running: false });
    }
  }

  function stopTab(tabId: string) {
    const call = pending.get(tabId);
    if (!call) return;
    stopped.add(call);
    call.cancel();
  }

  async function runTab(tabId: string) {
    const tab = tabOf(tabId);
    if (!tab) return;
    addToHistory(tab.sql);
    await run(tabId);
  }

  async function editCell(tabId: string, row: number, column: number, value: string) {
    const tab = tabOf(tabId);
    if (!tab?.result || !tab.editable) return;
    const update = cellUpdate(tab.result, tab.editable, row, column, value);
    if (update.kind === "none") return;
    if (update.kind === "noKey") return patchTab(tabId, { queryError: translate("db.editNoKey") });
    try {
      await api.UpdateCell(get().sessionId, update.table, update.key, update.value);
      patchTab(tabId, (t) => ({ result: t.result && withCell(t.result, row, column, update.value.value, translate("db.editSaved")), queryError: "" }));
    } catch (err) {
      patchTab(tabId, { queryError: text(err) });
    }
  }

  // A truncated result holds only its first rows: the user is told so before anything is
  // written, and a save that fails is shown.
  async function exportCsv(tabId: string) {
    const result = tabOf(tabId)?.result;
    if (!result) return;
    const rows = result.rows ?? [];
    if (result.truncated && !(await ask(translate("db.exportTruncated", { shown: rows.length, total: result.rowsReturned ?? rows.length })))) return;
    const csv = toCsv((result.columns ?? []).map((c) => c.name), rows);
    try {
      await api.SaveTextFile(translate("db.exportCsv"), "result.csv", csv);
    } catch (err) {
      patchTab(tabId, { queryError: translate("db.exportFailed", { error: text(err) }) });
    }
  }

  function pushSql(sql: string, runIt: boolean) {
    const { tabs } = get();
    let tabId: string;
    if (tabs.length === 1 && isPristine(tabs[0])) {
      tabId = tabs[0].id;
      patchTab(tabId, { sql });
      set({ activeTabId: tabId });
    } else {
      const tab = newSqlTab(sql);
      tabId = tab.id;
      set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
    }
    if (runIt) void run(tabId);
  }

  async function chooseRedisDb(db: number) {
    set({ redisDb: db, redisKey: null, redisValue: null, keys: [], cursor: 0 });
    await scan(0);
  }

  async function chooseKey(key: RedisKey) {
    const { sessionId, redisDb } = get();
    set({ redisKey: key, redisValue: null });
    try {
      const value = key.bytes ? await api.RedisValueBytes(sessionId, redisDb, key.bytes) : await api.RedisValue(sessionId, redisDb, key.text);
      if (get().redisKey === key && get().redisDb === redisDb) set({ redisValue: value });
    } catch {
      // No value shown.
    }
  }

  // The view report: 400 ms after the last change of what the report holds.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const shown = (s: WorkbenchState) => {
    const tab = s.tabs.find((t) => t.id === s.activeTabId);
    return [s.sessionId, tab?.sql, s.selected, tab?.result, tab?.queryError, s.redisDb, s.redisKey, s.redisValue];
  };
  const unsubscribe = store.subscribe((s, old) => {
    const now = shown(s);
    const before = shown(old);
    if (now.every((v, i) => v === before[i])) return;
    clearTimeout(timer);
    if (s.sessionId === "") return;
    timer = setTimeout(() => {
      const cur = get();
      if (cur.sessionId === "") return;
      const tab = cur.tabs.find((t) => t.id === cur.activeTabId);
      const report = viewReport({
        sql: tab?.sql ?? "",
        selectedTable: cur.selected,
        result: tab?.result ?? null,
        error: tab?.queryError ?? "",
        redisDb: cur.redisDb,
        redisKey: cur.redisKey?.text ?? "",
        redisValue: cur.redisValue,
      });
      void api.ReportView(cur.sessionId, report).catch(() => undefined);
    }, reportDelayMs);
  });

  return {
    store,
    loadConnections,
    choose,
    refreshTree: buildTree,
    clickNode,
    selectTable,
    openTable,
    setSql: (tabId, sql) => patchTab(tabId, { sql }),
    addTab() {
      const tab = newSqlTab();
      set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
    },
    closeTab(tabId) {
      set((s) => {
        const next = closeSqlTab(s.tabs, s.activeTabId, tabId);
        return { tabs: next.tabs, activeTabId: next.activeId };
      });
    },
    setActiveTab: (tabId) => set({ activeTabId: tabId }),
    runTab,
    stopTab,
    editCell,
    exportCsv,
    pushSql,
    chooseRedisDb,
    // A second press while a step is on its way would list the same keys twice.
    async scanMore() {
      if (moreInFlight) return;
      moreInFlight = true;
      try {
        await scan(get().cursor);
      } finally {
        moreInFlight = false;
      }
    },
    chooseKey,
    dispose() {
      unsubscribe();
      for (const call of pending.values()) call.cancel();
      clearTimeout(timer);
      const id = get().sessionId;
      if (id !== "") void api.Close(id).catch(() => undefined);
    },
  };
}
