// The smart-command buttons of the session header: each opens a menu of the command's
// folders; choosing one types the line that runs the command there.

import { CloseIcon, SparkleIcon } from "../ui/icons";
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { translate } from "../i18n/translate";
import { promptDialog } from "../stores/dialog_store";
import { settingsStore, useSettings } from "../stores/settings_store";
import type { Tab } from "../stores/tab_types";
import { SettingsAPI, errorText, type SmartCommand } from "../services/backend";
import { runLine, stopLine } from "./smart_lines";
import { typeIntoTerminal } from "../terminal/session_link";

export interface SmartCommandsProps {
  tab: Tab;
  connected: boolean;
  onError(text: string): void;
}

const label = (c: SmartCommand) => (c.name ? c.name : c.command);

export function SmartCommands({ tab, connected, onError }: SmartCommandsProps) {
  const t = useTranslate();
  const commands = useSettings((s) => s.smartCommands) as unknown as SmartCommand[];
  const [openId, setOpenId] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => setOpenId(null), [tab.sessionId]);
  useEffect(() => {
    if (openId === null) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      setOpenId(null);
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [openId]);

  const type = (line: string) => {
    setOpenId(null);
    // Through the terminal's queue, so the line never overtakes keystrokes still on their way.
    typeIntoTerminal(tab.sessionId, line).catch((err) => onError(errorText(err)));
  };

  const addDir = async (cmd: SmartCommand) => {
    let path: string | null;
    try {
      path = await SettingsAPI.PickDirectory(translate("smart.pickTitle"));
    } catch {
      path = await promptDialog(translate("smart.promptDir"));
    }
    const trimmed = (path ?? "").trim();
    if (trimmed === "") return;
    try {
      await settingsStore.getState().addSmartDir(cmd.id, trimmed, tab.kind === "ssh" ? "remote" : "local");
    } catch (err) {
      onError(errorText(err));
    }
  };

  const removeDir = async (cmd: SmartCommand, path: string) => {
    try {
      await settingsStore.getState().removeSmartDir(cmd.id, path);
    } catch (err) {
      onError(errorText(err));
    }
  };

  const open = commands.find((c) => c.id === openId);
  return (
    <div className="smart-commands" ref={box}>
      {commands.map((c) => (
        <button
          key={c.id}
          className={`smart-btn${openId === c.id ? " active" : ""}`}
          title={c.command}
          disabled={!connected}
          data-smart-id={c.id}
          onClick={() => {
            if (openId === c.id) {
              setOpenId(null);
              return;
            }
            setOpenId(c.id);
            void settingsStore.getState().loadSmartCommands();
          }}
        >
          {c.builtin ? <span className="smart-icon" aria-label={label(c)}><SparkleIcon /></span> : label(c)}
        </button>
      ))}
      {open && (
        <div className="smart-menu popup" role="menu">
          <div className="smart-head">
            <div className="smart-name">{label(open)}</div>
            <code className="smart-command">{open.command}</code>
          </div>
          {(open.dirs ?? []).length === 0 && <div className="smart-empty">{t("smart.noDirs")}</div>}
          {(open.dirs ?? []).map((d) => (
            <div key={d.path} className="smart-dir">
              <button className="smart-dir-run" role="menuitem" onClick={() => type(runLine({ id: open.id, command: open.command, background: !!open.background }, d.path))}>
                {d.path}
              </button>
              <button className="icon-btn" title={t("smart.removeDir")} aria-label={t("smart.removeDir")} onClick={() => void removeDir(open, d.path)}>
                <CloseIcon />
              </button>
            </div>
          ))}
          {open.background && (
            <button className="smart-stop" title={t("smart.stopHint")} onClick={() => type(stopLine(open.id))}>
              {t("smart.stop")}
            </button>
          )}
          <button className="smart-add" onClick={() => void addDir(open)}>
            + {t("smart.addDir")}
          </button>
        </div>
      )}
    </div>
  );
}
