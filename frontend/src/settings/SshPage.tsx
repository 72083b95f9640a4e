// The SSH page: the host-key policy, in the working copy only ("Save changes" writes it).
import { useTranslate } from "../i18n/use_translate";
import type { SettingsPageProps } from "./pages";

export function SshPage({ draft, setDraft }: SettingsPageProps) {
  const t = useTranslate();
  return (
    <div className="settings-fields">
      <label className="settings-field">
        <span>{t("settings.ssh.policy")}</span>
        <select className="input" name="hostKeyPolicy" value={draft.hostKeyPolicy} onChange={(e) => setDraft({ hostKeyPolicy: e.target.value })}>
          <option value="tofu">{t("settings.ssh.tofu")}</option>
          <option value="strict">{t("settings.ssh.strict")}</option>
        </select>
        <p className="settings-hint">{t("settings.ssh.policyDesc")}</p>
      </label>
    </div>
  );
}
