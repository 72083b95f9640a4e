import { describe, expect, it } from "vitest";
import { Connection } from "../services/backend";
import { recentConnections } from "./recent";
import { connectionAddress, connectionName } from "../connections/picker_model";

describe("recent connections", () => {
  it("list the six most recently updated, unreadable times last", () => {
    const all = [
      ["c1", "2026-01-01T00:00:00Z"],
      ["c2", "2026-03-01T00:00:00Z"],
      ["bad", "yesterday"],
      ["c3", "2026-02-01T00:00:00.5+01:00"],
      ["c4", "2026-05-01T00:00:00Z"],
      ["c5", "2026-04-01T00:00:00Z"],
      ["c6", "2026-06-01T00:00:00Z"],
      ["c7", "2026-07-01T00:00:00Z"],
    ].map(([id, updatedAt]) => Connection.createFrom({ id, updatedAt }));
    expect(recentConnections(all).map((c) => c.id)).toEqual(["c7", "c6", "c4", "c5", "c2", "c3"]);
    expect(recentConnections(all, 10)[7].id).toBe("bad");
  });

  it("show the name or user@host, and port 22 for a stored 0", () => {
    const c = Connection.createFrom({ host: "srv", user: "ops", port: 0 });
    expect([connectionName(c), connectionAddress(c)]).toEqual(["ops@srv", "ops@srv:22"]);
    const named = Connection.createFrom({ name: "prod", host: "srv", user: "ops", port: 2201 });
    expect([connectionName(named), connectionAddress(named)]).toEqual(["prod", "ops@srv:2201"]);
  });
});
