// The built-in text tables. Each area keeps its own table; the language table is their merge
// in a fixed order, later areas winning on a repeated key. Both languages hold the same keys.
// The frame's tables are here; the other areas keep theirs beside their screens and add them
// at start (src/texts.ts), before any screen draws.

export type TextTable = Readonly<Record<string, string>>;

const zhAreas: TextTable[] = [
  {
    "tab.close": "关闭",
    "tab.new": "新建标签",
    "tab.overflow": "更多标签",
    "tab.minimize": "最小化",
    "tab.maximize": "最大化",
    "tab.restore": "还原",
    "tab.closeWindow": "关闭窗口",
    "tab.settings": "设置",
    "tab.connections": "连接",
    "tab.localTitle": "本地终端",
    "tab.database": "数据库",
    "tab.browser": "浏览器",
    "tab.browserNew": "新建浏览器标签",
    "tab.updateAvailable": "有新版本 {v} 可用",
  },
  {
    "home.sub": "SSH 终端与智能助手",
    "home.quickPh": "user@host:port",
    "home.quickPw": "密码",
    "home.quickGo": "连接",
    "home.quickInvalid": "无效的目标，请输入 user@host:port",
    "home.newLocal": "本地终端",
    "home.newConnection": "新建连接",
    "home.recent": "最近连接",
    "home.tip": "提示：Ctrl+T 新建本地终端，Ctrl+1…9 切换标签",
  },
  {
    "form.password": "密码",
    "form.agent": "SSH 代理",
    "form.connecting": "连接中…",
    "form.ok": "确定",
    "form.cancel": "取消",
  },
  {
    "prompt.title": "输入 {addr} 的密码",
    "prompt.placeholder": "密码",
    copy: "复制",
  },
  {
    "ctx.copy": "复制",
    "ctx.paste": "粘贴",
    "conn.deleteConfirm": "确定删除连接“{name}”？",
    "settings.title": "设置",
  },
];

const enAreas: TextTable[] = [
  {
    "tab.close": "Close",
    "tab.new": "New tab",
    "tab.overflow": "More tabs",
    "tab.minimize": "Minimize",
    "tab.maximize": "Maximize",
    "tab.restore": "Restore",
    "tab.closeWindow": "Close window",
    "tab.settings": "Settings",
    "tab.connections": "Connections",
    "tab.localTitle": "Local terminal",
    "tab.database": "Database",
    "tab.browser": "Browser",
    "tab.browserNew": "New browser tab",
    "tab.updateAvailable": "Version {v} is available",
  },
  {
    "home.sub": "SSH terminal with an AI assistant",
    "home.quickPh": "user@host:port",
    "home.quickPw": "Password",
    "home.quickGo": "Connect",
    "home.quickInvalid": "Invalid target, expected user@host:port",
    "home.newLocal": "Local terminal",
    "home.newConnection": "New connection",
    "home.recent": "Recent connections",
    "home.tip": "Tip: Ctrl+T opens a local terminal, Ctrl+1…9 switches tabs",
  },
  {
    "form.password": "Password",
    "form.agent": "SSH agent",
    "form.connecting": "Connecting…",
    "form.ok": "OK",
    "form.cancel": "Cancel",
  },
  {
    "prompt.title": "Password for {addr}",
    "prompt.placeholder": "Password",
    copy: "Copy",
  },
  {
    "ctx.copy": "Copy",
    "ctx.paste": "Paste",
    "conn.deleteConfirm": "Delete the connection \u201c{name}\u201d?",
    "settings.title": "Settings",
  },
];

const zhTable: Record<string, string> = Object.assign({}, ...zhAreas);
const enTable: Record<string, string> = Object.assign({}, ...enAreas);

export const zh: TextTable = zhTable;
export const en: TextTable = enTable;

// Adds one area's tables after those added before it.
export function addTexts(zhArea: TextTable, enArea: TextTable): void {
  Object.assign(zhTable, zhArea);
  Object.assign(enTable, enArea);
}
