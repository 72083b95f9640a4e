// What a tool call will do, told from its arguments: a command tool's command or statement as
// code, the model's own short description of it, and every other argument as a labelled field.
// Pure; the card takes its labels from the text tables by the keys given here.

// Tools whose whole job is one command line or statement, and the argument that holds it.
const commandArgs: Readonly<Record<string, { arg: string; lang: string }>> = {
  bash_ssh: { arg: "command", lang: "sh" },
  bash_local: { arg: "command", lang: "sh" },
  bash: { arg: "command", lang: "sh" },
  db_query: { arg: "sql", lang: "sql" },
  set_sql: { arg: "sql", lang: "sql" },
  redis_command: { arg: "command", lang: "redis" },
};

// A model can send anything: long values are cut so one card never grows past a screen of text.
export const fieldLimit = 2000;

export type FieldValue = { kind: "text"; text: string } | { kind: "flag"; on: boolean };

export interface ToolPlan {
  code?: { text: string; lang: string };
  description?: string;
  fields: Array<{ key: string; value: FieldValue }>;
}

const cut = (s: string) => (s.length > fieldLimit ? `${s.slice(0, fieldLimit)}…` : s);

function valueOf(v: unknown): FieldValue {
  if (typeof v === "boolean") return { kind: "flag", on: v };
  if (typeof v === "string") return { kind: "text", text: cut(v) };
  if (typeof v === "number") return { kind: "text", text: String(v) };
  return { kind: "text", text: cut(JSON.stringify(v) ?? "") };
}

// Arguments come as an object, or as its JSON text when the record carries them raw.
function argumentsOf(input: unknown): Record<string, unknown> | string {
  if (typeof input === "string") {
    try {
      const parsed: unknown = JSON.parse(input);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) return parsed as Record<string, unknown>;
    } catch {
      // not JSON: shown as it is
    }
    return input;
  }
  if (input !== null && typeof input === "object" && !Array.isArray(input)) return input as Record<string, unknown>;
  return input === undefined || input === null ? {} : JSON.stringify(input);
}

export function toolPlan(name: string, input: unknown): ToolPlan {
  const args = argumentsOf(input);
  if (typeof args === "string") return { fields: args === "" ? [] : [{ key: "", value: { kind: "text", text: cut(args) } }] };
  const command = Object.prototype.hasOwnProperty.call(commandArgs, name) ? commandArgs[name] : undefined;
  const plan: ToolPlan = { fields: [] };
  for (const [key, v] of Object.entries(args)) {
    if (command && key === command.arg && typeof v === "string") plan.code = { text: v, lang: command.lang };
    else if (key === "description" && typeof v === "string" && v.trim() !== "") plan.description = cut(v.trim());
    else if (v !== undefined && v !== null) plan.fields.push({ key, value: valueOf(v) });
  }
  return plan;
}
