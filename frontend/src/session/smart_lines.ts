// The lines a smart command types into a terminal. Pure functions.
//
// Folder paths are single-quoted (a leading "~/" stays outside the quotes so the shell
// still expands it), so no folder name can run as a command. The background process id is
// kept in the remote user's home folder, not in a world-writable one where another user
// could plant or redirect the file.

// One single-quoted shell word, each ' written as '\''.
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export function quoteDir(path: string): string {
  if (path === "~") return "~";
  if (path.startsWith("~/")) {
    const rest = path.slice(2);
    return rest === "" ? "~/" : `~/${shellQuote(rest)}`;
  }
  return shellQuote(path);
}

// Joins continuation lines and line breaks into one line.
export function normaliseCommand(command: string): string {
  return command
    .replace(/\\[ \t]*\r?\n[ \t]*/g, " ")
    .replace(/\\[ \t]{2,}/g, " ")
    .replace(/\r?\n[ \t]*/g, " ")
    .trim();
}

export function pidFile(commandId: string): string {
  return `~/.varnel-smart-${commandId.replace(/[^A-Za-z0-9_-]/g, "-")}.pid`;
}

export interface SmartCommandLike {
  id: string;
  command: string;
  background: boolean;
}

export function runLine(cmd: SmartCommandLike, dir: string): string {
  const command = normaliseCommand(cmd.command);
  const cd = `cd ${quoteDir(dir)} && `;
  if (cmd.background) return `${cd}{ ${command} & echo $! > ${pidFile(cmd.id)}; }\r`;
  return `${cd}${command}\r`;
}

export function stopLine(commandId: string): string {
  const file = pidFile(commandId);
  return `p=$(cat ${file} 2>/dev/null); [ -n "$p" ] && { kill -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null; }; rm -f ${file}\r`;
}
