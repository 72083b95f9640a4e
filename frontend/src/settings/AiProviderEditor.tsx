// The editor of one AI provider, in a modal that only its buttons close: its fields, model
// detection with the picker of detected models, the API key (never shown back: the field
// starts empty and an empty field keeps the stored key) and, for a stored provider, the
// connection test. Errors stay in its result line.
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { SettingsAPI, errorText } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { ProviderConfigView } from "../gen/models";
import { ModalFrame } from "../ui/ModalFrame";
import { CheckIcon } from "../ui/icons";
import {
  allShownChecked,
  applyPicker,
  initialFields,
  modelChoices,
  openPicker,
  recordOf,
  setDefaultModel,
  shownModels,
  toggleModel,
  toggleShown,
  type DraftProvider,
  type ModelPicker,
  type ProviderFields,
} from "./ai_provider_model";

export interface AiProviderEditorProps {
  // The provider edited, or null for a new one.
  editing: DraftProvider | null;
  // The settings screen is busy: Save waits.
  busy: boolean;
  onSaved(): Promise<void>;
  onCancel(): void;
}

interface ResultLine {
  ok: boolean;
  message: string;
}

export function AiProviderEditor({ editing, busy, onSaved, onCancel }: AiProviderEditorProps) {
  const t = useTranslate();
  const [f, setF] = useState<ProviderFields>(() => initialFields(editing));
  const [result, setResult] = useState<ResultLine | null>(null);
  const [picker, setPicker] = useState<ModelPicker | null>(null);
  const [working, setWorking] = useState<"" | "save" | "test" | "detect">("");
  const set = <K extends keyof ProviderFields>(key: K, value: ProviderFields[K]) => setF((old) => ({ ...old, [key]: value }));

  // Stores the fields: a new provider is added with the key as typed; a stored one is
  // updated and given the trimmed key only when one was typed.
  const store = async () => {
    const record = ProviderConfigView.createFrom(recordOf(f, editing));
    if (!editing) {
      await SettingsAPI.AddProvider(record, f.key);
      return;
    }
    await SettingsAPI.Update({ providers: [record] });
    if (f.key.trim() !== "") await SettingsAPI.SetAPIKey(editing.id, f.key.trim());
  };

  const save = async () => {
    setWorking("save");
    try {
      await store();
      await onSaved();
    } catch (err) {
      setResult({ ok: false, message: errorText(err) });
      setWorking("");
    }
  };

  const test = async () => {
    if (!editing) return;
    setWorking("test");
    setResult(null);
    try {
      await store();
      const r = await SettingsAPI.TestProvider(editing.id);
      setResult({ ok: r.ok, message: r.message });
    } catch (err) {
      setResult({ ok: false, message: errorText(err) });
    } finally {
      setWorking("");
    }
  };

  const detect = async () => {
    setWorking("detect");
    try {
      const models = await SettingsAPI.ListModels(editing?.id ?? "", f.kind, f.baseUrl.trim(), f.key.trim());
      setPicker(openPicker(models, f));
    } catch (err) {
      setResult({ ok: false, message: errorText(err) });
      setPicker(openPicker([], f));
    } finally {
      setWorking("");
    }
  };

  const apply = (p: ModelPicker) => {
    const applied = applyPicker(p);
    setF((old) => ({ ...old, modelsText: applied.modelsText, model: applied.model }));
    setPicker(null);
    setResult({ ok: true, message: t("settings.ai.detectApplied", { count: applied.count }) });
  };

  const hasKey = !!editing?.hasKey;
  return (
    <ModalFrame strict onClose={onCancel} labelledBy="ai-editor-title" className="ai-editor-modal">
      <form
        className="conn-form ai-editor"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && working === "" && f.name.trim() !== "") void save();
        }}
      >
        <h3 id="ai-editor-title" className="conn-form-title">
          {t(editing ? "settings.ai.editTitle" : "settings.ai.addTitle")}
        </h3>
        <div className="conn-form-grid">
          <label>
            <span>{t("settings.ai.name")}</span>
            <input className="input" name="name" autoFocus placeholder="Claude / OpenAI / Ollama…" value={f.name} onChange={(e) => set("name", e.target.value)} />
          </label>
          <label>
            <span>{t("settings.ai.kind")}</span>
            <select
              className="input"
              name="kind"
              value={f.kind}
              onChange={(e) => {
                set("kind", e.target.value);
                setPicker(null);
              }}
            >
              <option value="openai">{t("settings.ai.kindOpenai")}</option>
              <option value="claude">{t("settings.ai.kindClaude")}</option>
            </select>
          </label>
          <label className="wide">
            <span>{t("settings.ai.models")}</span>
            <span className="ai-editor-models">
              <input className="input" name="models" placeholder={t("settings.ai.modelsPh")} value={f.modelsText} onChange={(e) => set("modelsText", e.target.value)} />
              <button type="button" className="btn" data-action="detect" title={t("settings.ai.detectHint")} disabled={working !== ""} onClick={() => void detect()}>
                {working === "detect" && <Spinner />}
                {t(working === "detect" ? "settings.ai.detecting" : "settings.ai.detect")}
              </button>
            </span>
          </label>
          <label className="wide">
            <span>{t("settings.ai.activeModel")}</span>
            <select className="input" name="model" value={f.model} onChange={(e) => set("model", e.target.value)}>
              {modelChoices(f).map((m) => (
                <option key={m} value={m}>
                  {m || "—"}
                </option>
              ))}
            </select>
          </label>
          {picker && <ModelPickerView picker={picker} setPicker={setPicker} onApply={apply} />}
          <label className="wide">
            <span>{t("settings.ai.baseUrl")}</span>
            <input className="input" name="baseUrl" placeholder={t("settings.ai.baseUrlPh")} value={f.baseUrl} onChange={(e) => set("baseUrl", e.target.value)} />
          </label>
          <label>
            <span>
              API key{hasKey && ` ${t("settings.ai.keyKeep")}`}
            </span>
            <input
              className="input"
              name="apiKey"
              type="password"
              autoComplete="new-password"
              placeholder={hasKey ? "••••••••" : t("settings.ai.keyPh")}
              value={f.key}
              onChange={(e) => set("key", e.target.value)}
            />
          </label>
          <label>
            <span>{t("settings.ai.context")}</span>
            <input className="input" name="context" type="number" min={0} placeholder="128000" value={f.context} onChange={(e) => set("context", e.target.value)} />
          </label>
        </div>
        {result &&
          (result.ok ? (
            <p className="ai-editor-result ok" role="status">
              <CheckIcon /> {result.message}
            </p>
          ) : (
            <div role="status">
              <ErrorText className="ai-editor-result error" text={result.message} />
            </div>
          ))}
        <div className="conn-form-buttons">
          {editing && (
            <button type="button" className="btn" data-action="test" disabled={working !== ""} onClick={() => void test()}>
              {working === "test" && <Spinner />}
              {t(working === "test" ? "settings.ai.testing" : "settings.ai.test")}
            </button>
          )}
          <button type="button" className="btn" disabled={working === "save"} onClick={onCancel}>
            {t("form.cancel")}
          </button>
          <button type="submit" className="btn primary" disabled={busy || working !== "" || f.name.trim() === ""}>
            {working === "save" && <Spinner />}
            {t("form.save")}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}

interface ModelPickerViewProps {
  picker: ModelPicker;
  setPicker(p: ModelPicker | null): void;
  onApply(p: ModelPicker): void;
}

function ModelPickerView({ picker, setPicker, onApply }: ModelPickerViewProps) {
  const t = useTranslate();
  const shown = shownModels(picker);
  return (
    <div className="ai-picker" data-model-picker>
      <div className="ai-picker-head">
        <span>
          {t("settings.ai.detectTitle")} ({picker.models.length})
        </span>
        <button type="button" className="btn small" onClick={() => setPicker(null)}>
          {t("settings.ai.detectClose")}
        </button>
      </div>
      <input className="input" name="modelSearch" placeholder={t("settings.ai.detectSearch")} value={picker.search} onChange={(e) => setPicker({ ...picker, search: e.target.value })} />
      <ul className="ai-picker-list">
        {shown.length === 0 && <li className="settings-hint">{t(picker.models.length === 0 ? "settings.ai.detectEmpty" : "picker.nomatch")}</li>}
        {shown.map((m) => {
          const checked = picker.checked.has(m.id);
          return (
            <li key={m.id} className="ai-picker-row" data-model={m.id} onClick={() => setPicker(toggleModel(picker, m.id))}>
              <input type="checkbox" checked={checked} readOnly tabIndex={-1} />
              <span className="ai-picker-id" title={m.name || m.id}>
                {m.id}
              </span>
              <label className="ai-picker-default" onClick={(e) => e.stopPropagation()}>
                <input type="radio" name="defaultModel" disabled={!checked} checked={picker.defaultId === m.id} onChange={() => setPicker(setDefaultModel(picker, m.id))} />
                <span>{t("settings.ai.defaultModel")}</span>
              </label>
            </li>
          );
        })}
      </ul>
      <div className="ai-picker-foot">
        <button type="button" className="btn small" data-action="toggle-all" onClick={() => setPicker(toggleShown(picker))}>
          {t(allShownChecked(picker) ? "settings.ai.detectNone" : "settings.ai.detectAll")}
        </button>
        <span className="settings-count">{t("settings.ai.detectSelected", { count: picker.checked.size })}</span>
        <button type="button" className="btn small primary" data-action="apply-models" disabled={picker.checked.size === 0} onClick={() => onApply(picker)}>
          {t("settings.ai.detectApply")}
        </button>
      </div>
    </div>
  );
}
