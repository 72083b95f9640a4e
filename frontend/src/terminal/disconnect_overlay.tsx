// The layer over a disconnected terminal with its reconnect (or restart) button. Its busy
// flag and last error belong to the view, since the layer is gone while an attempt runs.

import { RefreshIcon } from "../ui/icons";
import { useTranslate } from "../i18n/use_translate";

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
        {error !== "" && <div className="disconnect-error">{error}</div>}
        <button className="primary" disabled={busy} onClick={onReconnect}>
          <RefreshIcon /> {t(busy ? "term.restarting" : local ? "term.restart" : "term.reconnect")}
        </button>
      </div>
    </div>
  );
}
