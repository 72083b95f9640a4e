// The plug-in page of the settings screen: the connected plug-ins with their tools and the
// warnings of their loading, the plug-ins the release server offers with an install button
// each, and a running installation's progress. It follows the plug-in events while shown.
import { useCallback, useEffect, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { PluginsAPI, errorText } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import type { PluginStatusView } from "../gen/models";
import { subscribe } from "../runtime/events";
import { PluginDone, PluginError, PluginProgress } from "../events/names";
import {
  idleInstall,
  installStarted,
  installedNames,
  onInstallDone,
  onInstallError,
  onInstallProgress,
  progressPercent,
  shortPluginName,
  type InstallState,
} from "./plugin_page_model";
import "./ai_page.css";

export function PluginsPage() {
  const t = useTranslate();
  const [status, setStatus] = useState<PluginStatusView | null>(null);
  const [statusError, setStatusError] = useState("");
  const [statusLoading, setStatusLoading] = useState(false);
  const [available, setAvailable] = useState<string[] | null>(null);
  const [availableError, setAvailableError] = useState("");
  const [install, setInstall] = useState<InstallState>(idleInstall);

  const loadStatus = useCallback(() => {
    setStatusError("");
    setStatusLoading(true);
    PluginsAPI.Status()
      .then(setStatus, (err) => setStatusError(errorText(err)))
      .finally(() => setStatusLoading(false));
  }, []);
  const loadAvailable = useCallback(() => {
    setAvailableError("");
    setAvailable(null);
    PluginsAPI.Available().then(
      (names) => setAvailable(names ?? []),
      (err) => {
        setAvailable([]);
        setAvailableError(errorText(err));
      },
    );
  }, []);
  useEffect(() => {
    loadStatus();
    loadAvailable();
  }, [loadStatus, loadAvailable]);
  useEffect(() => {
    const offs = [
      subscribe(PluginProgress, (data) => setInstall((s) => onInstallProgress(s, data))),
      subscribe(PluginDone, () => setInstall(onInstallDone())),
      subscribe(PluginError, (data) => setInstall(onInstallError(data))),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const start = async (name: string) => {
    setInstall(installStarted());
    try {
      await PluginsAPI.Install([name]);
    } catch (err) {
      setInstall({ ...idleInstall, error: errorText(err) });
    }
  };

  const plugins = status?.plugins ?? [];
  const installed = installedNames(plugins);
  const pct = install.progress ? progressPercent(install.progress) : null;
  return (
    <div className="settings-fields plugins-page">
      <p className="settings-hint">{t("settings.plugins.desc")}</p>
      <div className="ai-page-head">
        <h4>{t("settings.plugins.installed")}</h4>
        <button type="button" className="btn small" data-action="refresh-status" disabled={statusLoading} onClick={loadStatus}>
          {statusLoading && <Spinner />}
          {t("settings.plugins.refresh")}
        </button>
      </div>
      {statusError !== "" && <ErrorText className="settings-error" text={statusError} />}
      {(status?.warnings ?? []).map((w, i) => (
        <p key={i} className="settings-error" data-plugin-warning>
          {w}
        </p>
      ))}
      {status && plugins.length === 0 && <p className="settings-hint">{t("settings.plugins.empty")}</p>}
      {status && plugins.length > 0 && <p className="settings-hint">{t("settings.plugins.dirDesc", { dir: status.dir })}</p>}
      <ul className="ai-page-list">
        {plugins.map((p) => {
          const tools = p.tools ?? [];
          return (
            <li key={p.name} className="ai-page-row plugin-row" data-plugin={p.name} title={tools.length > 0 ? tools.join(", ") : p.where}>
              <span className="ai-page-name">
                {p.name}
                {p.version !== "" && ` · v${p.version}`}
              </span>
              {p.deadError ? (
                <span className="plugin-dead">
                  <span className="badge">{t("settings.plugins.dead")}</span> {p.deadError}
                </span>
              ) : (
                <span className="ai-page-model">
                  {p.mode} · {t("settings.plugins.toolCount", { count: tools.length })}
                </span>
              )}
            </li>
          );
        })}
      </ul>
      <div className="ai-page-head">
        <h4>{t("settings.plugins.available")}</h4>
        <button type="button" className="btn small" data-action="refresh-available" disabled={available === null} onClick={loadAvailable}>
          {available === null && <Spinner />}
          {t("settings.plugins.refresh")}
        </button>
      </div>
      {availableError !== "" && <ErrorText className="settings-error" text={availableError} />}
      {available && available.length === 0 && availableError === "" && <p className="settings-hint">{t("settings.plugins.noneAvailable")}</p>}
      <ul className="ai-page-list">
        {(available ?? []).map((name) => (
          <li key={name} className="ai-page-row" data-available={name}>
            <span className="ai-page-name">{name}</span>
            {installed.has(shortPluginName(name)) && <span className="badge ok">{t("settings.plugins.installedTag")}</span>}
            <span className="ai-page-actions">
              <button type="button" className="btn small primary" disabled={install.running} onClick={() => void start(name)}>
                {t("settings.plugins.install")}
              </button>
            </span>
          </li>
        ))}
      </ul>
      {install.running && (
        <p className="busy-text" data-plugin-progress>
          <Spinner />
          {!install.progress
            ? t("ui.working")
            : pct === null
            ? t("settings.plugins.downloadingNoPct", { file: shortPluginName(install.progress.file) })
            : t("settings.plugins.downloading", { file: shortPluginName(install.progress.file), pct })}
        </p>
      )}
      {install.error !== "" && <ErrorText className="settings-error" text={install.error} />}
      {install.restartHint && <p className="settings-hint">{t("settings.plugins.restartHint")}</p>}
      <p className="settings-hint">{t("settings.plugins.reviewHint")}</p>
    </div>
  );
}
