// The connections page: the saved connections grouped and filterable (open, edit, delete)
// and the editor of the user's smart commands.
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { overlayStore } from "../stores/overlay_store";
import { connectSaved, deleteConnection } from "../tabs/controller";
import { ChevronIcon, CloseIcon, FolderIcon, PlusIcon } from "../ui/icons";
import { filterForSettings, groupForSettings } from "./connection_list";
import type { SettingsPageProps } from "./pages";
import { SmartCommandEditor } from "./SmartCommandEditor";

export function ConnectionsPage(props: SettingsPageProps) {
  const t = useTranslate();
  const { connections } = props;
  const [filter, setFilter] = useState("");
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const groups = groupForSettings(filterForSettings(connections, filter));
  const toggle = (name: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      if (!next.delete(name)) next.add(name);
      return next;
    });
  return (
    <div className="settings-fields">
      <div className="settings-row">
        <input className="input" name="connFilter" value={filter} placeholder={t("settings.conn.filter")} onChange={(e) => setFilter(e.target.value)} />
        <button type="button" className="btn" onClick={() => overlayStore.getState().openConnectionForm()}>
          <PlusIcon /> {t("picker.new")}
        </button>
      </div>
      {connections.length === 0 ? (
        <p className="settings-hint">{t("picker.empty")}</p>
      ) : groups.length === 0 ? (
        <p className="settings-hint">{t("picker.nomatch")}</p>
      ) : (
        <div className="settings-conn-groups">
          {groups.map((g) => (
            <div key={g.name} className="settings-conn-group" data-group={g.name}>
              <button type="button" className={`settings-group-head${collapsed.has(g.name) ? " collapsed" : ""}`} onClick={() => toggle(g.name)}>
                <ChevronIcon /> <FolderIcon /> <span>{g.name !== "" ? g.name : t("conn.ungrouped")}</span> <span className="settings-count">{g.connections.length}</span>
              </button>
              {!collapsed.has(g.name) &&
                g.connections.map((c) => (
                  <div key={c.id} className="settings-conn-row" data-connection={c.id} title={t("form.edit")} onClick={() => overlayStore.getState().openConnectionForm(c.id)}>
                    <span className="settings-conn-name">{c.name !== "" ? c.name : c.host}</span>
                    <span className="settings-conn-host">{c.host}</span>
                    <button
                      type="button"
                      className="btn small"
                      onClick={(e) => {
                        e.stopPropagation();
                        void connectSaved(c);
                      }}
                    >
                      SSH
                    </button>
                    <button
                      type="button"
                      className="icon-btn small danger"
                      title={t("conn.delete")}
                      onClick={(e) => {
                        e.stopPropagation();
                        void deleteConnection(c);
                      }}
                    >
                      <CloseIcon />
                    </button>
                  </div>
                ))}
            </div>
          ))}
        </div>
      )}
      <SmartCommandEditor {...props} />
    </div>
  );
}
