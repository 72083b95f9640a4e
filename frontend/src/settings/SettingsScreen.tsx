// The settings screen: the navigation column with the update footer, and the chosen page
// with the save bar. Pages edit a working copy of the settings record that "Save changes"
// writes; some of their controls write at once instead.
import { useCallback, useEffect, useRef, useState } from "react";
import { SettingsAPI, errorText, type SmartCommand } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { useTranslate } from "../i18n/use_translate";
import { useLayout, layoutStore } from "../stores/layout_store";
import { settingsStore } from "../stores/settings_store";
import { useConnections } from "../stores/connections_store";
import { closeTab } from "../tabs/controller";
import { settingsTabId } from "../stores/tab_types";
import type { TabContentProps } from "../tabs/content_registry";
import { CheckIcon } from "../ui/icons";
import { draftFromView, viewForSave } from "./draft";
import { isSettingsSection, settingsPage, settingsSections, type SettingsDraft, type SettingsSection } from "./pages";
import { SectionIcon } from "./section_icons";
import { UpdateFooter } from "./UpdateFooter";
import "./settings.css";

const savedShowsMs = 2000;

export function SettingsScreen(_props: TabContentProps) {
  const t = useTranslate();
  const stored = useLayout((s) => s.settingsSection);
  const section: SettingsSection = isSettingsSection(stored) ? stored : "appearance";
  const connections = useConnections((s) => s.connections);
  const [draft, setDraftState] = useState<SettingsDraft | null>(null);
  const [loadError, setLoadError] = useState("");
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");
  const [saved, setSaved] = useState(false);
  const [uploadTarget, setUploadTarget] = useState("");
  const [smartList, setSmartList] = useState<SmartCommand[] | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const reloadDraft = useCallback(async () => {
    try {
      setDraftState(draftFromView(await SettingsAPI.Get()));
      setLoadError("");
    } catch (err) {
      setLoadError(errorText(err));
    }
  }, []);
  useEffect(() => {
    void reloadDraft();
    return () => clearTimeout(savedTimer.current);
  }, [reloadDraft]);
  useEffect(() => {
    if (uploadTarget === "" && connections.length > 0) setUploadTarget(connections[0].id);
  }, [connections, uploadTarget]);

  const setDraft = useCallback((change: Partial<SettingsDraft>) => setDraftState((d) => (d ? { ...d, ...change } : d)), []);
  const notifyChanged = useCallback(() => void settingsStore.getState().load(), []);

  const save = async () => {
    if (!draft) return;
    setBusy("save");
    setError("");
    try {
      // The smart commands are not written here: their editor stores each change as it is made.
      await SettingsAPI.Update(viewForSave(draft));
      notifyChanged();
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), savedShowsMs);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy("");
    }
  };

  const Page = settingsPage(section);
  return (
    <div className="settings-screen">
      <nav className="settings-nav">
        <h2>{t("settings.title")}</h2>
        <ul>
          {settingsSections.map((s) => (
            <li key={s}>
              <button type="button" className={`settings-nav-item${s === section ? " active" : ""}`} data-section={s} onClick={() => layoutStore.getState().setSettingsSection(s)}>
                <SectionIcon section={s} />
                <span className="settings-nav-text">
                  <span className="settings-nav-label">{t(`settings.${s}`)}</span>
                  <span className="settings-nav-hint">{t(`settings.${s}.hint`)}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
        <UpdateFooter />
      </nav>
      <section className="settings-content">
        {loadError !== "" && <ErrorText className="settings-error" text={loadError} />}
        {draft && (
          <>
            <h3 className="settings-heading">{t(`settings.${section}`)}</h3>
            {error !== "" && (
              <div role="alert">
                <ErrorText className="settings-error" text={error} />
              </div>
            )}
            <div className="settings-page" data-page={section}>
              {Page ? (
                <Page
                  draft={draft}
                  setDraft={setDraft}
                  reloadDraft={reloadDraft}
                  connections={connections}
                  busy={busy}
                  setBusy={setBusy}
                  setError={setError}
                  notifyChanged={notifyChanged}
                  uploadTarget={uploadTarget}
                  setUploadTarget={setUploadTarget}
                  smartList={smartList}
                  setSmartList={setSmartList}
                />
              ) : (
                <p className="settings-hint">{t("settings.pageMissing")}</p>
              )}
            </div>
            <div className="settings-savebar">
              <button type="button" className="btn" onClick={() => void closeTab(settingsTabId)}>
                {t("settings.close")}
              </button>
              <button type="button" className="btn primary" disabled={busy !== ""} onClick={() => void save()}>
                {busy === "save" && <Spinner />}
                {busy === "save" ? t("settings.saving") : t("settings.save")}
              </button>
              {saved && (
                <span className="settings-saved">
                  <CheckIcon /> {t("settings.saved")}
                </span>
              )}
            </div>
          </>
        )}
      </section>
    </div>
  );
}
