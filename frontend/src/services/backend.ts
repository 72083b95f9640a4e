// The back-end calls the frame and the home screen make, typed after the bound services.
// Until the generated call functions of these services exist, each call goes by its
// method number through the page runtime; callers see the same promises either way.
import { call } from "../runtime/calls";
import { methodId } from "../runtime/method_id";

export interface SettingsView {
  activeProvider: string;
  providers: unknown[];
  theme: string;
  language: string;
  hostKeyPolicy: string;
  customAccent: string;
  customMode: string;
  aiDefaultMode?: string;
  terminalFontSize?: number;
  terminalScrollback?: number;
}

export interface SmartCommand {
  id: string;
  [member: string]: unknown;
}

export interface Connection {
  id: string;
  name: string;
  host: string;
  port: number;
  user: string;
  authMode: string;
  group?: string;
  tags?: string[];
  forwardAgent?: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface SecretInput {
  password?: string;
  privateKey?: string;
  passphrase?: string;
}

export interface SessionInfo {
  id: string;
  host: string;
  user: string;
  title: string;
  kind: string;
  cols: number;
  rows: number;
}

export interface DirectConnectSpec {
  host: string;
  port: number;
  user: string;
  authMode: string;
  password?: string;
  privateKey?: string;
  passphrase?: string;
  forwardAgent?: boolean;
}

const settingsTexts = ["activeProvider", "theme", "language", "hostKeyPolicy", "customAccent", "customMode"] as const;

// The model rule: members always written get their defaults, optional ones stay absent.
export function settingsViewFrom(source: Partial<SettingsView> | null | undefined): SettingsView {
  const s: Record<string, unknown> = { ...(source ?? {}) };
  for (const k of settingsTexts) if (!(k in s)) s[k] = "";
  s.providers = s.providers == null ? [] : s.providers;
  return s as unknown as SettingsView;
}

export function connectionFrom(source: Partial<Connection>): Connection {
  return {
    id: "",
    name: "",
    host: "",
    port: 0,
    user: "",
    authMode: "",
    createdAt: "0001-01-01T00:00:00.000Z",
    updatedAt: "0001-01-01T00:00:00.000Z",
    ...source,
  };
}

function sessionInfoFrom(source: Partial<SessionInfo>): SessionInfo {
  return { id: "", host: "", user: "", title: "", kind: "", cols: 0, rows: 0, ...source };
}

const list = <T>(v: unknown, f: (x: any) => T): T[] => (v == null ? [] : (v as any[]).map(f));
const nothing = () => undefined;
const at = (service: string, method: string, args: unknown[]) => call(methodId(service, method), args);

export const SettingsAPI = {
  Get: (): Promise<SettingsView> => at("SettingsAPI", "Get", []).then(settingsViewFrom),
  // A partial update: only the members present change; the service merges.
  Update: (view: Partial<SettingsView>): Promise<void> => at("SettingsAPI", "Update", [settingsViewFrom(view)]).then(nothing),
  GetSmartCommands: (): Promise<SmartCommand[]> => at("SettingsAPI", "GetSmartCommands", []).then((r) => list(r, (x) => x)),
  AddSmartDir: (commandId: string, path: string, kind: string): Promise<void> =>
    at("SettingsAPI", "AddSmartDir", [commandId, path, kind]).then(nothing),
  RemoveSmartDir: (commandId: string, path: string): Promise<void> => at("SettingsAPI", "RemoveSmartDir", [commandId, path]).then(nothing),
};

export const ConnectionsAPI = {
  List: (): Promise<Connection[]> => at("ConnectionsAPI", "List", []).then((r) => list(r, connectionFrom)),
  Get: (id: string): Promise<Connection> => at("ConnectionsAPI", "Get", [id]).then(connectionFrom),
  Delete: (id: string): Promise<void> => at("ConnectionsAPI", "Delete", [id]).then(nothing),
  OpenSession: (id: string, cols: number, rows: number): Promise<SessionInfo> =>
    at("ConnectionsAPI", "OpenSession", [id, cols, rows]).then(sessionInfoFrom),
  OpenSessionWithSecret: (id: string, secret: SecretInput, cols: number, rows: number): Promise<SessionInfo> =>
    at("ConnectionsAPI", "OpenSessionWithSecret", [id, secret, cols, rows]).then(sessionInfoFrom),
};

export const SessionsAPI = {
  OpenLocal: (cols: number, rows: number): Promise<SessionInfo> => at("SessionsAPI", "OpenLocal", [cols, rows]).then(sessionInfoFrom),
  OpenSessionDirect: (spec: DirectConnectSpec, cols: number, rows: number): Promise<SessionInfo> =>
    at("SessionsAPI", "OpenSessionDirect", [spec, cols, rows]).then(sessionInfoFrom),
  Disconnect: (id: string): Promise<void> => at("SessionsAPI", "Disconnect", [id]).then(nothing),
  SetWindowTitle: (title: string): Promise<void> => at("SessionsAPI", "SetWindowTitle", [title]).then(nothing),
};

export const BrowserAPI = {
  CloseTab: (id: string): Promise<void> => at("BrowserAPI", "CloseTab", [id]).then(nothing),
  Hide: (id: string): Promise<void> => at("BrowserAPI", "Hide", [id]).then(nothing),
};

export const AiAPI = {
  DropConversation: (id: string): Promise<void> => at("AiAPI", "DropConversation", [id]).then(nothing),
};

// Screens show a failed call's rejection as text: the back end's error as it stands.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
