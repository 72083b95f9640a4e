// The containers page: the target connection and the local image archive uploaded and loaded there.
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { ContainersAPI, SftpAPI, errorText } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { CheckIcon } from "../ui/icons";
import { connectionName } from "../connections/picker_model";
import type { SettingsPageProps } from "./pages";

export function fileLabel(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? path : path.slice(at + 1);
}

export function ContainersPage({ connections, uploadTarget, setUploadTarget }: SettingsPageProps) {
  const t = useTranslate();
  const [file, setFile] = useState("");
  const [uploading, setUploading] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const pick = async () => {
    try {
      const path = await SftpAPI.PickOpenFile(t("containers.load.pick"));
      if (path) {
        setFile(path);
        setResult(null);
      }
    } catch {
      // A failed dialog chooses nothing.
    }
  };
  const upload = async () => {
    setUploading(true);
    setResult(null);
    try {
      const said = await ContainersAPI.UploadImage(uploadTarget, file);
      setResult({ ok: true, text: said !== "" ? said : t("ui.done") });
      setFile("");
    } catch (err) {
      setResult({ ok: false, text: errorText(err) });
    } finally {
      setUploading(false);
    }
  };
  return (
    <div className="settings-fields">
      <h4>{t("containers.load")}</h4>
      <label className="settings-field">
        <span>{t("settings.containers.target")}</span>
        <select className="input" name="uploadTarget" value={uploadTarget} onChange={(e) => setUploadTarget(e.target.value)}>
          {connections.map((c) => (
            <option key={c.id} value={c.id}>
              {connectionName(c)}
            </option>
          ))}
        </select>
      </label>
      <div className="settings-row">
        <button type="button" className="btn" onClick={() => void pick()}>
          {t("settings.containers.pick")}
        </button>
        <span className="settings-file" data-file>
          {file !== "" ? fileLabel(file) : t("settings.containers.nofile")}
        </span>
      </div>
      <div className="settings-row">
        <button type="button" className="btn primary" data-upload disabled={uploading || uploadTarget === "" || file === ""} onClick={() => void upload()}>
          {uploading && <Spinner />}
          {uploading ? t("containers.loading") : t("settings.containers.upload")}
        </button>
      </div>
      {result &&
        (result.ok ? (
          <p className="settings-result ok" data-result>
            <CheckIcon /> {result.text}
          </p>
        ) : (
          <div className="settings-result error" data-result>
            <ErrorText text={result.text} />
          </div>
        ))}
      {connections.length === 0 && <p className="settings-hint">{t("settings.containers.noconn")}</p>}
      <p className="settings-hint">{t("settings.containers.uploaddesc")}</p>
    </div>
  );
}
