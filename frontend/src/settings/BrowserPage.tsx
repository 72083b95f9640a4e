// The browser page: the browser tab's home address and favourites, written at once
// through the browser settings store.
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { browserSettingsStore, useBrowserSettings } from "../stores/browser_settings_store";
import { CloseIcon } from "../ui/icons";

export function BrowserPage() {
  const t = useTranslate();
  const home = useBrowserSettings((s) => s.home);
  const favorites = useBrowserSettings((s) => s.favorites);
  const [homeField, setHomeField] = useState(home);
  const filled = useRef(home !== "");
  const [fav, setFav] = useState("");
  useEffect(() => void browserSettingsStore.getState().load(), []);
  useEffect(() => {
    // The field is filled once, when the stored home first arrives.
    if (!filled.current && home !== "") {
      filled.current = true;
      setHomeField(home);
    }
  }, [home]);
  const commitHome = () => {
    if (homeField.trim() !== browserSettingsStore.getState().home) browserSettingsStore.getState().setHome(homeField);
  };
  const addFav = () => {
    browserSettingsStore.getState().addFavorite(fav);
    setFav("");
  };
  return (
    <div className="settings-fields">
      <label className="settings-field">
        <span>{t("settings.browser.home")}</span>
        <input
          className="input"
          name="browserHome"
          value={homeField}
          placeholder={t("settings.browser.homePh")}
          onChange={(e) => setHomeField(e.target.value)}
          onBlur={commitHome}
          onKeyDown={(e) => e.key === "Enter" && commitHome()}
        />
        <p className="settings-hint">{t("settings.browser.homeDesc")}</p>
      </label>
      <div className="settings-field">
        <span>{t("settings.browser.favorites")}</span>
        {favorites.length === 0 ? (
          <p className="settings-hint">{t("settings.browser.empty")}</p>
        ) : (
          <ul className="settings-list" data-list="favorites">
            {favorites.map((f) => (
              <li key={f}>
                <span className="settings-list-text">{f}</span>
                <button type="button" className="icon-btn small danger" title={t("sftp.delete")} onClick={() => browserSettingsStore.getState().removeFavorite(f)}>
                  <CloseIcon />
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="settings-row">
          <input className="input" name="favorite" value={fav} placeholder={t("settings.browser.favPh")} onChange={(e) => setFav(e.target.value)} onKeyDown={(e) => e.key === "Enter" && fav.trim() !== "" && addFav()} />
          <button type="button" className="btn" disabled={fav.trim() === ""} onClick={addFav}>
            {t("settings.browser.add")}
          </button>
        </div>
        <p className="settings-hint">{t("settings.browser.favDesc")}</p>
      </div>
    </div>
  );
}
