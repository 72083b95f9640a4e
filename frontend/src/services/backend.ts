// The back-end calls the frame and the home screen make. The settings and connections
// services come from the generated bindings; the sessions, browser and AI calls go by
// method number through the page runtime until their services are bound, typed after them.
import { call } from "../runtime/calls";
import { methodId } from "../runtime/method_id";
import * as Settings from "../gen/SettingsAPI";
import * as Connections from "../gen/ConnectionsAPI";
import { Connection, SessionInfo, SettingsView, type SecretInput, type SmartCommand } from "../gen/models";

export { Connection, SessionInfo, SettingsView };
export type { SecretInput, SmartCommand };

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

export const SettingsAPI = {
  Get: Settings.Get,
  // A partial update: the members left out get the model's empty defaults, which the
  // service's merge treats as no change.
  Update: (view: Partial<SettingsView>): Promise<void> => Settings.Update(SettingsView.createFrom(view)),
  GetSmartCommands: Settings.GetSmartCommands,
  AddSmartDir: Settings.AddSmartDir,
  RemoveSmartDir: Settings.RemoveSmartDir,
};

export const ConnectionsAPI = Connections;

const nothing = () => undefined;
const at = (service: string, method: string, args: unknown[]) => call(methodId(service, method), args);
const session = (r: unknown) => SessionInfo.createFrom(r);

export const SessionsAPI = {
  OpenLocal: (cols: number, rows: number): Promise<SessionInfo> => at("SessionsAPI", "OpenLocal", [cols, rows]).then(session),
  OpenSessionDirect: (spec: DirectConnectSpec, cols: number, rows: number): Promise<SessionInfo> =>
    at("SessionsAPI", "OpenSessionDirect", [spec, cols, rows]).then(session),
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
