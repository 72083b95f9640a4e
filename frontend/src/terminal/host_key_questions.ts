// The changed-host-key question through the shared confirmation. The focus starts on
// Cancel: trusting a changed key takes a deliberate click or Tab, never a stray Enter.

import { translate } from "../i18n/translate";
import { confirmDialog } from "../stores/dialog_store";
import { ConnectionsAPI } from "../services/backend";
import type { FlowDeps } from "./flows";
import type { HostKeyMismatch } from "../services/errors";

export const hostKeyQuestions: Omit<FlowDeps, "setStatus"> = {
  confirmHostKey: (m: HostKeyMismatch) => confirmDialog(translate("conn.hostKeyMismatch", { ...m }), { strict: true, cancelFirst: true }),
  acceptHostKey: (host, fingerprint) => ConnectionsAPI.AcceptHostKey(host, fingerprint),
};
