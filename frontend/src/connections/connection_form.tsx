// The editor of one saved SSH connection: test a login, save, or save and open a terminal.

import { useEffect, useState, type FormEvent } from "react";
import { useTranslate } from "../i18n/use_translate";
import { ConnectionsAPI, errorText, type TestResult } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import {
  canSubmit,
  connectionToSend,
  groupSuggestions,
  initialFields,
  portFromText,
  secretToSend,
  tabTitleOf,
  type AuthMode,
  type FormFields,
  type SavedConnection,
} from "./form_model";

export interface ConnectionFormProps {
  editing: SavedConnection | null;
  // Resolves with the error text when the new session failed to start, null once it runs.
  onConnected(sessionId: string, connectionId: string, title: string): Promise<string | null>;
  onSaved(): void;
  onCancel(): void;
}

type Busy = "none" | "test" | "save" | "connect";

const modes: Array<[AuthMode, string]> = [
  ["password", "form.password"],
  ["key", "form.key"],
  ["agent", "form.agent"],
];

const newKeyPlaceholder = "-----BEGIN OPENSSH PRIVATE KEY-----\n...";

export function ConnectionForm({ editing, onConnected, onSaved, onCancel }: ConnectionFormProps) {
  const t = useTranslate();
  const [f, setF] = useState<FormFields>(() => initialFields(editing));
  // The record the form writes to: once a save-and-connect stored a new connection and the
  // form stayed open on a failed start, the next save updates it instead of adding another.
  const [record, setRecord] = useState(editing);
  const [busy, setBusy] = useState<Busy>("none");
  const [result, setResult] = useState<TestResult | null>(null);
  const [error, setError] = useState("");
  const [groups, setGroups] = useState<string[]>([]);

  useEffect(() => {
    ConnectionsAPI.List().then(
      (list) => setGroups(groupSuggestions(list)),
      () => setGroups([]),
    );
  }, []);

  const set = <K extends keyof FormFields>(key: K, value: FormFields[K]) => setF((old) => ({ ...old, [key]: value }));
  const keepPh = editing ? t("form.keepBlank") : undefined;
  const disabled = busy !== "none";
  const submitDisabled = disabled || !canSubmit(f);

  const save = async (): Promise<SavedConnection | null> => {
    setResult(null);
    setError("");
    setBusy("save");
    try {
      const stored = await ConnectionsAPI.Save(connectionToSend(f, record), secretToSend(f));
      setRecord(stored);
      return stored;
    } catch (err) {
      setError(errorText(err));
      return null;
    } finally {
      setBusy("none");
    }
  };

  const test = async () => {
    setResult(null);
    setError("");
    setBusy("test");
    try {
      setResult(await ConnectionsAPI.Test(connectionToSend(f, record), secretToSend(f)));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy("none");
    }
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (submitDisabled) return;
    if (await save()) onSaved();
  };

  const saveAndConnect = async () => {
    const stored = await save();
    if (!stored) return;
    setBusy("connect");
    try {
      const info = await ConnectionsAPI.OpenSession(stored.id, 80, 24);
      const failure = await onConnected(info.id, stored.id, tabTitleOf(stored));
      if (failure === null) return;
      setError(failure);
    } catch (err) {
      setError(errorText(err));
    }
    setBusy("none");
  };

  return (
    <form className="conn-form" onSubmit={(e) => void submit(e)}>
      <h3 id="conn-form-title" className="conn-form-title">{t(editing ? "form.edit" : "form.new")}</h3>
      <div className="conn-form-grid">
        <label>
          <span>{t("form.name")}</span>
          <input className="input" name="name" placeholder={t("form.namePh")} value={f.name} onChange={(e) => set("name", e.target.value)} />
        </label>
        <label>
          <span>{t("form.group")}</span>
          <input className="input" name="group" list="conn-form-groups" placeholder={t("form.groupPh")} value={f.group} onChange={(e) => set("group", e.target.value)} />
          <datalist id="conn-form-groups">
            {groups.map((g) => (
              <option key={g} value={g} />
            ))}
          </datalist>
        </label>
        <label className="wide">
          <span>{t("form.tags")}</span>
          <input className="input" name="tags" placeholder={t("form.tagsPh")} value={f.tags} onChange={(e) => set("tags", e.target.value)} />
        </label>
        <label>
          <span>{t("form.host")}</span>
          <input className="input" name="host" value={f.host} onChange={(e) => set("host", e.target.value)} />
        </label>
        <label>
          <span>{t("form.port")}</span>
          <input className="input" name="port" type="number" min={1} max={65535} value={f.port} onChange={(e) => set("port", portFromText(e.target.value))} />
        </label>
        <label className="wide">
          <span>{t("form.user")}</span>
          <input className="input" name="user" value={f.user} onChange={(e) => set("user", e.target.value)} />
        </label>
      </div>
      <div className="conn-form-modes">
        {modes.map(([mode, key]) => (
          <button key={mode} type="button" className={`chip${f.authMode === mode ? " active" : ""}`} data-mode={mode} onClick={() => set("authMode", mode)}>
            {t(key)}
          </button>
        ))}
      </div>
      {f.authMode === "password" && (
        <label className="wide">
          <span>{t("form.password")}</span>
          <input className="input" name="password" type="password" placeholder={keepPh} value={f.password} onChange={(e) => set("password", e.target.value)} />
        </label>
      )}
      {f.authMode === "key" && (
        <>
          <label className="wide">
            <span>{t("form.keyPem")}</span>
            <textarea
              className="input"
              name="privateKey"
              rows={5}
              placeholder={editing ? t("form.keepBlank") : newKeyPlaceholder}
              value={f.privateKey}
              onChange={(e) => set("privateKey", e.target.value)}
            />
          </label>
          <label className="wide">
            <span>{t("form.passphrase")}</span>
            <input className="input" name="passphrase" type="password" placeholder={keepPh} value={f.passphrase} onChange={(e) => set("passphrase", e.target.value)} />
          </label>
        </>
      )}
      {f.authMode === "agent" && <p className="conn-form-hint">{t("form.agentHint")}</p>}
      <label className="conn-form-check">
        <input type="checkbox" name="forwardAgent" checked={f.forwardAgent} onChange={(e) => set("forwardAgent", e.target.checked)} />
        <span>{t("form.forwardAgent")}</span>
      </label>
      {result && (result.ok ? <p className="conn-form-ok">{t("form.testOk", { v: result.fingerprint || t("form.testConnected") })}</p> : <ErrorText className="conn-form-error" text={result.message} />)}
      {error !== "" && <ErrorText className="conn-form-error" text={error} />}
      <div className="conn-form-buttons">
        <button type="button" className="btn" disabled={disabled} onClick={onCancel}>
          {t("form.cancel")}
        </button>
        <button type="button" className="btn" disabled={submitDisabled} onClick={() => void test()}>
          {busy === "test" && <Spinner />}{t(busy === "test" ? "form.testing" : "form.test")}
        </button>
        <button type="submit" className="btn" disabled={submitDisabled}>
          {busy === "save" && <Spinner />}{t(busy === "save" ? "form.saving" : "form.save")}
        </button>
        <button type="button" className="btn primary" disabled={submitDisabled} onClick={() => void saveAndConnect()}>
          {busy === "connect" && <Spinner />}{t(busy === "connect" ? "form.connecting" : "form.saveConnect")}
        </button>
      </div>
    </form>
  );
}
