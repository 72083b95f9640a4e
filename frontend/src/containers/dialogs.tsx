// The containers panel's dialogs: container info, new container, new network, Docker Hub
// search with its tag view, and the attach-to-network menu.

import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { ContainersAPI, errorText, type ContainerDetail, type ContainerView, type HubImage, type NetworkView } from "../services/backend";
import { CheckIcon } from "../ui/icons";
import { ModalFrame } from "../ui/ModalFrame";
import { PointerMenu } from "../ui/pointer_menu";
import { containerStateText, networkDrivers, specLines } from "./containers_model";

export function InfoDialog({ sessionId, containerId, onClose }: { sessionId: string; containerId: string; onClose(): void }) {
  const t = useTranslate();
  const [detail, setDetail] = useState<ContainerDetail | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    ContainersAPI.InspectContainer(sessionId, containerId).then(setDetail, (err) => setError(errorText(err)));
  }, [sessionId, containerId]);
  const rows: Array<[string, string | undefined]> = detail
    ? [
        ["containers.name", detail.name],
        ["containers.image", detail.image],
        ["containers.status", detail.status],
        ["containers.created", detail.created],
        ["containers.ip", detail.ip],
        ["containers.entrypoint", detail.entrypoint],
        ["containers.cmd", detail.cmd],
        ["containers.command", detail.command],
        ["containers.restartPolicy", detail.restart],
        ["containers.ports", detail.ports],
      ]
    : [];
  return (
    <ModalFrame onClose={onClose} className="containers-dialog" labelledBy="container-info-title">
      <h3 id="container-info-title">{t("containers.info")}</h3>
      {error !== "" ? (
        <ErrorText className="side-panel-error" text={error} />
      ) : !detail ? (
        <div className="side-panel-note busy-text">
          <Spinner />
          {t("sftp.loading")}
        </div>
      ) : (
        <dl className="containers-info" data-container-info>
          {rows
            .filter(([, v]) => v)
            .map(([k, v]) => (
              <div key={k} className="containers-info-row">
                <dt>{t(k)}</dt>
                <dd>{v}</dd>
              </div>
            ))}
          {(detail.mounts ?? []).length > 0 && (
            <div className="containers-info-row">
              <dt>{t("containers.mounts")}</dt>
              <dd>
                {detail.mounts!.map((m, i) => (
                  <div key={i}>
                    {`${m.source} → ${m.destination} ${m.type}${m.mode ? ` · ${m.mode}` : ""} · ${m.rw ? "rw" : "ro"}`}
                  </div>
                ))}
              </dd>
            </div>
          )}
        </dl>
      )}
    </ModalFrame>
  );
}

export function CreateContainerDialog({ sessionId, imageTags, onCreated, onClose }: { sessionId: string; imageTags: string[]; onCreated(): void; onClose(): void }) {
  const t = useTranslate();
  const [image, setImage] = useState("");
  const [name, setName] = useState("");
  const [ports, setPorts] = useState("");
  const [volumes, setVolumes] = useState("");
  const [command, setCommand] = useState("");
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  const create = async () => {
    setWorking(true);
    setError("");
    try {
      await ContainersAPI.CreateContainer(sessionId, name.trim(), image.trim(), command.trim(), specLines(ports), specLines(volumes));
      onCreated();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setWorking(false);
    }
  };
  return (
    <ModalFrame onClose={onClose} className="containers-dialog" labelledBy="container-create-title">
      <h3 id="container-create-title">{t("containers.createTitle")}</h3>
      <label className="containers-field">
        <span>{t("containers.image")}</span>
        <input className="input" list="container-image-tags" value={image} autoFocus placeholder={t("containers.createImagePh")} onChange={(e) => setImage(e.target.value)} data-create="image" />
        <datalist id="container-image-tags">
          {imageTags.map((tag) => (
            <option key={tag} value={tag} />
          ))}
        </datalist>
      </label>
      <label className="containers-field">
        <span>{t("containers.name")}</span>
        <input className="input" value={name} placeholder={t("containers.createNamePh")} onChange={(e) => setName(e.target.value)} data-create="name" />
      </label>
      <label className="containers-field">
        <span>{t("containers.portsMap")}</span>
        <textarea className="input" rows={2} value={ports} placeholder={t("containers.portsPh")} onChange={(e) => setPorts(e.target.value)} />
      </label>
      <label className="containers-field">
        <span>{t("containers.volumes")}</span>
        <textarea className="input" rows={2} value={volumes} placeholder={t("containers.volumesPh")} onChange={(e) => setVolumes(e.target.value)} />
      </label>
      <label className="containers-field">
        <span>{t("containers.command")}</span>
        <input className="input" value={command} placeholder={t("containers.createCmdPh")} onChange={(e) => setCommand(e.target.value)} data-create="command" />
      </label>
      {error !== "" && <ErrorText className="side-panel-error" text={error} />}
      <div className="containers-dialog-buttons">
        <button className="btn" onClick={onClose}>
          {t("form.cancel")}
        </button>
        <button className="btn primary" disabled={working || image.trim() === ""} onClick={() => void create()} data-create="ok">
          {working && <Spinner />}
          {working ? t("containers.loading") : t("containers.create")}
        </button>
      </div>
    </ModalFrame>
  );
}

export function NetworkDialog({ onCreate, onClose }: { onCreate(name: string, driver: string): void; onClose(): void }) {
  const t = useTranslate();
  const [name, setName] = useState("");
  const [driver, setDriver] = useState<string>("bridge");
  const ok = () => {
    if (name.trim() === "") return;
    onClose();
    onCreate(name.trim(), driver);
  };
  return (
    <ModalFrame onClose={onClose} className="containers-dialog" labelledBy="network-create-title">
      <h3 id="network-create-title">{t("networks.create")}</h3>
      <label className="containers-field">
        <span>{t("networks.createPrompt")}</span>
        <input className="input" value={name} autoFocus placeholder="my-network" onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === "Enter" && ok()} />
      </label>
      <label className="containers-field">
        <span>{t("networks.driver")}</span>
        <select className="input" value={driver} onChange={(e) => setDriver(e.target.value)}>
          {networkDrivers.map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>
      </label>
      <div className="containers-dialog-buttons">
        <button className="btn" onClick={onClose}>
          {t("form.cancel")}
        </button>
        <button className="btn primary" disabled={name.trim() === ""} onClick={ok}>
          {t("form.ok")}
        </button>
      </div>
    </ModalFrame>
  );
}

export function HubDialog({ onPull, onClose }: { onPull(reference: string): void; onClose(): void }) {
  const t = useTranslate();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<HubImage[] | null>(null);
  const [repo, setRepo] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [tags, setTags] = useState<string[] | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  const run = async (work: () => Promise<void>) => {
    setWorking(true);
    setError("");
    try {
      await work();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setWorking(false);
    }
  };
  const searchHub = () => {
    if (query.trim() === "") return;
    void run(async () => setResults((await ContainersAPI.SearchHub(query.trim())) ?? []));
  };
  const searchTags = (repository: string, text: string) => {
    setTags(null);
    void run(async () => setTags((await ContainersAPI.SearchTags(repository, text.trim())) ?? []));
  };
  return (
    <ModalFrame onClose={onClose} className="containers-dialog hub" labelledBy="hub-title">
      <h3 id="hub-title">{t("containers.searchTitle")}</h3>
      {repo === null ? (
        <>
          <div className="containers-search">
            <input className="input" value={query} autoFocus placeholder={t("containers.searchPh")} onChange={(e) => setQuery(e.target.value)} onKeyDown={(e) => e.key === "Enter" && searchHub()} />
            <button className="btn" disabled={working || query.trim() === ""} onClick={searchHub}>
              {working && <Spinner />}
              {t("containers.search")}
            </button>
          </div>
          {error !== "" && <ErrorText className="side-panel-error" text={error} />}
          {results && results.length === 0 && error === "" && <div className="side-panel-note">{t("containers.hubEmpty")}</div>}
          <div className="containers-hub-list">
            {(results ?? []).map((r) => (
              <div key={r.name} className="containers-hub-row">
                <div className="containers-hub-text">
                  <span className="containers-hub-name">
                    {r.name} {r.official && <CheckIcon />}
                  </span>
                  {r.description && <span className="containers-hub-desc">{r.description}</span>}
                </div>
                <button
                  className="btn small"
                  title={t("containers.tagPick")}
                  onClick={() => {
                    setRepo(r.name);
                    setFilter("");
                    searchTags(r.name, "");
                  }}
                >
                  {t("containers.tag")}
                </button>
              </div>
            ))}
          </div>
        </>
      ) : (
        <>
          <div className="containers-search">
            <button className="btn small" onClick={() => setRepo(null)}>
              {t("containers.back")}
            </button>
            <span className="containers-hub-name">
              {repo} {t("containers.tags")}
            </span>
          </div>
          <div className="containers-search">
            <input className="input" value={filter} placeholder={t("containers.tagSearchPh")} onChange={(e) => setFilter(e.target.value)} onKeyDown={(e) => e.key === "Enter" && searchTags(repo, filter)} />
            <button className="btn" disabled={working} onClick={() => searchTags(repo, filter)}>
              {working && <Spinner />}
              {t("containers.search")}
            </button>
          </div>
          {error !== "" && <ErrorText className="side-panel-error" text={error} />}
          {working && (
            <div className="side-panel-note busy-text">
              <Spinner />
              {t("sftp.loading")}
            </div>
          )}
          {tags && tags.length === 0 && error === "" && <div className="side-panel-note">{t("containers.hubEmpty")}</div>}
          <div className="containers-hub-list">
            {(tags ?? []).map((tag) => (
              <div key={tag} className="containers-hub-row">
                <span className="containers-hub-name">{tag}</span>
                <button
                  className="btn small primary"
                  onClick={() => {
                    onClose();
                    onPull(`${repo}:${tag}`);
                  }}
                >
                  {t("containers.pull")}
                </button>
              </div>
            ))}
          </div>
        </>
      )}
    </ModalFrame>
  );
}

export interface AttachMenuProps {
  network: NetworkView;
  x: number;
  y: number;
  containers: ContainerView[];
  onConfirm(ids: string[]): void;
  onClose(): void;
}

export function AttachMenu({ network, x, y, containers, onConfirm, onClose }: AttachMenuProps) {
  const t = useTranslate();
  const [checked, setChecked] = useState<string[]>([]);
  const order = useRef(containers.map((c) => c.id));
  const toggle = (id: string) => setChecked((c) => (c.includes(id) ? c.filter((x) => x !== id) : [...c, id]));
  return (
    <PointerMenu x={x} y={y} width={300} height={280} onClose={onClose} className="containers-attach">
      <div className="pointer-menu-title">{t("containers.attachTitle", { name: network.name })}</div>
      {containers.length === 0 ? (
        <div className="side-panel-note">{t("networks.noContainers")}</div>
      ) : (
        containers.map((c) => (
          <label key={c.id} className="containers-attach-row">
            <input type="checkbox" checked={checked.includes(c.id)} onChange={() => toggle(c.id)} />
            <span className="containers-attach-text">
              <span>{c.name}</span>
              <span className="pointer-menu-sub">{`${c.image} · ${containerStateText(c.status, t)}`}</span>
            </span>
          </label>
        ))
      )}
      <div className="containers-dialog-buttons">
        <button className="btn small" onClick={onClose}>
          {t("form.cancel")}
        </button>
        <button
          className="btn small primary"
          disabled={checked.length === 0}
          onClick={() => {
            onClose();
            onConfirm(order.current.filter((id) => checked.includes(id)));
          }}
        >
          {t("networks.attachChecked", { n: String(checked.length) })}
        </button>
      </div>
    </PointerMenu>
  );
}
