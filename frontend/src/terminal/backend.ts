// The service calls of the terminal, connection and session-header screens beside the ones
// the frame already makes, by the bound operations' names. Failed calls reject with the
// back end's error text.

import { call } from "../runtime/calls";
import { methodId } from "../runtime/method_id";
import * as frame from "../services/backend";
import type { SavedConnection, SecretInput } from "../connections/form_model";
import type { HostStats } from "../session/stats_format";

export { errorText, type Connection, type SessionInfo } from "../services/backend";

const op =
  <R>(service: string, method: string) =>
  (...args: unknown[]): Promise<R> =>
    call<R>(methodId(service, method), args);

// A null list from the back end is an empty one.
const list =
  <R>(service: string, method: string) =>
  (...args: unknown[]): Promise<R[]> =>
    call<R[] | null>(methodId(service, method), args).then((r) => r ?? []);

export interface TestResult {
  ok: boolean;
  message: string;
  fingerprint?: string;
}

export interface ImportSummary {
  imported: number;
  updated: number;
  skipped: number;
}

export interface TunnelView {
  id: string;
  sessionId: string;
  kind: string;
  listen: string;
  remote?: string;
}

export interface SmartDir {
  path: string;
  kind: string;
}

export interface SmartCommand {
  id: string;
  name: string;
  command: string;
  dirs?: SmartDir[] | null;
  builtin?: boolean;
  background?: boolean;
}

export const ConnectionsAPI = {
  ...frame.ConnectionsAPI,
  Save: op<frame.Connection>("ConnectionsAPI", "Save") as (c: SavedConnection, s: SecretInput) => Promise<frame.Connection>,
  GetStoredPassword: op<string>("ConnectionsAPI", "GetStoredPassword") as (id: string) => Promise<string>,
  Test: op<TestResult>("ConnectionsAPI", "Test") as (c: SavedConnection, s: SecretInput) => Promise<TestResult>,
  Dial: op<void>("ConnectionsAPI", "Dial") as (sessionId: string) => Promise<void>,
  AcceptHostKey: op<void>("ConnectionsAPI", "AcceptHostKey") as (host: string, fingerprint: string) => Promise<void>,
  ExportToDialog: op<string>("ConnectionsAPI", "ExportToDialog") as (includeSecrets: boolean) => Promise<string>,
  ImportFromDialog: op<ImportSummary>("ConnectionsAPI", "ImportFromDialog") as () => Promise<ImportSummary>,
};

export const SessionsAPI = {
  ...frame.SessionsAPI,
  LaunchLocal: op<void>("SessionsAPI", "LaunchLocal") as (id: string) => Promise<void>,
  WriteInput: op<void>("SessionsAPI", "WriteInput") as (id: string, text: string) => Promise<void>,
  Resize: op<void>("SessionsAPI", "Resize") as (id: string, cols: number, rows: number) => Promise<void>,
  Reconnect: op<frame.SessionInfo>("SessionsAPI", "Reconnect") as (id: string) => Promise<frame.SessionInfo>,
  SystemStats: op<HostStats>("SessionsAPI", "SystemStats") as (id: string) => Promise<HostStats>,
};

export const PortForwardAPI = {
  ListTunnels: list<TunnelView>("PortForwardAPI", "ListTunnels") as (sessionId: string) => Promise<TunnelView[]>,
  AddLocalForward: op<TunnelView>("PortForwardAPI", "AddLocalForward") as (id: string, listen: string, remote: string) => Promise<TunnelView>,
  AddSOCKS: op<TunnelView>("PortForwardAPI", "AddSOCKS") as (id: string, listen: string) => Promise<TunnelView>,
  AddRemoteForward: op<TunnelView>("PortForwardAPI", "AddRemoteForward") as (id: string, listen: string, local: string) => Promise<TunnelView>,
  RemoveTunnel: op<void>("PortForwardAPI", "RemoveTunnel") as (tunnelId: string) => Promise<void>,
};

export const SettingsAPI = {
  ...frame.SettingsAPI,
  PickDirectory: op<string>("SettingsAPI", "PickDirectory") as (title: string) => Promise<string>,
};
