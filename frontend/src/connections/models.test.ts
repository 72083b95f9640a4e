import { describe, expect, it } from "vitest";
import { connectionToSend, groupSuggestions, initialFields, portFromText, secretToSend, splitTags, type SavedConnection } from "./form_model";
import { allTags, connectionAddress, connectionName, filterConnections, groupConnections } from "./picker_model";

const conn = (over: Partial<SavedConnection>): SavedConnection => ({ id: "", name: "", host: "h", port: 22, user: "u", authMode: "password", ...over });

describe("connection form model", () => {
  it.each([
    ["", 22],
    ["abc", 22],
    ["2222", 2222],
    ["0", 1],
    ["70000", 65535],
  ])("port text %j is %d", (text, want) => {
    expect(portFromText(text)).toBe(want);
  });

  it("drops empty tags and trims the group", () => {
    expect(splitTags(" prod, ,web,, ")).toEqual(["prod", "web"]);
    const f = { ...initialFields(null), group: "  team  ", tags: "a,,b,", user: "root" };
    expect(connectionToSend(f, null)).toMatchObject({ id: "", host: "localhost", port: 22, group: "team", tags: ["a", "b"], authMode: "password" });
  });

  it("edits keep the id, show the stored fields and send every secret field as typed", () => {
    const editing = conn({ id: "id1", name: "web", group: "g", tags: ["x", "y"], authMode: "key", forwardAgent: true, createdAt: "2024-01-01T00:00:00Z" });
    const f = initialFields(editing);
    expect(f).toMatchObject({ name: "web", tags: "x, y", authMode: "key", forwardAgent: true, password: "" });
    expect(connectionToSend(f, editing)).toMatchObject({ id: "id1", createdAt: "2024-01-01T00:00:00Z" });
    // A password typed before switching to key mode travels with the key.
    expect(secretToSend({ ...f, password: "pw", privateKey: "KEY" })).toEqual({ password: "pw", privateKey: "KEY", passphrase: "" });
    expect(secretToSend(f)).toEqual({ password: "", privateKey: "", passphrase: "" });
  });

  it("suggests each trimmed group once in first-seen order", () => {
    expect(groupSuggestions([conn({ group: " b " }), conn({ group: "a" }), conn({}), conn({ group: "b" })])).toEqual(["b", "a"]);
  });
});

describe("connection picker model", () => {
  const list = [
    conn({ id: "1", name: "web", host: "10.0.0.1", user: "root", group: "prod", tags: [" prod ", "web"] }),
    conn({ id: "2", name: "db", host: "db.local", user: "admin", group: "prod", tags: ["prod"] }),
    conn({ id: "3", name: "", host: "box", user: "me", port: 0 }),
    conn({ id: "4", name: "api", host: "api.local", user: "root", group: "prod" }),
  ];
  const ids = (l: SavedConnection[]) => l.map((c) => c.id);

  it("collects trimmed tags once", () => {
    expect(allTags(list)).toEqual(["prod", "web"]);
  });

  it.each([
    ["ROOT", null, ["1", "4"]],
    ["me@box", null, ["3"]],
    ["", "prod", ["1", "2"]],
    ["root", "prod", ["1"]],
    ["nothing", null, []],
    ["  ", null, ["1", "2", "3", "4"]],
  ])("search %j with tag %j", (search, tag, want) => {
    expect(ids(filterConnections(list, search, tag))).toEqual(want);
  });

  it("groups in first-met order, sorted by name inside", () => {
    const groups = groupConnections(list);
    expect(groups.map((g) => [g.name, ids(g.connections)])).toEqual([
      ["prod", ["4", "2", "1"]],
      ["", ["3"]],
    ]);
  });

  it("titles an unnamed entry by its address and shows port 0 as 22", () => {
    expect(connectionName(list[2])).toBe("me@box");
    expect(connectionAddress(list[2])).toBe("me@box:22");
    expect(connectionName(list[0])).toBe("web");
  });
});
