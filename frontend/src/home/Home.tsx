// The home screen: quick connect to a typed target, a local terminal, a new saved connection,
// and the six most recently updated saved connections.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslate } from "../i18n/use_translate";
import { Spinner } from "../ui/Spinner";
import { useConnections } from "../stores/connections_store";
import { connectDirect, connectSaved, newLocalTerminal } from "../tabs/controller";
import { showNotice } from "../stores/notice_store";
import { overlayStore } from "../stores/overlay_store";
import { KeyIcon, Logo, PlusIcon, ServerIcon, TerminalIcon } from "../ui/icons";
import { parseQuickTarget } from "./quick_connect";
import { recentConnections } from "./recent";
import { connectionAddress, connectionName } from "../connections/picker_model";
import { quickStore, useQuick } from "./quick_store";


export function Home() {
  const t = useTranslate();
  const connections = useConnections((s) => s.connections);
  const recent = recentConnections(connections);
  const target = useQuick((s) => s.target);
  const mode = useQuick((s) => s.mode);
  const password = useQuick((s) => s.password);
  const { set } = quickStore.getState();
  const [menuOpen, setMenuOpen] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const modeRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (!modeRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setMenuOpen(false);
    };
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [menuOpen]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (connecting) return;
    const parsed = parseQuickTarget(target);
    if (!parsed) {
      if (target.trim() !== "") showNotice(t("home.quickInvalid"));
      return;
    }
    setConnecting(true);
    try {
      await connectDirect({
        host: parsed.host,
        port: parsed.port,
        user: parsed.user,
        authMode: mode,
        password: mode === "password" ? password : "",
        privateKey: "",
        passphrase: "",
      });
    } finally {
      setConnecting(false);
    }
  };

  return (
    <div className="home">
      <div className="home-inner">
        <div className="home-head">
          <Logo />
          <h1 className="home-title">quillo</h1>
          <p className="home-sub">{t("home.sub")}</p>
        </div>

        <form className="quick" onSubmit={submit}>
          <input
            className="input quick-target"
            placeholder={t("home.quickPh")}
            value={target}
            onChange={(e) => set({ target: e.target.value })}
            spellCheck={false}
            autoCapitalize="off"
            autoComplete="off"
            aria-label={t("home.quickPh")}
          />
          {mode === "password" && (
            <input
              className="input quick-password"
              type="password"
              placeholder={t("home.quickPw")}
              value={password}
              onChange={(e) => set({ password: e.target.value })}
              autoComplete="off"
              aria-label={t("home.quickPw")}
            />
          )}
          <div className="quick-mode" ref={modeRef}>
            <button type="button" className="btn mode-btn" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
              <KeyIcon />
              {t(mode === "password" ? "form.password" : "form.agent")}
            </button>
            {menuOpen && (
              <div className="popup mode-menu" role="menu">
                {(["password", "agent"] as const).map((m) => (
                  <button
                    type="button"
                    key={m}
                    role="menuitemradio"
                    aria-checked={mode === m}
                    className={`chip${mode === m ? " active" : ""}`}
                    onClick={() => {
                      set({ mode: m });
                      setMenuOpen(false);
                    }}
                  >
                    {t(m === "password" ? "form.password" : "form.agent")}
                  </button>
                ))}
              </div>
            )}
          </div>
          <button type="submit" className="btn primary quick-go" disabled={connecting || target.trim() === ""}>
            {connecting && <Spinner />}
            {connecting ? t("form.connecting") : t("home.quickGo")}
          </button>
        </form>

        <div className="home-actions">
          <button className="btn" onClick={() => void newLocalTerminal()}>
            <TerminalIcon />
            {t("home.newLocal")}
          </button>
          <button className="btn" onClick={() => overlayStore.getState().openConnectionForm()}>
            <PlusIcon />
            {t("home.newConnection")}
          </button>
        </div>

        {recent.length > 0 && (
          <section className="recent">
            <h2 className="recent-head">{t("home.recent")}</h2>
            <div className="recent-list">
              {recent.map((c) => (
                <button key={c.id} className="recent-item" onClick={() => void connectSaved(c)}>
                  <ServerIcon />
                  <span className="recent-name">{connectionName(c)}</span>
                  <span className="recent-addr">{connectionAddress(c)}</span>
                </button>
              ))}
            </div>
          </section>
        )}

        <p className="home-tip">{t("home.tip")}</p>
      </div>
    </div>
  );
}
