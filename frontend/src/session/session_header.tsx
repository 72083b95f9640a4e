// The bar above the active terminal or database tab: state, host, kind, smart commands,
// host figures and the panel switches.

import { CheckIcon, ContainersIcon, ForwardIcon, RefreshIcon, TransferIcon, WarningIcon } from "../ui/icons";
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { showNotice } from "../stores/notice_store";
import { useConnections } from "../stores/connections_store";
import { layoutStore, useLayout } from "../stores/layout_store";
import type { FrameSlotProps } from "../tabs/content_registry";
import { tabStore } from "../stores/tab_store";
import type { Tab } from "../stores/tab_types";
import { SessionsAPI } from "../services/backend";
import { errorSentence } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { writeClipboard } from "../terminal/clipboard";
import { reconnectTerminal } from "../terminal/flows";
import { shownTabTitle } from "../frame/window_title";
import { hostKeyQuestions } from "../terminal/host_key_questions";
import { PortForwardPopover } from "./port_forward_popover";
import { SmartCommands } from "./smart_commands";
import { statsErrorText, statsTexts } from "./stats_format";
import { useHostStats } from "./use_host_stats";
import "./session.css";

export function SessionHeaderSlot({ tab }: FrameSlotProps) {
  if (!tab) return null;
  return <SessionHeader key={tab.sessionId} tab={tab} />;
}

function HostStatsView({ sessionId, enabled }: { sessionId: string; enabled: boolean }) {
  const t = useTranslate();
  const { stats, error } = useHostStats(sessionId, enabled);
  if (stats) {
    const s = statsTexts(stats, t("session.mem"), t("session.disk"));
    return (
      <div className="session-stats" title={t("session.stats")}>
        <span className="stat-cpu">{s.cpu}</span>
        <span className="stat-mem">{s.mem}</span>
        <span className="stat-disk">{s.disk}</span>
        <span className="stat-net">{s.net}</span>
      </div>
    );
  }
  if (error !== "") {
    return (
      <div className="session-stats error" title={error}>
        <WarningIcon /> {statsErrorText(t("session.statsFailShort"), errorSentence(error, t))}
      </div>
    );
  }
  return null;
}

function HostButton({ host }: { host: string }) {
  const t = useTranslate();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <button
      className="session-host"
      title={t(copied ? "session.copied" : "session.copyHost")}
      onClick={() => {
        try {
          writeClipboard(host);
        } catch {
          return;
        }
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1200);
      }}
    >
      {copied ? <><CheckIcon /> {t("session.copied")}</> : host}
    </button>
  );
}

async function reconnect(tab: Tab): Promise<void> {
  const error = await reconnectTerminal(tab.sessionId, {
    ...hostKeyQuestions,
    setStatus: (id, s) => tabStore.getState().setStatus(id, s),
    reconnect: (id) => SessionsAPI.Reconnect(id),
  });
  if (error !== null) showNotice(error);
}

function SessionHeader({ tab }: { tab: Tab }) {
  const t = useTranslate();
  const host = useConnections((s) => (tab.connectionId === "" ? "" : (s.connections.find((c) => c.id === tab.connectionId)?.host ?? "")));
  const layout = useLayout((s) => s);
  const ssh = tab.kind === "ssh";
  const database = tab.kind === "database";
  const connected = database ? !!tab.dbSessionId : tab.status === "connected";
  const kindKey = ssh ? "session.kind.ssh" : database ? "session.kind.database" : "session.kind.local";

  return (
    <div className="session-header" data-no-drag>
      {tab.status === "connecting" && !database ? <Spinner size={10} /> : <span className={`status-dot ${connected ? "connected" : "disconnected"}`} />}
      {host !== "" ? <HostButton host={host} /> : <span className="session-title">{shownTabTitle(tab)}</span>}
      <span className="session-kind">{t(kindKey)}</span>
      {database ? <div id="db-header-slot" /> : <SmartCommands tab={tab} connected={connected} onError={showNotice} />}
      {ssh && <HostStatsView sessionId={tab.sessionId} enabled={connected} />}
      <div className="session-actions">
        {!database && (
          <button className="icon-btn" title={t("session.reconnect")} aria-label={t("session.reconnect")} onClick={() => void reconnect(tab)}>
            <RefreshIcon />
          </button>
        )}
        <button
          className={`icon-btn${layout.aiOpen ? " active" : ""}`}
          title={t("session.ai")}
          aria-label={t("session.ai")}
          onClick={() => layoutStore.getState().setAiOpen(!layout.aiOpen)}
        >
          AI
        </button>
        {!database && (
          <>
            <button
              className={`icon-btn${layout.sftpOpen ? " active" : ""}`}
              title={t("session.sftp")}
              aria-label={t("session.sftp")}
              disabled={!(ssh && connected)}
              onClick={() => layoutStore.getState().setSftpOpen(!layout.sftpOpen)}
            >
              <TransferIcon />
            </button>
            <button
              className={`icon-btn${layout.containersOpen ? " active" : ""}`}
              title={t("session.containers")}
              aria-label={t("session.containers")}
              disabled={!connected}
              onClick={() => layoutStore.getState().setContainersOpen(!layout.containersOpen)}
            >
              <ContainersIcon />
            </button>
            <button
              className={`icon-btn${layout.portFwdOpen ? " active" : ""}`}
              title={t("session.ports")}
              aria-label={t("session.ports")}
              data-portfwd-toggle
              disabled={!(ssh && connected)}
              onClick={() => layoutStore.getState().setPortFwdOpen(!layout.portFwdOpen)}
            >
              <ForwardIcon />
            </button>
          </>
        )}
      </div>
      {layout.portFwdOpen && ssh && <PortForwardPopover sessionId={tab.sessionId} onClose={() => layoutStore.getState().setPortFwdOpen(false)} />}
    </div>
  );
}
