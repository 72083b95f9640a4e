#!/usr/bin/env node
// Generates both sides of the page bridge from the service manifests (*.json): the C++
// record structs, their JSON codecs and the dispatch glue, and the page's models and call
// functions. One manifest per service (or records only); record names are global across
// the manifests of one run.
//
//   node bindgen.mjs --cpp OUT --table FnName --ns quillo::app MANIFEST_DIR_OR_FILE...
//   node bindgen.mjs --ts OUT MANIFEST_DIR_OR_FILE...
import fs from "node:fs";
import path from "node:path";
import { loadManifests, methodId, parseType } from "./manifest.mjs";
import { generateCpp } from "./gen_cpp.mjs";
import { generateTs } from "./gen_ts.mjs";

function main(argv) {
  const opts = { inputs: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--cpp" || a === "--ts" || a === "--table" || a === "--ns" || a === "--runtime") {
      opts[a.slice(2)] = argv[++i];
    } else {
      opts.inputs.push(a);
    }
  }
  const files = [];
  for (const input of opts.inputs) {
    // A manifest folder with no service yet is not kept by git: nothing to generate from it.
    if (!fs.existsSync(input)) continue;
    if (fs.statSync(input).isDirectory()) {
      for (const f of fs.readdirSync(input).sort()) if (f.endsWith(".json")) files.push(path.join(input, f));
    } else {
      files.push(input);
    }
  }
  const model = loadManifests(files);
  const outputs = new Map();
  if (opts.cpp) {
    for (const [name, text] of generateCpp(model, { ns: opts.ns ?? "quillo::app", table: opts.table ?? "Services" })) {
      outputs.set(path.join(opts.cpp, name), text);
    }
  }
  if (opts.ts) {
    for (const [name, text] of generateTs(model, { runtime: opts.runtime ?? "../runtime/calls" })) {
      outputs.set(path.join(opts.ts, name), text);
    }
  }
  for (const [file, text] of outputs) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    // Unchanged outputs keep their time so nothing rebuilds for nothing.
    if (fs.existsSync(file) && fs.readFileSync(file, "utf8") === text) continue;
    fs.writeFileSync(file, text);
  }
}

export { methodId, parseType };

try {
  main(process.argv.slice(2));
} catch (err) {
  console.error(`bindgen: ${err.message}`);
  process.exit(1);
}
