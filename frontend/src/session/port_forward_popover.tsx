// The port-forward popover under the session header's switch: the session's tunnels with
// their stop buttons, and a form that starts a local forward, a SOCKS proxy or a remote forward.

import { StopIcon } from "../ui/icons";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { PortForwardAPI, errorText, type TunnelView } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { forwardRequest, tunnelRow, type ForwardKind } from "./port_forward_rules";

export interface PortForwardPopoverProps {
  sessionId: string;
  onClose(): void;
}

const kinds: Array<[ForwardKind, string]> = [
  ["local", "portfwd.local"],
  ["socks", "portfwd.socks"],
  ["remote", "portfwd.remote"],
];

export function PortForwardPopover({ sessionId, onClose }: PortForwardPopoverProps) {
  const t = useTranslate();
  const [tunnels, setTunnels] = useState<TunnelView[]>([]);
  const [kind, setKind] = useState<ForwardKind>("local");
  const [port, setPort] = useState("");
  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const box = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    try {
      setTunnels(await PortForwardAPI.ListTunnels(sessionId));
    } catch (err) {
      setError(errorText(err));
    }
  }, [sessionId]);

  useEffect(() => void load(), [load]);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (box.current && target && box.current.contains(target)) return;
      // The switch toggles the popover itself.
      if (target?.closest?.("[data-portfwd-toggle]")) return;
      onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);

  const add = async () => {
    const req = forwardRequest(kind, port, address);
    if ("error" in req) {
      setError(t(req.error));
      return;
    }
    setBusy(true);
    setError("");
    try {
      if (req.kind === "local") await PortForwardAPI.AddLocalForward(sessionId, req.listen, req.remote);
      else if (req.kind === "remote") await PortForwardAPI.AddRemoteForward(sessionId, req.listen, req.local);
      else await PortForwardAPI.AddSOCKS(sessionId, req.listen);
      setPort("");
      setAddress("");
      await load();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const stop = async (id: string) => {
    try {
      await PortForwardAPI.RemoveTunnel(id);
      await load();
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="portfwd-popover popup" ref={box}>
      <div className="portfwd-title">{t("session.ports")}</div>
      {tunnels.length === 0 ? (
        <div className="portfwd-empty">{t("portfwd.empty")}</div>
      ) : (
        <ul className="portfwd-list">
          {tunnels.map((tunnel) => {
            const row = tunnelRow(tunnel, t);
            return (
              <li key={tunnel.id} className="portfwd-row" data-tunnel-id={tunnel.id}>
                <span className={`portfwd-tag kind-${tunnel.kind}`}>{row.tag}</span>
                <span className="portfwd-line">{row.line}</span>
                <button className="icon-btn" title={t("portfwd.stop")} aria-label={t("portfwd.stop")} onClick={() => void stop(tunnel.id)}>
                  <StopIcon />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <div className="portfwd-kinds">
        {kinds.map(([k, key]) => (
          <button key={k} className={`chip${kind === k ? " active" : ""}`} onClick={() => setKind(k)}>
            {t(key)}
          </button>
        ))}
      </div>
      <div className="portfwd-form">
        <input className="input portfwd-port" inputMode="numeric" placeholder={t("portfwd.portPh")} value={port} onChange={(e) => setPort(e.target.value)} />
        {kind !== "socks" && (
          <input
            className="input portfwd-address"
            placeholder={t(kind === "local" ? "portfwd.remotePh" : "portfwd.remoteLocalPh")}
            value={address}
            onChange={(e) => setAddress(e.target.value)}
          />
        )}
        <button className="btn primary" disabled={busy} onClick={() => void add()}>
          {busy && <Spinner />}
          {t("portfwd.add")}
        </button>
      </div>
      {error !== "" && <ErrorText className="portfwd-error" text={error} />}
    </div>
  );
}
