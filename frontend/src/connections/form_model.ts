// The connection form's state and what it sends. Pure functions.

import type { SavedConnection, SecretInput } from "../services/backend";

export type AuthMode = "password" | "key" | "agent";

export type { SavedConnection, SecretInput };

export interface FormFields {
  name: string;
  group: string;
  tags: string;
  host: string;
  port: number;
  user: string;
  authMode: AuthMode;
  password: string;
  privateKey: string;
  passphrase: string;
  forwardAgent: boolean;
}

function authModeOf(mode: string): AuthMode {
  return mode === "key" || mode === "agent" ? mode : "password";
}

export function initialFields(editing: SavedConnection | null): FormFields {
  if (!editing) {
    return { name: "", group: "", tags: "", host: "localhost", port: 22, user: "", authMode: "password", password: "", privateKey: "", passphrase: "", forwardAgent: false };
  }
  return {
    name: editing.name,
    group: editing.group ?? "",
    tags: (editing.tags ?? []).join(", "),
    host: editing.host,
    port: editing.port,
    user: editing.user,
    authMode: authModeOf(editing.authMode),
    password: "",
    privateKey: "",
    passphrase: "",
    forwardAgent: !!editing.forwardAgent,
  };
}

// The number field's text as a port: empty or not a number gives 22, others are kept in range.
export function portFromText(text: string): number {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return 22;
  return Math.min(65535, Math.max(1, n));
}

export function splitTags(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

// Host and user are required before anything is sent.
export function canSubmit(f: FormFields): boolean {
  return f.host.trim() !== "" && f.user.trim() !== "";
}

export function connectionToSend(f: FormFields, editing: SavedConnection | null): SavedConnection {
  const c: SavedConnection = {
    id: editing?.id ?? "",
    name: f.name,
    host: f.host,
    port: f.port,
    user: f.user,
    authMode: f.authMode,
    group: f.group.trim(),
    tags: splitTags(f.tags),
    forwardAgent: f.forwardAgent,
  };
  // The stored creation time travels back unchanged.
  if (editing?.createdAt) c.createdAt = editing.createdAt;
  return c;
}

// All three fields as typed, whatever the mode shows; all empty keeps the stored secret.
export function secretToSend(f: FormFields): SecretInput {
  return { password: f.password, privateKey: f.privateKey, passphrase: f.passphrase };
}

// Each non-empty trimmed group once, in first-seen order.
export function groupSuggestions(connections: readonly SavedConnection[]): string[] {
  const seen = new Set<string>();
  for (const c of connections) {
    const g = (c.group ?? "").trim();
    if (g !== "") seen.add(g);
  }
  return [...seen];
}

export function tabTitleOf(c: { name: string; host: string }): string {
  return c.name !== "" ? c.name : c.host;
}
