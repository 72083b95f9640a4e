// The editor of the user's smart commands: cards that expand to their folders, inline edit,
// background flag, drag to reorder, and a form for a new command. Every change stores the
// whole list at once; the built-in command is managed from the session header instead.
import { useEffect, useState, type ClipboardEvent } from "react";
import { useTranslate } from "../i18n/use_translate";
import { SettingsAPI, errorText, type SmartCommand } from "../services/backend";
import { settingsStore } from "../stores/settings_store";
import { promptDialog } from "../stores/dialog_store";
import { newId } from "../tabs/controller";
import { normaliseCommand } from "../session/smart_lines";
import { ChevronIcon, CloseIcon, EditIcon, FolderIcon, GripIcon, PlusIcon } from "../ui/icons";
import { addDir, editableCommands, moveCommand, pasteCommand } from "./connection_list";
import type { SettingsPageProps } from "./pages";

function onPasteCommand(e: ClipboardEvent<HTMLInputElement>, set: (v: string) => void) {
  const input = e.currentTarget;
  const next = pasteCommand(input.value, input.selectionStart ?? input.value.length, input.selectionEnd ?? input.value.length, e.clipboardData.getData("text"));
  if (next === null) return;
  e.preventDefault();
  set(next);
}

export function SmartCommandEditor({ smartList, setSmartList, setError }: SettingsPageProps) {
  const t = useTranslate();
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [dirText, setDirText] = useState<Record<string, string>>({});
  const [editing, setEditing] = useState<{ id: string; name: string; command: string } | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [draftName, setDraftName] = useState("");
  const [draftCommand, setDraftCommand] = useState("");
  const [draftBackground, setDraftBackground] = useState(false);

  useEffect(() => {
    let live = true;
    void settingsStore
      .getState()
      .loadSmartCommands()
      .then(() => live && setSmartList(editableCommands(settingsStore.getState().smartCommands)));
    return () => {
      live = false;
    };
  }, [setSmartList]);

  const store = async (next: SmartCommand[]) => {
    setSmartList(next);
    try {
      await SettingsAPI.SetSmartCommands(next);
      await settingsStore.getState().loadSmartCommands();
    } catch (err) {
      setError(errorText(err));
    }
  };
  const change = (id: string, f: (c: SmartCommand) => SmartCommand) => void store((smartList ?? []).map((c) => (c.id === id ? f(c) : c)));
  const toggle = (id: string) =>
    setExpanded((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const addFolder = (id: string, path: string) => {
    const list = smartList ?? [];
    const next = addDir(list, id, path);
    setDirText((d) => ({ ...d, [id]: "" }));
    if (next.some((c, i) => c !== list[i])) void store(next);
  };
  const pickFolder = async (id: string) => {
    let path: string | null;
    try {
      path = await SettingsAPI.PickDirectory(t("smart.pickTitle"));
    } catch {
      path = await promptDialog(t("settings.smart.dirPh"), "", { strict: true });
    }
    if (path) addFolder(id, path);
  };
  const saveEdit = () => {
    if (!editing) return;
    const command = normaliseCommand(editing.command);
    if (command === "") return;
    change(editing.id, (c) => ({ ...c, name: editing.name.trim(), command }));
    setEditing(null);
  };
  const addCommand = () => {
    const command = normaliseCommand(draftCommand);
    if (command === "") return;
    const id = newId();
    void store([...(smartList ?? []), { id, name: draftName.trim(), command, dirs: [], background: draftBackground }]);
    setExpanded((s) => new Set(s).add(id));
    setDraftName("");
    setDraftCommand("");
    setDraftBackground(false);
  };

  return (
    <div className="settings-smart">
      <h4>{t("settings.smart")}</h4>
      {smartList === null ? (
        <p className="settings-hint">{t("sftp.loading")}</p>
      ) : smartList.length === 0 ? (
        <p className="settings-hint">{t("settings.smart.empty")}</p>
      ) : (
        smartList.map((c) => {
          const open = expanded.has(c.id);
          const text = dirText[c.id] ?? "";
          return (
            <div
              key={c.id}
              className={`settings-smart-card${dragging === c.id ? " dragging" : ""}`}
              data-command={c.id}
              onDragOver={(e) => {
                e.preventDefault();
                if (dragging && dragging !== c.id) setSmartList(moveCommand(smartList, dragging, c.id));
              }}
            >
              <div className="settings-smart-head">
                <button type="button" className={`icon-btn small settings-caret${open ? " open" : ""}`} title={t(open ? "settings.smart.collapse" : "settings.smart.expand")} onClick={() => toggle(c.id)}>
                  <ChevronIcon />
                </button>
                <span
                  className="settings-grip"
                  draggable
                  title={t("settings.smart.dragHint")}
                  onDragStart={(e) => {
                    e.dataTransfer.setData("text/plain", c.id);
                    setDragging(c.id);
                  }}
                  onDragEnd={() => {
                    setDragging(null);
                    void store(smartList);
                  }}
                >
                  <GripIcon />
                </span>
                {editing?.id === c.id ? (
                  <span className="settings-smart-edit">
                    <input
                      className="input small"
                      name="editName"
                      autoFocus
                      value={editing.name}
                      placeholder={t("settings.smart.namePh")}
                      onChange={(e) => setEditing({ ...editing, name: e.target.value })}
                      onKeyDown={(e) => (e.key === "Enter" ? saveEdit() : e.key === "Escape" && setEditing(null))}
                    />
                    <input
                      className="input small"
                      name="editCommand"
                      value={editing.command}
                      placeholder={t("settings.smart.cmdPh")}
                      onChange={(e) => setEditing({ ...editing, command: e.target.value })}
                      onPaste={(e) => onPasteCommand(e, (command) => setEditing({ ...editing, command }))}
                      onKeyDown={(e) => (e.key === "Enter" ? saveEdit() : e.key === "Escape" && setEditing(null))}
                    />
                    <button type="button" className="btn small" onClick={() => setEditing(null)}>
                      {t("form.cancel")}
                    </button>
                    <button type="button" className="btn small primary" disabled={editing.command.trim() === ""} onClick={saveEdit}>
                      {t("form.save")}
                    </button>
                  </span>
                ) : (
                  <span className="settings-smart-text">
                    <span className="settings-smart-name">{c.name || c.command}</span>
                    <code>{c.command}</code>
                  </span>
                )}
                <label className="settings-check" title={t("settings.smart.backgroundHint")}>
                  <input type="checkbox" name="background" checked={c.background ?? false} onChange={(e) => change(c.id, (x) => ({ ...x, background: e.target.checked }))} />
                  {t("settings.smart.background")}
                </label>
                <button type="button" className="icon-btn small" title={t("settings.smart.edit")} data-action="edit" onClick={() => setEditing({ id: c.id, name: c.name ?? "", command: c.command })}>
                  <EditIcon />
                </button>
                <button type="button" className="icon-btn small danger" title={t("sftp.delete")} data-action="delete" onClick={() => void store(smartList.filter((x) => x.id !== c.id))}>
                  <CloseIcon />
                </button>
              </div>
              {open && (
                <div className="settings-smart-dirs">
                  {(c.dirs ?? []).map((d) => (
                    <div key={d.path} className="settings-smart-dir" data-dir={d.path}>
                      <code>{d.path}</code>
                      <button type="button" className="icon-btn small danger" title={t("smart.removeDir")} onClick={() => change(c.id, (x) => ({ ...x, dirs: (x.dirs ?? []).filter((y) => y.path !== d.path) }))}>
                        <CloseIcon />
                      </button>
                    </div>
                  ))}
                  <div className="settings-row">
                    <input
                      className="input"
                      name="dirPath"
                      value={text}
                      placeholder={t("settings.smart.dirPh")}
                      onChange={(e) => setDirText((x) => ({ ...x, [c.id]: e.target.value }))}
                      onKeyDown={(e) => e.key === "Enter" && text.trim() !== "" && addFolder(c.id, text)}
                    />
                    <button type="button" className="btn" disabled={text.trim() === ""} onClick={() => addFolder(c.id, text)}>
                      {t("smart.addDir")}
                    </button>
                    <button type="button" className="icon-btn" title={t("smart.pickTitle")} data-action="pick" onClick={() => void pickFolder(c.id)}>
                      <FolderIcon />
                    </button>
                  </div>
                </div>
              )}
            </div>
          );
        })
      )}
      <div className="settings-row settings-smart-new">
        <input className="input" name="newName" value={draftName} placeholder={t("settings.smart.namePh")} onChange={(e) => setDraftName(e.target.value)} />
        <input
          className="input"
          name="newCommand"
          value={draftCommand}
          placeholder={t("settings.smart.cmdPh")}
          onChange={(e) => setDraftCommand(e.target.value)}
          onPaste={(e) => onPasteCommand(e, setDraftCommand)}
          onKeyDown={(e) => e.key === "Enter" && addCommand()}
        />
        <label className="settings-check">
          <input type="checkbox" name="newBackground" checked={draftBackground} onChange={(e) => setDraftBackground(e.target.checked)} />
          {t("settings.smart.background")}
        </label>
        <button type="button" className="btn" disabled={draftCommand.trim() === ""} onClick={addCommand}>
          <PlusIcon /> {t("settings.smart.add")}
        </button>
      </div>
      <p className="settings-hint">{t("settings.smart.desc")}</p>
    </div>
  );
}
