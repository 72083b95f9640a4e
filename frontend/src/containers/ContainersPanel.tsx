// The containers side panel for the active terminal's host: containers, images and networks
// segments refreshed by polling while the page is visible, their actions, the dialogs, and
// the list of this session's image pulls. Every action goes through the container service.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslate } from "../i18n/use_translate";
import { translate, type TextValues } from "../i18n/translate";
import { subscribe } from "../runtime/events";
import { ContainersPollChanged, ContainersPollError } from "../events/names";
import { ContainersAPI, SftpAPI, errorText, type ContainerView, type ImageView, type NetworkView } from "../services/backend";
import { confirmDialog, promptDialog } from "../stores/dialog_store";
import { layoutStore } from "../stores/layout_store";
import type { Tab } from "../stores/tab_types";
import { newId } from "../tabs/controller";
import { containerStore, useContainers, type Pull } from "../dock/container_store";
import { sizeText } from "../sftp/sftp_model";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { CheckIcon, CloseIcon, InfoIcon, LinkIcon, ListIcon, PlayIcon, PlusIcon, RefreshIcon, SearchIcon, StopIcon, TagIcon, TerminalIcon, TrashIcon, UploadIcon } from "../ui/icons";
import { containerStateText, imageRef, networkSubline, pullText, segments, type Segment } from "./containers_model";
import { AttachMenu, CreateContainerDialog, HubDialog, InfoDialog, NetworkDialog } from "./dialogs";
import "../sftp/sftp.css";
import "./containers.css";

const logTail = 50;

// What a finished action says: its text key and values, drawn in the current language.
type Done = [string, TextValues];

type Dialog =
  | { kind: "info"; containerId: string }
  | { kind: "create" }
  | { kind: "hub" }
  | { kind: "network" }
  | { kind: "attach"; network: NetworkView; x: number; y: number; containers: ContainerView[] };

interface Lists {
  containers: ContainerView[];
  images: ImageView[];
  networks: NetworkView[];
}

const emptyLists: Lists = { containers: [], images: [], networks: [] };

function loadSegment(sid: string, segment: Segment): Promise<Partial<Lists>> {
  switch (segment) {
    case "containers":
      return ContainersAPI.ListContainers(sid).then((containers) => ({ containers: containers ?? [] }));
    case "images":
      return ContainersAPI.ListImages(sid).then((images) => ({ images: images ?? [] }));
    case "networks":
      return ContainersAPI.ListNetworks(sid).then((networks) => ({ networks: networks ?? [] }));
  }
}

function PullRow({ pull }: { pull: Pull }) {
  const t = useTranslate();
  return (
    <div className={`containers-pull ${pull.status}`} data-pull={pull.reference} data-pull-status={pull.status}>
      <div className="containers-pull-head">
        <span className="containers-pull-ref">{pull.reference}</span>
        {pull.status === "pulling" ? (
          <button className="icon-btn small" title={t("containers.pullCancel")} onClick={() => ContainersAPI.CancelPull(pull.pullId).catch(() => undefined)}>
            <CloseIcon size={10} />
          </button>
        ) : (
          <button className="icon-btn small" title={t("tab.close")} onClick={() => containerStore.getState().removePull(pull.pullId)}>
            <CloseIcon size={10} />
          </button>
        )}
      </div>
      {pull.status === "error" ? (
        <ErrorText className="containers-pull-text" text={pull.error} />
      ) : (
        <div className="containers-pull-text">{pullText(pull, t("containers.pullDone"), t("containers.loading"))}</div>
      )}
      {pull.status === "pulling" && <div className="containers-pull-bar" />}
    </div>
  );
}

export function ContainersPanel({ tab }: { tab: Tab }) {
  const t = useTranslate();
  const sid = tab.sessionId;
  const [segment, setSegment] = useState<Segment>("containers");
  // null: the server could not be asked (its error shows), as opposed to Docker missing.
  const [available, setAvailable] = useState<boolean | null>(true);
  const [loading, setLoading] = useState(false);
  // The action running ("row/action", its button spins) and the last one that ended well.
  const [busy, setBusy] = useState("");
  const [done, setDone] = useState<Done | null>(null);
  const [error, setError] = useState("");
  const [lists, setLists] = useState<Lists>(emptyLists);
  const [pollDown, setPollDown] = useState(false);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const pulls = useContainers((s) => s.pulls).filter((p) => p.sessionId === sid);
  const probed = useRef(false);
  const live = useRef({ segment, available });
  live.current = { segment, available };

  // After a failed action its text stays up while the lists reload.
  const refresh = useCallback(
    async (probe = false, keepError = false) => {
      setLoading(true);
      if (!keepError) setError("");
      try {
        if (probe || !probed.current) {
          probed.current = true;
          let answer: boolean | null;
          try {
            answer = await ContainersAPI.Availability(sid);
          } catch (err) {
            answer = null;
            setError(errorText(err));
          }
          setAvailable(answer);
          live.current.available = answer;
          if (answer !== true) {
            ContainersAPI.StopPoll(sid).catch(() => undefined);
            return;
          }
        }
        const seg = live.current.segment;
        const got = await loadSegment(sid, seg);
        setLists((l) => ({ ...l, ...got }));
        ContainersAPI.StartPoll(sid, seg).catch(() => undefined);
      } catch (err) {
        setError(errorText(err));
      } finally {
        setLoading(false);
      }
    },
    [sid],
  );

  useEffect(() => {
    void refresh();
  }, [segment, refresh]);

  // A pull that finishes while the panel is open shows the images; those done before it opened
  // are in the lists it loads anyway.
  const donePulls = pulls.filter((p) => p.status === "done").map((p) => p.pullId).join(" ");
  const seenDone = useRef<Set<string> | null>(null);
  useEffect(() => {
    const done = donePulls === "" ? [] : donePulls.split(" ");
    if (seenDone.current === null) {
      seenDone.current = new Set(done);
      return;
    }
    const seen = seenDone.current;
    const fresh = done.filter((id) => !seen.has(id));
    if (fresh.length === 0) return;
    for (const id of fresh) seen.add(id);
    if (live.current.segment === "images") void refresh();
    else setSegment("images");
  }, [donePulls, refresh]);

  useEffect(() => {
    const offChanged = subscribe(ContainersPollChanged(sid), (data) => {
      const p = (data && typeof data === "object" ? data : {}) as Partial<Lists> & { segment?: string };
      const seg = live.current.segment;
      if (p.segment !== seg) return;
      setLists((l) => ({ ...l, [seg]: p[seg] ?? [] }));
      setPollDown(false);
    });
    const offError = subscribe(ContainersPollError(sid), () => setPollDown(true));
    const onVisibility = () => {
      if (document.hidden) ContainersAPI.StopPoll(sid).catch(() => undefined);
      else if (live.current.available) void refresh();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      offChanged();
      offError();
      document.removeEventListener("visibilitychange", onVisibility);
      ContainersAPI.StopPoll(sid).catch(() => undefined);
    };
  }, [sid, refresh]);

  // One action at a time: every action button is off meanwhile, the pressed one spins; the
  // lists reload after, and a success says what was done.
  const act = async (key: string, work: () => Promise<unknown>, doneText: Done = ["ui.done", {}]) => {
    setBusy(key);
    setDone(null);
    setError("");
    let failed = false;
    try {
      await work();
      setDone(doneText);
    } catch (err) {
      failed = true;
      setError(errorText(err));
    } finally {
      setBusy("");
      void refresh(false, failed);
    }
  };

  const openLogs = (c: ContainerView) => {
    const logId = newId();
    const store = containerStore.getState();
    store.openLog({ logId, title: c.name, containerId: c.id, ownerSessionId: sid });
    ContainersAPI.LogsOpen(sid, c.id, logId, logTail).catch((err) => store.finishLog(logId, "error", errorText(err)));
  };

  const openTerminal = async (c: ContainerView) => {
    try {
      const info = await ContainersAPI.OpenExec(sid, c.id, c.name, 80, 24);
      containerStore.getState().openTerminal({ execId: info.id, title: info.title !== "" ? info.title : c.name, containerId: c.id, ownerSessionId: sid });
    } catch (err) {
      setError(errorText(err));
    }
  };

  const pull = (reference: string) => {
    const pullId = newId();
    const store = containerStore.getState();
    store.startPull(pullId, sid, reference);
    ContainersAPI.PullImage(sid, reference, pullId).catch((err) => store.finishPull(pullId, "error", errorText(err)));
  };

  const openAttach = async (ev: React.MouseEvent, network: NetworkView) => {
    const { clientX: x, clientY: y } = ev;
    try {
      const containers = (await ContainersAPI.ListContainers(sid)) ?? [];
      setDialog({ kind: "attach", network, x, y, containers });
    } catch (err) {
      setError(errorText(err));
    }
  };

  const attach = (network: NetworkView, ids: string[]) =>
    act(
      `${network.id}/attach`,
      async () => {
        for (const id of ids) await ContainersAPI.ConnectNetwork(sid, network.id, id);
      },
      ["containers.done.attach", { name: network.name }],
    );

  const removeAfterAsking = async (row: string, name: string, work: () => Promise<void>) => {
    if (await confirmDialog(translate("containers.removeConfirm", { name }))) await act(`${row}/remove`, work, ["containers.done.remove", { name }]);
  };

  const tagImage = async (img: ImageView) => {
    const next = await promptDialog(translate("containers.tagPrompt"), img.tag);
    if (!next || next === img.tag) return;
    await act(`${img.id}/tag`, () => ContainersAPI.TagImage(sid, img.id, next), ["containers.done.tag", { name: next }]);
  };

  const loadImage = async () => {
    const path = await SftpAPI.PickOpenFile(translate("containers.load.pick")).catch(() => "");
    if (path) await act("/load", () => ContainersAPI.LoadImage(sid, path), ["containers.done.load", {}]);
  };

  const containerAction = (c: ContainerView, action: "stop" | "start" | "restart", work: () => Promise<void>) =>
    void act(`${c.id}/${action}`, work, [`containers.done.${action}`, { name: c.name }]);

  const off = busy !== "";
  const button = (key: string, title: string, glyph: ReactNode, onClick: (ev: React.MouseEvent) => void, extra = "", row = "") => (
    <button className={`icon-btn small${extra}`} title={t(title)} data-act={key} disabled={off} onClick={onClick}>
      {busy === `${row}/${key}` ? <Spinner /> : glyph}
    </button>
  );

  const body = () => {
    if (available === false) return <div className="side-panel-note" data-containers-unavailable>{t("containers.unavailable")}</div>;
    if (available === null) return <div className="side-panel-note" data-containers-unasked>{t("containers.couldNotAsk")}</div>;
    if (segment === "containers") {
      if (lists.containers.length === 0) return !loading && <div className="side-panel-note">{t("containers.empty")}</div>;
      return lists.containers.map((c) => {
        const running = c.state === "running";
        return (
          <div key={c.id} className="containers-row" data-container={c.name} data-state={c.state} data-busy={busy.startsWith(`${c.id}/`) || undefined}>
            <span className={`status-dot ${running ? "connected" : "disconnected"}`} />
            <div className="containers-row-text">
              <span className="containers-row-name">{c.name}</span>
              <span className="containers-row-sub">{c.image}</span>
              <span className="containers-row-sub">{containerStateText(c.status, t)}</span>
            </div>
            <div className="containers-row-actions">
              {button("view", "containers.view", <InfoIcon />, () => setDialog({ kind: "info", containerId: c.id }))}
              {button("logs", "containers.logs", <ListIcon />, () => openLogs(c))}
              {running && button("exec", "containers.exec", <TerminalIcon />, () => void openTerminal(c))}
              {running && button("stop", "containers.stop", <StopIcon />, () => containerAction(c, "stop", () => ContainersAPI.StopContainer(sid, c.id)), "", c.id)}
              {running && button("restart", "containers.restart", <RefreshIcon />, () => containerAction(c, "restart", () => ContainersAPI.RestartContainer(sid, c.id)), "", c.id)}
              {!running && button("start", "containers.start", <PlayIcon />, () => containerAction(c, "start", () => ContainersAPI.StartContainer(sid, c.id)), "", c.id)}
              {button("remove", "containers.remove", <TrashIcon />, () => void removeAfterAsking(c.id, c.name, () => ContainersAPI.RemoveContainer(sid, c.id)), " danger", c.id)}
            </div>
          </div>
        );
      });
    }
    if (segment === "images") {
      if (lists.images.length === 0) return !loading && <div className="side-panel-note">{t("containers.images.empty")}</div>;
      return lists.images.map((img) => (
        <div key={img.id + img.tag} className="containers-row" data-image={img.tag}>
          <div className="containers-row-text">
            <span className="containers-row-name">{img.tag}</span>
            <span className="containers-row-sub">{`${img.id.slice(0, 12)} · ${sizeText(img.size)}`}</span>
          </div>
          <div className="containers-row-actions">
            {button("tag", "containers.tag", <TagIcon />, () => void tagImage(img), "", img.id)}
            {button("remove", "containers.remove", <TrashIcon />, () => void removeAfterAsking(img.id, img.tag, () => ContainersAPI.RemoveImage(sid, imageRef(img))), " danger", img.id)}
          </div>
        </div>
      ));
    }
    if (lists.networks.length === 0) return !loading && <div className="side-panel-note">{t("containers.networks.empty")}</div>;
    return lists.networks.map((n) => (
      <div key={n.id} className="containers-row" data-network={n.name}>
        <div className="containers-row-text">
          <span className="containers-row-name">{n.name}</span>
          <span className="containers-row-sub" title={n.containers || n.id}>
            {networkSubline(n)}
          </span>
          <span className="containers-row-sub">{`${n.driver} · ${n.scope}`}</span>
        </div>
        <div className="containers-row-actions">
          {button("attach", "containers.attach", <LinkIcon />, (ev) => void openAttach(ev, n), "", n.id)}
          {button("remove", "containers.remove", <TrashIcon />, () => void removeAfterAsking(n.id, n.name, () => ContainersAPI.RemoveNetwork(sid, n.id)), " danger", n.id)}
        </div>
      </div>
    ));
  };

  return (
    <aside className="side-panel containers-panel" data-containers-panel={sid}>
      <header className="side-panel-head">
        <div className="containers-segments" role="tablist">
          {segments.map((s) => (
            <button key={s} role="tab" aria-selected={s === segment} className={`chip${s === segment ? " active" : ""}`} data-segment={s} onClick={() => setSegment(s)}>
              {t(`containers.tab.${s}`)}
            </button>
          ))}
        </div>
        <div className="side-panel-actions">
          {segment === "containers" && button("create", "containers.create", <PlusIcon />, () => setDialog({ kind: "create" }))}
          {segment === "images" && button("hub", "containers.searchTitle", <SearchIcon />, () => setDialog({ kind: "hub" }))}
          {segment === "images" && button("load", "containers.load", <UploadIcon />, () => void loadImage())}
          {segment === "networks" && button("net-new", "networks.create", <PlusIcon />, () => setDialog({ kind: "network" }))}
          <button className="icon-btn small" title={t("containers.reload")} data-act="reload" onClick={() => void refresh(true)}>
            {loading ? <Spinner /> : <RefreshIcon />}
          </button>
          <button className="icon-btn small" title={t("tab.close")} onClick={() => layoutStore.getState().setContainersOpen(false)}>
            <CloseIcon size={10} />
          </button>
        </div>
      </header>
      {busy !== "" && (
        <div className="side-panel-note busy-text" data-containers-busy>
          <Spinner />
          {t("containers.loading")}
        </div>
      )}
      {busy === "" && done !== null && error === "" && (
        <div className="containers-done done-text" data-containers-done>
          <CheckIcon /> {t(...done)}
        </div>
      )}
      {error !== "" ? (
        <div data-containers-error>
          <ErrorText className="side-panel-error" text={error} />
        </div>
      ) : (
        pollDown && <div className="side-panel-note">{t("containers.pollDown")}</div>
      )}
      <div className="containers-list">{body()}</div>
      {pulls.length > 0 && (
        <div className="containers-pulls">
          {pulls.map((p) => (
            <PullRow key={p.pullId} pull={p} />
          ))}
        </div>
      )}
      {dialog?.kind === "info" && <InfoDialog sessionId={sid} containerId={dialog.containerId} onClose={() => setDialog(null)} />}
      {dialog?.kind === "create" && (
        <CreateContainerDialog
          sessionId={sid}
          imageTags={lists.images.map((i) => i.tag).filter((tag) => tag !== "" && tag !== "<none>")}
          onClose={() => setDialog(null)}
          onCreated={() => {
            setDialog(null);
            if (live.current.segment === "containers") void refresh();
            else setSegment("containers");
          }}
        />
      )}
      {dialog?.kind === "network" && <NetworkDialog onClose={() => setDialog(null)} onCreate={(name, driver) => void act("/net-new", () => ContainersAPI.CreateNetwork(sid, name, driver), ["containers.done.network", { name }])} />}
      {dialog?.kind === "hub" && <HubDialog onClose={() => setDialog(null)} onPull={pull} />}
      {dialog?.kind === "attach" && (
        <AttachMenu
          network={dialog.network}
          x={dialog.x}
          y={dialog.y}
          containers={dialog.containers}
          onClose={() => setDialog(null)}
          onConfirm={(ids) => void attach(dialog.network, ids)}
        />
      )}
    </aside>
  );
}
