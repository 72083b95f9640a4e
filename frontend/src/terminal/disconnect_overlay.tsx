// The layer over a disconnected terminal with its reconnect (or restart) button. Its busy
// flag and last error belong to the view, since the layer is gone while an attempt runs.

import { RefreshIcon } from "../ui/icons";
import { useTranslate } from "../i18n/use_translate";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";

export interface DisconnectOverlayProps {
  local: boolean;
  busy: boolean;
  error: string;
  onReconnect(): void;
}

export function DisconnectOverlay({ local, busy, error, onReconnect }: DisconnectOverlayProps) {
  const t = useTranslate();
  return (
    <div className="disconnect-overlay">
      <div className="disconnect-card">
        <div className="disconnect-title">{t(local ? "term.exited" : "term.lost")}</div>
        <div className="disconnect-sub">{t(local ? "term.pausedLocal" : "term.paused")}</div>
        {error !== "" && <ErrorText className="disconnect-error" text={error} />}
        <button className="primary" disabled={busy} onClick={onReconnect}>
          {busy ? <Spinner /> : <RefreshIcon />}{t(busy ? "term.restarting" : local ? "term.restart" : "term.reconnect")}
        </button>
      </div>
    </div>
  );
}
