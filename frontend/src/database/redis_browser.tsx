// The Redis browser: database numbers in the sidebar, the scanned keys (with "load more"
// while the scan goes on) and the chosen key's value.
import { useState } from "react";
import { useStore } from "zustand";
import { Spinner } from "../ui/Spinner";
import { useTranslate } from "../i18n/use_translate";
import type { DBRedisValue } from "../gen/models";
import type { Workbench } from "./workbench_store";

export function RedisNumbers({ bench }: { bench: Workbench }) {
  const dbs = useStore(bench.store, (s) => s.redisDbs);
  const shown = useStore(bench.store, (s) => s.redisDb);
  return (
    <div className="redis-dbs">
      {dbs.map((n) => (
        <button key={n} className={`redis-db${n === shown ? " active" : ""}`} onClick={() => void bench.chooseRedisDb(n)}>
          db{n}
        </button>
      ))}
    </div>
  );
}

export function RedisBrowser({ bench }: { bench: Workbench }) {
  const t = useTranslate();
  const keys = useStore(bench.store, (s) => s.keys);
  const cursor = useStore(bench.store, (s) => s.cursor);
  const chosen = useStore(bench.store, (s) => s.redisKey);
  const value = useStore(bench.store, (s) => s.redisValue);
  const [loadingMore, setLoadingMore] = useState(false);
  const loadMore = async () => {
    setLoadingMore(true);
    try {
      await bench.scanMore();
    } finally {
      setLoadingMore(false);
    }
  };
  return (
    <div className="redis-browser">
      <div className="redis-keys">
        <ul className="redis-key-list">
          {keys.length === 0 && <li className="redis-empty">{t("db.redisNoKeys")}</li>}
          {keys.map((k) => (
            <li key={k.bytes === undefined ? `t${k.text}` : `b${k.bytes}`}>
              <button className={`redis-key${k === chosen ? " active" : ""}`} title={k.text} onClick={() => void bench.chooseKey(k)}>
                {k.text}
              </button>
            </li>
          ))}
        </ul>
        {cursor !== 0 && (
          <button className="btn small redis-more" disabled={loadingMore} onClick={() => void loadMore()}>
            {loadingMore && <Spinner />}
            {t("db.redisMore")}
          </button>
        )}
      </div>
      <div className="redis-value">{value ? <RedisValueView value={value} /> : <p className="redis-hint">{t("db.redisSelectKey")}</p>}</div>
    </div>
  );
}

function valueText(v: unknown): string {
  if (v === undefined || v === null) return "";
  return typeof v === "string" ? v : JSON.stringify(v, null, 2);
}

function RedisValueView({ value }: { value: DBRedisValue }) {
  const t = useTranslate();
  return (
    <>
      <div className="redis-meta">
        <span className="badge redis-type">{value.type}</span>
        {value.size > 0 && <span>{t("db.redisSize", { n: value.size })}</span>}
        <span>{t("db.redisTtl", { n: value.ttl })}</span>
        {value.truncated && <span className="sql-truncated">{t("db.truncated")}</span>}
      </div>
      <pre className="redis-text">{valueText(value.value)}</pre>
    </>
  );
}
