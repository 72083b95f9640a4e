// The headless host's screens in the frame: the page without its token, a second page while
// one holds the host (with its take-over button), a page taken over, and the dialogs the host
// asks the page to show (a file chooser, a folder path prompt).

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslate } from "../i18n/use_translate";
import { translate } from "../i18n/translate";
import { ModalFrame } from "../ui/ModalFrame";
import { promptDialog } from "../stores/dialog_store";
import { showNotice } from "../stores/notice_store";
import { registerFrameSlot } from "../tabs/content_registry";
import { answerHostDialog, hostStatus, onHostDialog, onHostStatus, takeOver, uploadForDialog, type HostDialog } from "../runtime/host_link";
import { inDesktopWindow } from "../runtime/transport";
import { tabStore } from "../stores/tab_store";
import { isTerminal, type Tab } from "../stores/tab_types";
import "./host.css";

// "*.pem;*.key" → ".pem,.key"; a filter that takes everything gives no limit.
export function acceptOf(filters: HostDialog["filters"]): string | undefined {
  const out: string[] = [];
  for (const f of filters ?? []) {
    for (const p of f.pattern.split(";").map((x) => x.trim())) {
      if (p === "*" || p === "*.*" || p === "") return undefined;
      out.push(p.startsWith("*.") ? p.slice(1) : p);
    }
  }
  return out.length ? out.join(",") : undefined;
}

function HostScreen() {
  const t = useTranslate();
  const status = useSyncExternalStore(onHostStatus, hostStatus);
  if (status !== "needs-token" && status !== "busy" && status !== "taken") return null;
  const text = status === "needs-token" ? "serve.needToken" : status === "busy" ? "serve.busy" : "serve.taken";
  return (
    <div className="host-screen" data-host-status={status} data-no-drag>
      <div className="host-screen-box">
        <p className="host-screen-text">{t(text)}</p>
        {status === "busy" && (
          <button className="btn primary host-take-over" onClick={takeOver}>
            {t("serve.takeOver")}
          </button>
        )}
      </div>
    </div>
  );
}

function FileChooser({ dialog, done }: { dialog: HostDialog; done(): void }) {
  const t = useTranslate();
  const [sending, setSending] = useState<{ name: string; percent: number } | null>(null);
  const uploads = useRef(new AbortController());
  const cancel = () => {
    uploads.current.abort();
    answerHostDialog(dialog.id, { ok: false });
    done();
  };
  const chosen = async (files: FileList | null) => {
    if (!files || files.length === 0) return;
    try {
      for (const f of Array.from(files)) {
        setSending({ name: f.name, percent: 0 });
        const shown = (sent: number, total: number) =>
          setSending({ name: f.name, percent: total > 0 ? Math.floor((sent * 100) / total) : 100 });
        await uploadForDialog(dialog.id, f, shown, uploads.current.signal);
      }
      answerHostDialog(dialog.id, { ok: true });
    } catch (err) {
      if (uploads.current.signal.aborted) return;  // cancelled: answered already
      answerHostDialog(dialog.id, { ok: false });
      showNotice(String(err instanceof Error ? err.message : err));
    }
    done();
  };
  return (
    <ModalFrame onClose={cancel} className="host-dialog" labelledBy="host-dialog-title">
      <div id="host-dialog-title" className="dialog-message">
        {dialog.title || t("serve.chooseFile")}
      </div>
      <input
        className="host-file-input"
        type="file"
        multiple={dialog.kind === "open-files"}
        accept={acceptOf(dialog.filters)}
        disabled={sending !== null}
        onChange={(e) => void chosen(e.target.files)}
      />
      {sending && (
        <div className="host-upload" role="status">
          <div className="host-upload-text">{t("serve.uploading", { name: sending.name, percent: sending.percent })}</div>
          <progress className="host-upload-bar" max={100} value={sending.percent} />
        </div>
      )}
      <div className="dialog-buttons">
        <button className="btn" onClick={cancel}>
          {t("form.cancel")}
        </button>
      </div>
    </ModalFrame>
  );
}

function HostDialogs() {
  const [dialog, setDialog] = useState<HostDialog | null>(null);
  // The dialog on screen, kept beside the state so a replaced one is answered once, outside an
  // updater (updaters may run twice).
  const shown = useRef<HostDialog | null>(null);
  const show = (d: HostDialog | null) => {
    shown.current = d;
    setDialog(d);
  };
  useEffect(() => {
    onHostDialog((d) => {
      if (d.kind === "open-folder") {
        void promptDialog(d.title || translate("serve.folderPrompt")).then((path) =>
          answerHostDialog(d.id, path === null ? { ok: false } : { ok: true, path }),
        );
        return;
      }
      if (shown.current) answerHostDialog(shown.current.id, { ok: false });
      show(d);
    });
    return () => onHostDialog(null);
  }, []);
  return dialog ? <FileChooser key={dialog.id} dialog={dialog} done={() => show(null)} /> : null;
}

// The page has lost its link to the host: said at once, at the top, over everything but
// the host's own screens; its terminals show disconnected meanwhile (terminal_controller.ts).
function LinkLostBar() {
  const t = useTranslate();
  const status = useSyncExternalStore(onHostStatus, hostStatus);
  if (status !== "lost") return null;
  return (
    <div className="host-link-lost" role="alert" data-host-status="lost" data-no-drag>
      {t("serve.linkLost")}
    </div>
  );
}

// A reload or close of the browser tab ends every terminal of the page (the host takes a page
// loaded anew for another): the browser asks first while any is live. The desktop window
// refuses reloads itself.
export function leavingEndsTerminals(tabs: readonly Tab[]): boolean {
  return tabs.some((tab) => isTerminal(tab) && tab.status !== "disconnected");
}
if (!inDesktopWindow()) {
  window.addEventListener("beforeunload", (e) => {
    if (!leavingEndsTerminals(tabStore.getState().tabs)) return;
    e.preventDefault();
    e.returnValue = "";
  });
}

registerFrameSlot("overlay", HostScreen, 9);
registerFrameSlot("overlay", LinkLostBar, 7);
registerFrameSlot("overlay", HostDialogs, 8);
