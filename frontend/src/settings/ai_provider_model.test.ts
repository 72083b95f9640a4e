import { describe, expect, it } from "vitest";
import {
  allShownChecked,
  applyPicker,
  initialFields,
  modelChoices,
  openPicker,
  parseModels,
  recordOf,
  setDefaultModel,
  shownModels,
  toggleModel,
  toggleShown,
  type DraftProvider,
  type ProviderFields,
} from "./ai_provider_model";

const stored: DraftProvider = { id: "p1", name: "Local", kind: "", baseUrl: "http://127.0.0.1:1/v1", model: "m2", models: ["m1", "m2"], context: 0, hasKey: true };
const fields = (change: Partial<ProviderFields> = {}): ProviderFields => ({ ...initialFields(null), ...change });
const detected = [{ id: "a" }, { id: "b", name: "Bee Large" }, { id: "c" }];

describe("AI provider editor", () => {
  it("parses models at ASCII and full-width commas, trimmed, blanks dropped", () => {
    expect(parseModels(" gpt-4o ，gpt-4o-mini,, ,llama3 ， ")).toEqual(["gpt-4o", "gpt-4o-mini", "llama3"]);
    expect(parseModels("")).toEqual([]);
  });

  it("starts from the stored provider with an empty key and sends a record from the fields", () => {
    const f = initialFields(stored);
    expect(f).toEqual({ name: "Local", kind: "openai", modelsText: "m1, m2", model: "m2", baseUrl: "http://127.0.0.1:1/v1", key: "", context: "" });
    expect(initialFields({ ...stored, context: 32000, models: [""], model: "" })).toMatchObject({ modelsText: "", context: "32000" });
    expect(recordOf({ ...f, name: " Local ", context: "8192" }, stored)).toEqual({
      id: "p1",
      name: "Local",
      kind: "openai",
      baseUrl: "http://127.0.0.1:1/v1",
      model: "m2",
      models: ["m1", "m2"],
      context: 8192,
      hasKey: false,
    });
    // No active model: the first parsed one; a context that is not a number: 0.
    expect(recordOf(fields({ name: "n", modelsText: "x，y", context: "lots" }), null)).toMatchObject({ id: "", model: "x", models: ["x", "y"], context: 0 });
    expect(recordOf(fields({ name: "n" }), null)).toMatchObject({ model: "", models: [] });
  });

  it("offers the current model first when it is not among the parsed ones, and one empty choice for none", () => {
    expect(modelChoices(fields({ modelsText: "a, b", model: "z" }))).toEqual(["z", "a", "b"]);
    expect(modelChoices(fields({ modelsText: "a, b", model: "b" }))).toEqual(["a", "b"]);
    expect(modelChoices(fields())).toEqual([""]);
  });

  it("opens the picker with the typed models checked and the right default", () => {
    const cases: Array<[string, Partial<ProviderFields>, string[], string]> = [
      ["nothing typed", {}, [], "a"],
      ["active model detected", { modelsText: "b, c", model: "c" }, ["b", "c"], "c"],
      ["active model not detected", { modelsText: "x, c, b", model: "x" }, ["b", "c"], "c"],
    ];
    for (const [what, change, checked, def] of cases) {
      const p = openPicker(detected, fields(change));
      expect([...p.checked].sort(), what).toEqual(checked);
      expect(p.defaultId, what).toBe(def);
    }
    expect(openPicker(null, fields())).toMatchObject({ models: [], defaultId: "" });
  });

  it("moves the default to the first checked model when it is unchecked, also by select none", () => {
    let p = openPicker(detected, fields({ modelsText: "a, b, c", model: "a" }));
    p = toggleModel(p, "a");
    expect(p.defaultId).toBe("b");
    p = toggleModel(p, "a"); // checking again leaves the default
    expect(p.defaultId).toBe("b");
    expect(setDefaultModel(toggleModel(p, "c"), "c").defaultId).toBe("b"); // only checked rows take the default
    expect(allShownChecked(p)).toBe(true);
    const none = toggleShown(p);
    expect(none.checked.size).toBe(0);
    expect(none.defaultId).toBe("");
    const all = toggleShown(none);
    expect([...all.checked].sort()).toEqual(["a", "b", "c"]);
    expect(all.defaultId).toBe("a");
  });

  it("searches id and name ignoring case; select all touches only the shown rows", () => {
    const p = { ...openPicker(detected, fields()), search: "BEE" };
    expect(shownModels(p).map((m) => m.id)).toEqual(["b"]);
    const some = toggleShown(p);
    expect([...some.checked]).toEqual(["b"]);
    expect(allShownChecked({ ...some, search: "zzz" })).toBe(false);
  });

  it("applies the checked ids in detected order with the default as active model", () => {
    let p = openPicker(detected, fields());
    p = toggleModel(toggleModel(p, "c"), "a");
    expect(applyPicker(p)).toEqual({ modelsText: "a, c", model: "a", count: 2 });
    // The default ("a" from the start) unchecked before any other check: the first checked.
    expect(applyPicker(toggleModel(openPicker(detected, fields()), "c"))).toEqual({ modelsText: "c", model: "c", count: 1 });
  });
});
