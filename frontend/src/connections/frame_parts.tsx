// Plugs the connection picker and the connection form into the frame's overlays.

import { useEffect, useState } from "react";
import { ModalFrame } from "../ui/ModalFrame";
import { showNotice } from "../stores/notice_store";
import { overlayStore, useOverlay } from "../stores/overlay_store";
import { connectionsStore } from "../stores/connections_store";
import { useLayout } from "../stores/layout_store";
import { registerFrameSlot } from "../tabs/content_registry";
import { tabStore } from "../stores/tab_store";
import { awaitStart, reportStart } from "../tabs/start_watch";
import { ConnectionsAPI, errorText, type Connection } from "../services/backend";
import { ConnectionForm } from "./connection_form";
import { ConnectionPicker } from "./connection_picker";
import "./connections.css";

function PickerSlot() {
  const open = useLayout((s) => s.pickerOpen);
  return open ? <ConnectionPicker /> : null;
}

const reload = () => connectionsStore.getState().reload().catch((err) => showNotice(errorText(err)));

function FormSlot() {
  const target = useOverlay((s) => s.connectionForm);
  const [editing, setEditing] = useState<Connection | null | undefined>(undefined);

  useEffect(() => {
    setEditing(undefined);
    if (target === null) return;
    if (target === "") {
      setEditing(null);
      return;
    }
    let stale = false;
    const known = connectionsStore.getState().connections.find((c) => c.id === target);
    (known ? Promise.resolve(known) : ConnectionsAPI.Get(target)).then(
      (c) => !stale && setEditing(c),
      (err) => {
        if (stale) return;
        showNotice(errorText(err));
        overlayStore.getState().closeConnectionForm();
      },
    );
    return () => {
      stale = true;
    };
  }, [target]);

  if (target === null || editing === undefined) return null;
  const closeForm = () => overlayStore.getState().closeConnectionForm();
  return (
    <ModalFrame onClose={closeForm} strict className="conn-form-modal" labelledBy="conn-form-title">
      <ConnectionForm
        key={target}
        editing={editing}
        onCancel={closeForm}
        onSaved={() => {
          closeForm();
          void reload();
        }}
        onConnected={async (sessionId, connectionId, title) => {
          void reload();
          // The tab dials behind the form; the user is taken there only once it connected.
          const started = awaitStart(sessionId);
          tabStore.getState().openTab({ sessionId, title, connectionId, kind: "ssh", status: "connecting" }, true);
          // A tab that goes without a word (its shell ended at once) does not hold the form.
          const offGone = tabStore.subscribe((s) => {
            if (!s.tabs.some((t) => t.sessionId === sessionId)) reportStart(sessionId, null);
          });
          const failure = await started;
          offGone();
          if (failure !== null) return failure;
          closeForm();
          const tabs = tabStore.getState();
          if (tabs.tabs.some((t) => t.sessionId === sessionId)) tabs.setActive(sessionId);
          return null;
        }}
      />
    </ModalFrame>
  );
}

registerFrameSlot("overlay", PickerSlot);
registerFrameSlot("overlay", FormSlot, 1);
