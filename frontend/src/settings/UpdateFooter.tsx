// The version and update footer of the settings navigation: the running version, a check,
// the download with its progress, and the restart into the installed version.
import { useTranslate } from "../i18n/use_translate";
import { DownloadIcon, RefreshIcon } from "../ui/icons";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { progressPercent, updateAvailable, updateStore, upToDate, useUpdate } from "../stores/update_store";

export function UpdateFooter() {
  const t = useTranslate();
  const s = useUpdate((x) => x);
  const available = updateAvailable(s);
  const pct = progressPercent(s.progress);
  const dev = s.current === "dev";

  let icon;
  if (s.readyVersion !== null) {
    icon = (
      <button type="button" className="update-icon" data-update="restart" title={t("settings.update.restart")} onClick={() => void updateStore.getState().restart()}>
        <RefreshIcon />
      </button>
    );
  } else if (s.downloading) {
    icon = (
      <span className="update-icon" data-update="downloading" title={t("settings.update.downloadingNoPct")}>
        <Spinner size={14} />
      </span>
    );
  } else if (available) {
    icon = (
      <button type="button" className="update-icon" data-update="download" title={t("settings.update.download", { v: s.latest ?? "" })} onClick={() => void updateStore.getState().apply()}>
        <DownloadIcon />
      </button>
    );
  } else {
    icon = (
      <button
        type="button"
        className="update-icon"
        data-update="check"
        title={dev ? t("settings.update.devHint") : t("settings.update.check")}
        disabled={s.checking || dev}
        onClick={() => void updateStore.getState().check(false)}
      >
        {s.checking ? <Spinner size={14} /> : <RefreshIcon />}
      </button>
    );
  }

  let status = "";
  if (s.readyVersion !== null) status = t("settings.update.ready", { v: s.readyVersion || s.latest || "" });
  else if (!available && !s.checking && upToDate(s)) status = t("settings.update.upToDate");
  else if (dev) status = t("settings.update.devHint");

  return (
    <div className="update-footer">
      <div className="update-line">
        <span className="update-version">
          quillo {s.current !== "" ? `v${s.current}` : "—"}
          {available && s.latest !== null && <span className="update-latest"> → v{s.latest}</span>}
        </span>
        {icon}
      </div>
      {s.downloading && (
        <div className="update-progress">
          <div className="update-bar">
            <div className="update-bar-fill" style={{ width: `${pct ?? 0}%` }} />
          </div>
          <span className="update-progress-text">
            {pct === 100 ? t("settings.update.installing") : pct !== null ? t("settings.update.downloading", { pct }) : t("settings.update.downloadingNoPct")}
          </span>
        </div>
      )}
      {s.error !== "" ? <ErrorText className="update-status error" text={s.error} /> : status !== "" && <div className="update-status">{status}</div>}
    </div>
  );
}
