// The AI page of the settings screen: the assistant's default mode (written at once) and the
// providers of the working copy: make one active (kept until "Save changes"), add or edit
// one in the editor, remove one (written at once, after a confirmation).
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { translate } from "../i18n/translate";
import { SettingsAPI, errorText } from "../services/backend";
import { settingsStore } from "../stores/settings_store";
import { confirmDialog } from "../stores/dialog_store";
import type { SettingsPageProps } from "./pages";
import type { DraftProvider } from "./ai_provider_model";
import { AiProviderEditor } from "./AiProviderEditor";
import { Spinner } from "../ui/Spinner";
import "./ai_page.css";

export function AiPage({ draft, setDraft, reloadDraft, busy, setBusy, setError, notifyChanged }: SettingsPageProps) {
  const t = useTranslate();
  const [editing, setEditing] = useState<DraftProvider | "new" | null>(null);
  const [removing, setRemoving] = useState("");
  const mode = draft.aiDefaultMode || "auto";

  const remove = async (p: DraftProvider) => {
    if (!(await confirmDialog(translate("settings.ai.removeConfirm", { name: p.name }), { strict: true }))) return;
    setBusy("remove");
    setRemoving(p.id);
    setError("");
    try {
      await SettingsAPI.RemoveProvider(p.id);
      await reloadDraft();
      notifyChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRemoving("");
      setBusy("");
    }
  };

  return (
    <div className="settings-fields ai-page">
      <label className="settings-field">
        <span>{t("settings.ai.defaultMode")}</span>
        <select
          className="input"
          name="aiDefaultMode"
          value={mode}
          onChange={(e) => {
            setDraft({ aiDefaultMode: e.target.value });
            void settingsStore.getState().setAiDefaultMode(e.target.value);
          }}
        >
          <option value="auto">{`${t("ai.modeAuto")} — ${t("settings.ai.modeAutoDesc")}`}</option>
          <option value="review">{`${t("ai.modeReview")} — ${t("settings.ai.modeReviewDesc")}`}</option>
        </select>
      </label>
      <div className="ai-page-head">
        <h4>{t("settings.ai.providers")}</h4>
        <button type="button" className="btn primary" data-action="add-provider" onClick={() => setEditing("new")}>
          {t("settings.ai.add")}
        </button>
      </div>
      {draft.providers.length === 0 && <p className="settings-hint">{t("settings.ai.empty")}</p>}
      <ul className="ai-page-list">
        {draft.providers.map((p) => {
          const active = p.id === draft.activeProvider;
          return (
            <li key={p.id} className={`ai-page-row${active ? " active" : ""}`} data-provider={p.id} onClick={() => setEditing(p)}>
              <span className="ai-page-name">{p.name}</span>
              <span className="ai-page-model">{p.model || "—"}</span>
              {active && <span className="badge">{t("settings.ai.active")}</span>}
              <span className={`badge${p.hasKey ? " ok" : ""}`} data-key-badge>
                {t(p.hasKey ? "settings.ai.keySet" : "settings.ai.noKey")}
              </span>
              <span className="ai-page-actions" onClick={(e) => e.stopPropagation()}>
                <button type="button" className="btn small" data-action="activate" disabled={busy !== ""} onClick={() => setDraft({ activeProvider: p.id })}>
                  {t(active ? "settings.ai.active" : "settings.ai.makeActive")}
                </button>
                <button type="button" className="btn small" data-action="edit" disabled={busy !== ""} onClick={() => setEditing(p)}>
                  {t("settings.ai.edit")}
                </button>
                <button type="button" className="btn small danger" data-action="remove" disabled={busy !== ""} onClick={() => void remove(p)}>
                  {removing === p.id && <Spinner />}
                  {t("settings.ai.remove")}
                </button>
              </span>
            </li>
          );
        })}
      </ul>
      {editing !== null && (
        <AiProviderEditor
          editing={editing === "new" ? null : editing}
          busy={busy !== ""}
          onCancel={() => setEditing(null)}
          onSaved={async () => {
            await reloadDraft();
            notifyChanged();
            setEditing(null);
          }}
        />
      )}
    </div>
  );
}
