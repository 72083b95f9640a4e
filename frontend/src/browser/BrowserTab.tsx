// The browser tab: an address bar with home, back, forward, reload, open outside and the
// favourites, over a placeholder at which the back end lays the tab's native pane. The pane
// shows only while the tab is active and nothing of the page covers it. Where the host has
// no panes (the headless host), the tab says so and offers to open the address outside.
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { BrowserAPI } from "../services/backend";
import { openUrl } from "../runtime/window";
import { tabStore } from "../stores/tab_store";
import { browserSettingsStore, useBrowserSettings } from "../stores/browser_settings_store";
import type { TabContentProps } from "../tabs/content_registry";
import { ArrowLeftIcon, ArrowRightIcon, ExternalIcon, GlobeIcon, HomeIcon, RefreshIcon, StarIcon } from "../ui/icons";
import { current, emptyHistory, normaliseAddress, opensOutside, pushAddress, step, titleOf, type History } from "./address";
import { usePanesCovered } from "./covered";
import "./browser.css";

const waitStepMs = 50;
const waitSteps = 20;

// Whether this host has panes, asked once.
let available: Promise<boolean> | null = null;
function panesAvailable(): Promise<boolean> {
  available ??= BrowserAPI.Available().catch(() => false);
  return available;
}

function reportRect(el: HTMLElement): boolean {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  void BrowserAPI.SetRect(Math.round(r.left), Math.round(r.top), Math.max(1, Math.round(r.width)), Math.max(1, Math.round(r.height))).catch(() => undefined);
  return true;
}

export function BrowserTab({ tab, active }: TabContentProps) {
  const t = useTranslate();
  const id = tab.sessionId;
  const home = useBrowserSettings((s) => s.home);
  const favorites = useBrowserSettings((s) => s.favorites);
  const [history, setHistory] = useState<History>(emptyHistory);
  const [field, setField] = useState("");
  const [menu, setMenu] = useState(false);
  const [native, setNative] = useState<boolean | null>(null);
  const covered = usePanesCovered();
  const holder = useRef<HTMLDivElement>(null);
  const started = useRef(false);
  const addressField = useRef<HTMLInputElement>(null);
  const address = current(history);
  const visible = active && !covered && !menu && native === true;

  const navigate = (text: string) => {
    const url = normaliseAddress(text);
    if (url === "") return;
    setHistory((h) => pushAddress(h, url));
    setField(url);
    setMenu(false);
    void BrowserAPI.Navigate(id, url).catch(() => undefined);
  };

  useEffect(() => {
    void panesAvailable().then(setNative);
    void browserSettingsStore
      .getState()
      .load()
      .then(() => {
        if (started.current) return;
        started.current = true;
        const start = tab.url || browserSettingsStore.getState().home;
        if (start) navigate(start);
      });
    return () => void BrowserAPI.Hide(id).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  // A tab shown without a page waits for an address: the keyboard goes to its field.
  useEffect(() => {
    if (active && address === null) addressField.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active]);

  useEffect(() => {
    if (address === null) return;
    tabStore.getState().setTabUrl(id, address);
    const title = titleOf(address);
    if (title !== null) tabStore.getState().rename(id, title);
  }, [id, address]);

  useEffect(() => {
    if (!visible) {
      void BrowserAPI.Hide(id).catch(() => undefined);
      return;
    }
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      if (holder.current && reportRect(holder.current)) {
        void BrowserAPI.Show(id).catch(() => undefined);
        return;
      }
      if (++tries < waitSteps) timer = setTimeout(attempt, waitStepMs);
    };
    attempt();
    let frame = 0;
    const report = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => holder.current && reportRect(holder.current));
    };
    const observer = new ResizeObserver(report);
    if (holder.current) observer.observe(holder.current);
    const restack = () => void BrowserAPI.Restack(id).catch(() => undefined);
    window.addEventListener("resize", report);
    window.addEventListener("focus", restack);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      observer.disconnect();
      window.removeEventListener("resize", report);
      window.removeEventListener("focus", restack);
    };
  }, [visible, id]);

  useEffect(() => {
    if (!menu) return;
    const close = (e: PointerEvent) => {
      if (!(e.target as Element).closest?.(".browser-address")) setMenu(false);
    };
    window.addEventListener("pointerdown", close);
    return () => window.removeEventListener("pointerdown", close);
  }, [menu]);

  const move = (by: -1 | 1) => {
    const next = step(history, by);
    if (next === history) return;
    setHistory(next);
    setField(current(next) ?? "");
    void (by < 0 ? BrowserAPI.Back(id) : BrowserAPI.Forward(id)).catch(() => undefined);
  };
  const outside = address ?? normaliseAddress(field);
  const isFavorite = address !== null && favorites.includes(address);

  return (
    <div className="browser-tab">
      <div className="browser-bar">
        <button type="button" className="icon-btn" data-browser="home" title={t("browser.home")} disabled={home === "" || home === address} onClick={() => navigate(home)}>
          <HomeIcon />
        </button>
        <button type="button" className="icon-btn" data-browser="back" title={t("browser.back")} disabled={history.position <= 0} onClick={() => move(-1)}>
          <ArrowLeftIcon />
        </button>
        <button type="button" className="icon-btn" data-browser="forward" title={t("browser.forward")} disabled={history.position >= history.entries.length - 1} onClick={() => move(1)}>
          <ArrowRightIcon />
        </button>
        <button type="button" className="icon-btn" data-browser="reload" title={t("browser.reload")} disabled={address === null} onClick={() => void BrowserAPI.Reload(id).catch(() => undefined)}>
          <RefreshIcon />
        </button>
        <button type="button" className="icon-btn" data-browser="external" title={t("browser.openExternal")} disabled={!opensOutside(outside)} onClick={() => opensOutside(outside) && openUrl(outside)}>
          <ExternalIcon />
        </button>
        <div className="browser-address">
          <input
            ref={addressField}
            className="input small"
            name="url"
            value={field}
            placeholder={t("browser.urlPh")}
            onChange={(e) => setField(e.target.value)}
            onClick={() => setMenu(true)}
            onKeyDown={(e) => {
              if (e.key === "Enter") navigate(field);
              if (e.key === "Escape") setMenu(false);
            }}
          />
          <button
            type="button"
            data-browser="favorite"
            className={`icon-btn${isFavorite ? " marked" : ""}`}
            title={t(isFavorite ? "browser.unfavorite" : "browser.favorite")}
            disabled={address === null}
            onClick={() => address !== null && browserSettingsStore.getState().toggleFavorite(address)}
          >
            <StarIcon filled={isFavorite} />
          </button>
          {menu && favorites.length > 0 && (
            <ul className="browser-favmenu" aria-label={t("browser.favMenu")}>
              {favorites.map((f) => (
                <li key={f}>
                  <button type="button" onClick={() => navigate(f)}>
                    {f}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
      <div className="browser-body" ref={holder} data-browser-pane={id}>
        {native === false ? (
          <div className="browser-hint browser-no-panes">
            <GlobeIcon />
            <p>{t("browser.noPanes")}</p>
            {opensOutside(outside) && (
              <button type="button" className="btn" onClick={() => openUrl(outside)}>
                {t("browser.openExternal")}
              </button>
            )}
          </div>
        ) : (
          address === null && (
            <div className="browser-hint">
              <GlobeIcon />
              <p>{t("browser.hint")}</p>
            </div>
          )
        )}
      </div>
    </div>
  );
}
