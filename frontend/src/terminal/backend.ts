// The service calls of the terminal, connection and session-header screens: the frame's
// calls with the generated ones these screens add. Failed calls reject with the back end's
// error text.

import * as frame from "../services/backend";
import * as Connections from "../gen/ConnectionsAPI";
import * as PortForward from "../gen/PortForwardAPI";
import * as Sessions from "../gen/SessionsAPI";
import * as Settings from "../gen/SettingsAPI";
import { Connection as ConnectionModel, SecretInput as SecretModel } from "../gen/models";
import type { SavedConnection, SecretInput } from "../connections/form_model";

export { errorText, type Connection, type SessionInfo } from "../services/backend";
export type { ImportSummary, SmartCommand, SmartDir, TestResult, TunnelView } from "../gen/models";

// The form's connection gets the record's defaults (its times) before it is sent.
const record = (c: SavedConnection) => ConnectionModel.createFrom(c);
const secret = (s: SecretInput) => SecretModel.createFrom(s);

export const ConnectionsAPI = {
  ...frame.ConnectionsAPI,
  Save: (c: SavedConnection, s: SecretInput) => Connections.Save(record(c), secret(s)),
  Test: (c: SavedConnection, s: SecretInput) => Connections.Test(record(c), secret(s)),
  GetStoredPassword: Connections.GetStoredPassword,
  Dial: Connections.Dial,
  AcceptHostKey: Connections.AcceptHostKey,
  ExportToDialog: Connections.ExportToDialog,
  ImportFromDialog: Connections.ImportFromDialog,
};

export const SessionsAPI = {
  ...frame.SessionsAPI,
  LaunchLocal: Sessions.LaunchLocal,
  WriteInput: Sessions.WriteInput,
  Resize: Sessions.Resize,
  Reconnect: Sessions.Reconnect,
  SystemStats: Sessions.SystemStats,
};

export const PortForwardAPI = PortForward;

export const SettingsAPI = {
  ...frame.SettingsAPI,
  PickDirectory: Settings.PickDirectory,
};
