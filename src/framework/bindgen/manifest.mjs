// Reading and checking the manifests.
import fs from "node:fs";
import path from "node:path";

export const METHOD_PREFIX = "quillo/internal/app.";

export function fnv1a32(text) {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function methodId(service, method) {
  return fnv1a32(`${METHOD_PREFIX}${service}.${method}`);
}

const SCALARS = new Set(["string", "bool", "int", "int64", "float64", "time", "any", "bytes"]);

// "[]map[string]*Rec" → {kind:"list", elem:{kind:"map", elem:{kind:"nullable", elem:{kind:"record", name:"Rec"}}}}
export function parseType(text) {
  if (typeof text !== "string" || text === "") throw new Error(`bad type ${JSON.stringify(text)}`);
  if (text.startsWith("[]")) return { kind: "list", elem: parseType(text.slice(2)) };
  if (text.startsWith("map[string]")) return { kind: "map", elem: parseType(text.slice("map[string]".length)) };
  if (text.startsWith("*")) return { kind: "nullable", elem: parseType(text.slice(1)) };
  if (SCALARS.has(text)) return { kind: "scalar", name: text };
  if (/^[A-Z][A-Za-z0-9_]*$/.test(text)) return { kind: "record", name: text };
  throw new Error(`bad type ${JSON.stringify(text)}`);
}

export function snakeCase(name) {
  return name
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1_$2")
    .toLowerCase();
}

function recordsUsed(type, out) {
  if (type.kind === "record") out.add(type.name);
  else if (type.elem) recordsUsed(type.elem, out);
}

export function loadManifests(files) {
  const manifests = [];
  const records = new Map();
  const services = new Map();
  for (const file of files) {
    let doc;
    try {
      doc = JSON.parse(fs.readFileSync(file, "utf8"));
    } catch (err) {
      throw new Error(`${file}: ${err.message}`);
    }
    const stem = path.basename(file, ".json");
    const m = { file, stem, service: null, records: [] };
    for (const rec of doc.records ?? []) {
      if (records.has(rec.name)) throw new Error(`${file}: record ${rec.name} also defined in ${records.get(rec.name).manifest.file}`);
      const fields = (rec.fields ?? []).map((f) => ({
        key: f.key,
        cpp: f.cpp ?? snakeCase(f.key),
        typeText: f.type,
        type: parseType(f.type),
        optional: !!f.optional,
      }));
      const keys = new Set();
      for (const f of fields) {
        if (!f.key) throw new Error(`${file}: record ${rec.name}: a field without key`);
        if (keys.has(f.key.toLowerCase())) throw new Error(`${file}: record ${rec.name}: key ${f.key} twice`);
        keys.add(f.key.toLowerCase());
      }
      const r = { name: rec.name, cppType: rec.cpp ?? null, include: rec.include ?? null, fields, manifest: m };
      records.set(rec.name, r);
      m.records.push(r);
    }
    if (doc.service) {
      if (services.has(doc.service)) throw new Error(`${file}: service ${doc.service} defined twice`);
      const methods = (doc.methods ?? []).map((mt) => ({
        name: mt.name,
        args: (mt.args ?? []).map((a) => ({ name: a.name, typeText: a.type, type: parseType(a.type) })),
        resultText: mt.result ?? "void",
        result: mt.result && mt.result !== "void" ? parseType(mt.result) : null,
        id: methodId(doc.service, mt.name),
        // The page may cancel the call: the service method takes the call's context first.
        cancellable: !!mt.cancellable,
      }));
      const names = new Set();
      for (const mt of methods) {
        if (names.has(mt.name)) throw new Error(`${file}: ${doc.service}.${mt.name} twice`);
        names.add(mt.name);
      }
      m.service = {
        name: doc.service,
        header: doc.header ?? `app/${snakeCase(doc.service)}.h`,
        methods,
      };
      services.set(doc.service, m.service);
    }
    manifests.push(m);
  }
  // Every id unique across all services of the run; every record named is defined.
  const ids = new Map();
  for (const m of manifests) {
    const used = new Set();
    for (const r of m.records) for (const f of r.fields) recordsUsed(f.type, used);
    if (m.service) {
      for (const mt of m.service.methods) {
        const q = `${m.service.name}.${mt.name}`;
        if (ids.has(mt.id)) throw new Error(`method id ${mt.id} of ${q} collides with ${ids.get(mt.id)}`);
        ids.set(mt.id, q);
        for (const a of mt.args) recordsUsed(a.type, used);
        if (mt.result) recordsUsed(mt.result, used);
      }
    }
    for (const name of used) if (!records.has(name)) throw new Error(`${m.file}: unknown record ${name}`);
    m.uses = [...used].sort();
  }
  return { manifests, records, services };
}
