// The back-end calls of every screen: the generated call functions of the service
// manifests, with the page-side shapes some of them take. Failed calls reject with the back
// end's error text (services/errors.ts names the ones screens react to). The manifests of
// services the host does not bind yet are in frontend/api; each moves to src/app/api when
// its service lands (the generator refuses a service declared twice).
import * as Settings from "../gen/SettingsAPI";
import * as Connections from "../gen/ConnectionsAPI";
import * as Sessions from "../gen/SessionsAPI";
import * as PortForward from "../gen/PortForwardAPI";
import * as Browser from "../gen/BrowserAPI";
import * as Ai from "../gen/AiAPI";
import * as Update from "../gen/UpdateAPI";
import * as Database from "../gen/DatabaseAPI";
import * as Sftp from "../gen/SftpAPI";
import * as Containers from "../gen/ContainersAPI";
import * as Plugins from "../gen/PluginsAPI";
import { Connection, DatabaseConnection, SecretInput as SecretModel, SessionInfo, SettingsView, type DirectConnectSpec, type SecretInput, type SmartCommand } from "../gen/models";

export { Connection, SessionInfo, SettingsView };
export type { DirectConnectSpec, SecretInput, SmartCommand };
export type { BrowserSettings, ImportSummary, SmartDir, TestResult, TunnelView, UpdateCheckResult } from "../gen/models";
export type { RemoteEntry, ContainerView, ImageView, NetworkView, ContainerDetail, HubImage, ExecInfo } from "../gen/models";

// A connection as the form sends it: the store's record, its times not yet given.
export type SavedConnection = Omit<Connection, "createdAt" | "updatedAt"> & { createdAt?: string; updatedAt?: string };

// The form's connection gets the record's defaults (its times) before it is sent.
const record = (c: SavedConnection) => Connection.createFrom(c);
const secret = (s: SecretInput) => SecretModel.createFrom(s);

export const SettingsAPI = {
  ...Settings,
  // A partial update: the members left out get the model's empty defaults, which the
  // service's merge treats as no change.
  Update: (view: Partial<SettingsView>): Promise<void> => Settings.Update(SettingsView.createFrom(view)),
};

export const ConnectionsAPI = {
  ...Connections,
  Save: (c: SavedConnection, s: SecretInput) => Connections.Save(record(c), secret(s)),
  Test: (c: SavedConnection, s: SecretInput) => Connections.Test(record(c), secret(s)),
};

export const SessionsAPI = Sessions;
export const PortForwardAPI = PortForward;
export const BrowserAPI = Browser;
export const AiAPI = Ai;
export const UpdateAPI = Update;
export const SftpAPI = Sftp;
export const ContainersAPI = Containers;
export const PluginsAPI = Plugins;

// A database connection as the settings editor sends it: the store's record, its times not
// yet given for a new one.
export type SavedDatabaseConnection = Omit<DatabaseConnection, "createdAt" | "updatedAt"> & { createdAt?: string; updatedAt?: string };
const dbRecord = (c: SavedDatabaseConnection) => DatabaseConnection.createFrom(c);

export const DatabaseAPI = {
  ...Database,
  Save: (c: SavedDatabaseConnection, password: string) => Database.Save(dbRecord(c), password),
  Test: (c: SavedDatabaseConnection, password: string) => Database.Test(dbRecord(c), password),
};

// Screens show a failed call's rejection as text: the back end's error as it stands.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
