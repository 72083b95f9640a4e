// The appearance page: every control writes its field at once through the settings store
// and changes the working copy.
import { useTranslate } from "../i18n/use_translate";
import { MinimiseIcon, PlusIcon } from "../ui/icons";
import { settingsStore } from "../stores/settings_store";
import { groupThousands, stepFontSize } from "./draft";
import type { SettingsPageProps } from "./pages";

const defaultAccent = "#7aa2f7";
const swatches = ["#7aa2f7", "#bd93f9", "#ff79c6", "#50fa7b", "#f1fa8c", "#ffb86c", "#ff5555", "#8be9fd"];
const scrollbacks = [1000, 5000, 10000, 50000, 100000];

export function AppearancePage({ draft, setDraft }: SettingsPageProps) {
  const t = useTranslate();
  const store = settingsStore.getState();
  const setAccent = (customAccent: string) => {
    setDraft({ customAccent });
    void store.setCustomAccent(customAccent);
  };
  const setTheme = (theme: string) => {
    setDraft({ theme });
    void store.setTheme(theme);
    if (theme === "custom" && draft.customAccent === "") setAccent(defaultAccent);
  };
  const setMode = (mode: string) => {
    const customMode = mode === draft.customMode ? "system" : mode;
    setDraft({ customMode });
    void store.setCustomMode(customMode);
  };
  const setFontSize = (terminalFontSize: number) => {
    setDraft({ terminalFontSize });
    void store.setTerminalFontSize(terminalFontSize);
  };
  return (
    <div className="settings-fields">
      <label className="settings-field">
        <span>{t("settings.language")}</span>
        <select
          className="input"
          name="language"
          value={draft.language}
          onChange={(e) => {
            setDraft({ language: e.target.value });
            void store.setLanguage(e.target.value);
          }}
        >
          <option value="zh">{t("settings.language.zh")}</option>
          <option value="en">{t("settings.language.en")}</option>
        </select>
      </label>
      <label className="settings-field">
        <span>{t("settings.theme")}</span>
        <select className="input" name="theme" value={draft.theme} onChange={(e) => setTheme(e.target.value)}>
          {["system", "light", "dark", "custom"].map((v) => (
            <option key={v} value={v}>
              {t(`settings.theme.${v}`)}
            </option>
          ))}
        </select>
      </label>
      {draft.theme === "custom" && (
        <div className="settings-field settings-accent">
          <span>{t("settings.customAccent")}</span>
          <input type="color" name="customAccent" value={draft.customAccent || defaultAccent} onChange={(e) => setAccent(e.target.value)} />
          <div className="settings-swatches">
            {swatches.map((c) => (
              <button key={c} type="button" className={`settings-swatch${c === draft.customAccent ? " active" : ""}`} data-swatch={c} style={{ background: c }} title={c} onClick={() => setAccent(c)} />
            ))}
          </div>
          <span>{t("settings.customAccent.mode")}</span>
          <div className="settings-segmented" role="group">
            {["system", "light", "dark"].map((m) => (
              <button key={m} type="button" data-mode={m} className={`chip${m === draft.customMode ? " active" : ""}`} onClick={() => setMode(m)}>
                {t(`settings.customAccent.mode.${m}`)}
              </button>
            ))}
          </div>
          <p className="settings-hint">{t("settings.customAccent.hint")}</p>
        </div>
      )}
      <div className="settings-field">
        <span>{t("settings.terminalSize")}</span>
        <div className="settings-stepper">
          <button type="button" className="icon-btn" data-step="down" onClick={() => setFontSize(stepFontSize(draft.terminalFontSize, -1))}>
            <MinimiseIcon />
          </button>
          <span className="settings-font-size">{draft.terminalFontSize}</span>
          <button type="button" className="icon-btn" data-step="up" onClick={() => setFontSize(stepFontSize(draft.terminalFontSize, 1))}>
            <PlusIcon />
          </button>
        </div>
        <p className="settings-hint">{t("settings.terminalSizeHint")}</p>
      </div>
      <label className="settings-field">
        <span>{t("settings.scrollback")}</span>
        <select
          className="input"
          name="scrollback"
          value={draft.terminalScrollback}
          onChange={(e) => {
            const terminalScrollback = Number(e.target.value);
            setDraft({ terminalScrollback });
            void store.setTerminalScrollback(terminalScrollback);
          }}
        >
          {scrollbacks.map((n) => (
            <option key={n} value={n}>
              {groupThousands(n)}
            </option>
          ))}
        </select>
        <p className="settings-hint">{t("settings.scrollbackHint")}</p>
      </label>
    </div>
  );
}
