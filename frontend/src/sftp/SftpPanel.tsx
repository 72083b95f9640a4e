// The SFTP side panel beside the active connected SSH terminal: one remote folder kept fresh
// by polling while the page is visible, files opened into the dock's editors, uploads by
// picker, drop or paste, downloads with progress and cancel, and the entry actions. Every
// path is joined by the service, never here.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useTranslate } from "../i18n/use_translate";
import { translate } from "../i18n/translate";
import { subscribe } from "../runtime/events";
import { SftpDone, SftpDrop, SftpError, SftpPollChanged, SftpPollError, SftpProgress } from "../events/names";
import { SftpAPI, errorText, type RemoteEntry } from "../services/backend";
import { confirmDialog, promptDialog } from "../stores/dialog_store";
import { layoutStore } from "../stores/layout_store";
import { settingsStore, useSettings } from "../stores/settings_store";
import type { Tab } from "../stores/tab_types";
import { newId } from "../tabs/controller";
import { editorId, editorStore } from "../dock/editor_store";
import { typeIntoTerminal } from "../terminal/session_link";
import { PointerMenu } from "../ui/pointer_menu";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { CheckIcon, CloseIcon, DownloadIcon, EditIcon, EyeIcon, FileIcon, FolderIcon, HomeIcon, LinkIcon, NewFileIcon, NewFolderIcon, RefreshIcon, StarIcon, TerminalIcon, TrashIcon, UploadIcon } from "../ui/icons";
import {
  cdLine,
  clashingUploads,
  isImageName,
  localBaseName,
  progressOf,
  rememberFolder,
  rememberedFolder,
  sizeText,
  validMode,
  visibleEntries,
  remoteName,
  shownPath,
} from "./sftp_model";
import "./sftp.css";

// The height of one row, as sftp.css draws it.
const rowHeight = 28;

type TransferStatus = "idle" | "transferring" | "done" | "error";

interface Transfer {
  id: string | null;
  progress: { bytes: number; total: number } | null;
  status: TransferStatus;
  error: string;
}

const noTransfer: Transfer = { id: null, progress: null, status: "idle", error: "" };

const payloadOf = (data: unknown): Record<string, unknown> => (data && typeof data === "object" ? (data as Record<string, unknown>) : {});

function inTextField(el: Element | null): boolean {
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || (el as HTMLElement).isContentEditable);
}

export function SftpPanel({ tab }: { tab: Tab }) {
  const t = useTranslate();
  const sid = tab.sessionId;
  const [current, setCurrent] = useState("");
  const [entries, setEntries] = useState<RemoteEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [showHidden, setShowHidden] = useState(false);
  const [transfer, setTransfer] = useState<Transfer>(noTransfer);
  const [pollDown, setPollDown] = useState(false);
  const [bindMenu, setBindMenu] = useState<{ x: number; y: number; folder: string } | null>(null);
  const smartCommands = useSettings((s) => s.smartCommands);

  // The latest values for event handlers and queued work.
  const live = useRef({ sid, current, connectionId: tab.connectionId, entries });
  live.current = { sid, current, connectionId: tab.connectionId, entries };
  // Answers for a session that is no longer shown are dropped.
  const listing = useRef(0);
  const pressedInside = useRef(false);
  const root = useRef<HTMLDivElement>(null);

  const list = useCallback(async (folder: string) => {
    const session = live.current.sid;
    const seq = ++listing.current;
    setLoading(true);
    setError("");
    try {
      const rows = (await SftpAPI.List(session, folder)) ?? [];
      if (seq !== listing.current) return;
      setEntries(rows);
      setCurrent(folder);
      live.current.current = folder;
      rememberFolder(live.current.connectionId, folder);
      SftpAPI.StartPoll(session, folder).catch(() => undefined);
    } catch (err) {
      if (seq === listing.current) setError(errorText(err));
    } finally {
      if (seq === listing.current) setLoading(false);
    }
  }, []);

  const cwd = useCallback(async () => SftpAPI.Cwd(live.current.sid).catch(() => ""), []);
  const relist = useCallback(() => void list(live.current.current), [list]);

  // First showing lists the working folder; a later switch of SSH tab lists the folder last
  // listed for the new tab's connection, else the new session's working folder.
  const shownBefore = useRef(false);
  useEffect(() => {
    const first = !shownBefore.current;
    shownBefore.current = true;
    setEntries([]);
    setPollDown(false);
    setError("");
    const remembered = first ? "" : rememberedFolder(tab.connectionId);
    setCurrent(remembered);
    live.current.current = remembered;
    void (async () => list(remembered !== "" ? remembered : await cwd()))();
    const offChanged = subscribe(SftpPollChanged(sid), (data) => {
      const p = payloadOf(data);
      if (p.path !== live.current.current) return;
      setEntries(Array.isArray(p.entries) ? (p.entries as RemoteEntry[]) : []);
      setPollDown(false);
    });
    const offError = subscribe(SftpPollError(sid), () => setPollDown(true));
    return () => {
      offChanged();
      offError();
      listing.current++;
      SftpAPI.StopPoll(sid).catch(() => undefined);
    };
  }, [sid]);

  // A hidden page polls nothing; showing it again lists the folder at once.
  useEffect(() => {
    const onVisibility = () => {
      if (document.hidden) SftpAPI.StopPoll(live.current.sid).catch(() => undefined);
      else if (live.current.current !== "") void list(live.current.current);
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => document.removeEventListener("visibilitychange", onVisibility);
  }, [list]);

  // Runs one transfer: resolves when its done or error event arrives, or at once when the
  // start is refused.
  const runTransfer = useCallback(
    (start: (id: string) => Promise<void>) =>
      new Promise<void>((resolve) => {
        const id = newId();
        const offs: Array<() => void> = [];
        const end = () => {
          for (const off of offs.splice(0)) off();
          resolve();
        };
        offs.push(
          subscribe(SftpProgress(id), (data) => {
            const p = payloadOf(data);
            setTransfer((tr) => (tr.id === id ? { ...tr, progress: { bytes: Number(p.bytes) || 0, total: Number(p.total) || 0 } } : tr));
          }),
          subscribe(SftpDone(id), () => {
            setTransfer((tr) => (tr.id === id ? { ...noTransfer, status: "done" } : tr));
            relist();
            end();
          }),
          subscribe(SftpError(id), (data) => {
            setTransfer((tr) => (tr.id === id ? { ...tr, status: "error", error: typeof data === "string" ? data : String(data) } : tr));
            end();
          }),
        );
        setTransfer({ id, progress: null, status: "transferring", error: "" });
        start(id).catch((err) => {
          setTransfer((tr) => (tr.id === id ? noTransfer : tr));
          setError(errorText(err));
          end();
        });
      }),
    [relist],
  );

  // Transfers run one after another: files dropped or pasted while one runs wait their turn,
  // and a cancel stops the running one and drops the waiting ones.
  const waiting = useRef<Array<(id: string) => Promise<void>>>([]);
  const draining = useRef(false);
  const enqueue = useCallback(
    async (starts: Array<(id: string) => Promise<void>>) => {
      waiting.current.push(...starts);
      if (draining.current) return;
      draining.current = true;
      try {
        for (let next = waiting.current.shift(); next; next = waiting.current.shift()) await runTransfer(next);
      } finally {
        draining.current = false;
      }
    },
    [runTransfer],
  );
  const cancelTransfers = (id: string | null) => {
    waiting.current = [];
    if (id) SftpAPI.CancelTransfer(id).catch(() => undefined);
  };

  // Files go to the folder shown when they were given; one that would replace an entry of
  // the same name goes only once the user says so.
  const upload = useCallback(
    async (paths: readonly string[] | null | undefined) => {
      const { sid: session, current: folder, entries: shown } = live.current;
      if (folder === "" || !paths?.length) return;
      const declined = new Set<string>();
      for (const local of clashingUploads(paths, shown)) {
        if (!(await confirmDialog(translate("sftp.replaceConfirm", { name: localBaseName(local) })))) declined.add(local);
      }
      const going = paths.filter((p) => !declined.has(p));
      await enqueue(going.map((local) => (id: string) => SftpAPI.UploadPaths(session, local, folder, id)));
    },
    [enqueue],
  );

  // Dropped files arrive through the window's drop road as one global event.
  useEffect(
    () =>
      subscribe(SftpDrop, (data) => {
        const files = payloadOf(data).files;
        if (Array.isArray(files)) void upload(files.filter((f): f is string => typeof f === "string"));
      }),
    [upload],
  );

  useEffect(() => {
    const onDown = (e: MouseEvent) => (pressedInside.current = !!root.current?.contains(e.target as Node));
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.code !== "KeyV" || !pressedInside.current || inTextField(document.activeElement)) return;
      e.preventDefault();
      void SftpAPI.ClipboardFiles().then(upload, () => undefined);
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [upload]);

  const busy = transfer.status === "transferring";
  const resolve = (name: string) => SftpAPI.Resolve(sid, current, name);

  // The row whose action or opening runs: it spins meanwhile.
  const [working, setWorking] = useState("");
  const onRow = async <T,>(name: string, call: () => Promise<T>): Promise<T> => {
    setWorking(name);
    try {
      return await call();
    } finally {
      setWorking("");
    }
  };

  // Runs an action; its failure shows, its success lists the folder again.
  const act = async (work: () => Promise<unknown>) => {
    setError("");
    try {
      await work();
      relist();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const enter = async (e: Pick<RemoteEntry, "name" | "nameBytes">) => {
    try {
      await onRow(e.name, async () => list(await resolve(remoteName(e))));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const openFile = async (e: RemoteEntry) => {
    setError("");
    try {
      const path = await resolve(remoteName(e));
      const editors = editorStore.getState();
      const id = editorId(sid, path);
      if (editors.editors.some((x) => x.id === id)) return editors.focus(id);
      if (isImageName(e.name)) editors.open("image", sid, path, e.name, await onRow(e.name, () => SftpAPI.ReadImageData(sid, path)));
      else editors.open("text", sid, path, e.name, await onRow(e.name, () => SftpAPI.ReadText(sid, path)));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const newEntry = (promptKey: string, make: (path: string) => Promise<void>) =>
    act(async () => {
      const name = await promptDialog(translate(promptKey));
      if (!name) return;
      await make(await resolve(name));
    });

  const rename = (e: RemoteEntry) =>
    act(async () => {
      const next = await promptDialog(translate("sftp.renamePrompt", { name: e.name }), e.name);
      if (!next || next === e.name) return;
      const [from, to] = [await resolve(remoteName(e)), await resolve(next)];
      await onRow(e.name, () => SftpAPI.Rename(sid, from, to));
    });

  const chmod = async (e: RemoteEntry) => {
    const mode = await promptDialog(translate("sftp.chmodPrompt", { name: e.name }), "644");
    if (!mode) return;
    if (!validMode(mode)) {
      setError(translate("sftp.chmodInvalid"));
      return;
    }
    await act(async () => {
      const path = await resolve(remoteName(e));
      await onRow(e.name, () => SftpAPI.Chmod(sid, path, mode));
    });
  };

  const remove = async (e: RemoteEntry) => {
    if (!(await confirmDialog(translate("sftp.deleteConfirm", { name: e.name })))) return;
    await act(async () => {
      const path = await resolve(remoteName(e));
      await onRow(e.name, () => SftpAPI.Remove(sid, path));
    });
  };

  const download = async (e: RemoteEntry) => {
    if (current === "") return;
    setError("");
    try {
      const remote = await resolve(remoteName(e));
      if (e.isDir) {
        const local = await SftpAPI.PickOpenDir(translate("sftp.download"));
        if (local) await enqueue([(id) => SftpAPI.DownloadDir(sid, remote, local, id)]);
      } else {
        const local = await SftpAPI.PickSaveFile(translate("sftp.download"), e.name);
        if (local) await enqueue([(id) => SftpAPI.DownloadToFile(sid, remote, local, id)]);
      }
    } catch (err) {
      setError(errorText(err));
    }
  };

  const openBindMenu = async (ev: React.MouseEvent, e: RemoteEntry) => {
    const { clientX: x, clientY: y } = ev;
    try {
      const folder = await resolve(remoteName(e));
      await settingsStore.getState().loadSmartCommands();
      setBindMenu({ x, y, folder });
    } catch (err) {
      setError(errorText(err));
    }
  };

  const cdHere = () => {
    const line = cdLine(current);
    // Through the terminal's queue, so the line never overtakes keystrokes still on their way.
    if (line !== null) typeIntoTerminal(sid, line).catch((err) => setError(errorText(err)));
  };

  const rows = useMemo(() => visibleEntries(entries, showHidden), [entries, showHidden]);
  // Only the rows in view are drawn: a folder of thousands shows as fast as one of ten.
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => rowHeight, overscan: 8 });
  const progress = progressOf(transfer.progress);

  return (
    <aside className="side-panel sftp-panel" ref={root} data-file-drop-target="sftp" data-sftp-panel={sid}>
      <header className="side-panel-head">
        <span className="side-panel-title">{t("sftp.title")}</span>
        <div className="side-panel-actions">
          <button className="icon-btn small" title={t("sftp.root")} data-sftp="root" onClick={() => void list("/")}>
            /
          </button>
          <button className="icon-btn small" title={t("sftp.home")} data-sftp="home" onClick={() => void cwd().then(list)}>
            <HomeIcon />
          </button>
          <button
            className="icon-btn small"
            title={t("sftp.uploadFolder")}
            data-sftp="upload"
            disabled={busy || current === ""}
            onClick={() => void SftpAPI.PickOpenPaths(translate("sftp.uploadFolder")).then(upload, (err) => setError(errorText(err)))}
          >
            <UploadIcon />
          </button>
          <button className="icon-btn small" title={t("sftp.newFolder")} data-sftp="mkdir" disabled={busy} onClick={() => void newEntry("sftp.newFolderPrompt", (p) => SftpAPI.Mkdir(sid, p))}>
            <NewFolderIcon />
          </button>
          <button className="icon-btn small" title={t("sftp.newFile")} data-sftp="touch" disabled={busy} onClick={() => void newEntry("sftp.newFilePrompt", (p) => SftpAPI.TouchFile(sid, p))}>
            <NewFileIcon />
          </button>
          <button className="icon-btn small" title={t("sftp.reload")} data-sftp="reload" onClick={relist}>
            {loading ? <Spinner /> : <RefreshIcon />}
          </button>
          <button
            className={`icon-btn small${showHidden ? " active" : ""}`}
            title={t(showHidden ? "sftp.hideHidden" : "sftp.showHidden")}
            data-sftp="hidden"
            aria-pressed={showHidden}
            onClick={() => setShowHidden((v) => !v)}
          >
            <EyeIcon />
          </button>
          <button className="icon-btn small" title={t("sftp.cdHere")} data-sftp="cd" disabled={current === "" || cdLine(current) === null} onClick={cdHere}>
            <TerminalIcon />
          </button>
          <button className="icon-btn small" title={t("tab.close")} data-sftp="close" onClick={() => layoutStore.getState().setSftpOpen(false)}>
            <CloseIcon size={10} />
          </button>
        </div>
      </header>
      <div className="sftp-path" title={current === "" ? "~" : shownPath(current)} data-sftp-path>
        <bdi>{current === "" ? "~" : shownPath(current)}</bdi>
      </div>
      {transfer.status !== "idle" && (
        <div className={`sftp-transfer ${transfer.status}`} data-sftp-transfer={transfer.status}>
          {transfer.status === "error" ? (
            <ErrorText className="sftp-transfer-error" text={transfer.error} />
          ) : transfer.status === "done" ? (
            <>
              <span className="done-text sftp-transfer-done">
                <CheckIcon /> {t("sftp.transferDone")}
              </span>
              <button className="icon-btn small" title={t("tab.close")} data-sftp="dismiss" onClick={() => setTransfer(noTransfer)}>
                <CloseIcon size={10} />
              </button>
            </>
          ) : (
            <>
              <Spinner />
              <div className="sftp-bar">
                <div className="sftp-bar-fill" style={{ width: `${progress.percent}%` }} />
              </div>
              <span className="sftp-transfer-text">{progress.text}</span>
              <button
                className="icon-btn small"
                title={t("sftp.cancelTransfer")}
                data-sftp="cancel"
                onClick={() => cancelTransfers(transfer.id)}
              >
                <CloseIcon size={10} />
              </button>
            </>
          )}
        </div>
      )}
      {error !== "" ? (
        <div data-sftp-error>
          <ErrorText className="side-panel-error" text={error} />
        </div>
      ) : (
        pollDown && <div className="side-panel-note">{t("sftp.pollDown")}</div>
      )}
      <div className="sftp-rows" role="list" ref={scroller}>
        {current !== "/" && (
          <div className="sftp-row dir" role="listitem" data-sftp-row=".." onClick={() => void enter({ name: ".." })}>
            <span className="sftp-icon">
              <FolderIcon />
            </span>
            <span className="sftp-name">..</span>
          </div>
        )}
        {loading && rows.length === 0 && (
          <div className="side-panel-note busy-text">
            <Spinner />
            {t("sftp.loading")}
          </div>
        )}
        {!loading && rows.length === 0 && <div className="side-panel-note">{t("sftp.empty")}</div>}
        <div className="sftp-virtual" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map(({ index, start }) => {
            const e = rows[index];
            return (
              <div
                key={e.name}
                role="listitem"
                style={{ transform: `translateY(${start}px)` }}
                className={`sftp-row${e.isDir ? " dir" : ""}${e.broken ? " broken" : ""}`}
                data-sftp-row={e.name}
                title={e.isLink ? t(e.broken ? "sftp.linkBroken" : "sftp.link") : undefined}
                onClick={() => void (e.isDir ? enter(e) : openFile(e))}
              >
                <span className="sftp-icon">
                  {working === e.name ? <Spinner /> : e.isDir ? <FolderIcon /> : <FileIcon />}
                  {e.isLink && <span className="sftp-link-mark"><LinkIcon /></span>}
                </span>
                <span className="sftp-name">{e.name}</span>
                {!e.isDir && <span className="sftp-size">{sizeText(e.size)}</span>}
                <span className="sftp-row-actions" onClick={(ev) => ev.stopPropagation()}>
                  {e.isDir && (
                    <button className="icon-btn small" title={t("smart.bind")} data-sftp-act="bind" onClick={(ev) => void openBindMenu(ev, e)}>
                      <StarIcon />
                    </button>
                  )}
                  <button className="icon-btn small" title={t("sftp.rename")} data-sftp-act="rename" disabled={busy} onClick={() => void rename(e)}>
                    <EditIcon />
                  </button>
                  <button className="icon-btn small" title={t("sftp.chmod")} data-sftp-act="chmod" disabled={busy} onClick={() => void chmod(e)}>
                    #
                  </button>
                  <button className="icon-btn small" title={t("sftp.download")} data-sftp-act="download" disabled={busy} onClick={() => void download(e)}>
                    <DownloadIcon />
                  </button>
                  <button className="icon-btn small danger" title={t("sftp.delete")} data-sftp-act="delete" disabled={busy} onClick={() => void remove(e)}>
                    <TrashIcon />
                  </button>
                </span>
              </div>
            );
          })}
        </div>
      </div>
      <div className="sftp-drop-hint">{t("sftp.dropHint")}</div>
      {bindMenu && (
        <PointerMenu x={bindMenu.x} y={bindMenu.y} width={260} height={220} onClose={() => setBindMenu(null)} className="sftp-bind-menu">
          <div className="pointer-menu-title">{t("smart.bindTo")}</div>
          {smartCommands.map((c) => (
            <button
              key={c.id}
              className="pointer-menu-item"
              role="menuitem"
              onClick={() => {
                const folder = bindMenu.folder;
                setBindMenu(null);
                settingsStore
                  .getState()
                  .addSmartDir(c.id, folder, "remote")
                  .catch((err) => setError(errorText(err)));
              }}
            >
              <span className="pointer-menu-name">{c.name !== "" ? c.name : c.command}</span>
              <span className="pointer-menu-sub">{c.command}</span>
            </button>
          ))}
        </PointerMenu>
      )}
    </aside>
  );
}
