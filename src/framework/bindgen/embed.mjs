#!/usr/bin/env node
// Turns the built page (a folder) into a C++ source with EmbeddedPage(): every file as a
// byte array, served by path.
//   node embed.mjs DIST_DIR OUT.cc
import fs from "node:fs";
import path from "node:path";

const [dist, out] = process.argv.slice(2);
const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

function walk(dir) {
  const files = [];
  for (const name of fs.readdirSync(dir).sort()) {
    const p = path.join(dir, name);
    if (fs.statSync(p).isDirectory()) files.push(...walk(p));
    else files.push(p);
  }
  return files;
}

const files = walk(dist);
if (!files.some((f) => path.relative(dist, f) === "index.html")) {
  console.error(`embed: ${dist} has no index.html`);
  process.exit(1);
}
let text = "// Generated from the built page by src/framework/bindgen/embed.mjs; do not edit.\n";
text += '#include "framework/assets.h"\n\nnamespace quillo::framework {\nnamespace {\n\n';
const rows = [];
files.forEach((f, i) => {
  const data = fs.readFileSync(f);
  const bytes = [];
  for (let j = 0; j < data.length; j++) bytes.push(data[j]);
  let body = "";
  for (let j = 0; j < bytes.length; j += 32) body += bytes.slice(j, j + 32).join(",") + ",\n";
  text += `const unsigned char kFile${i}[] = {\n${body}0};\n\n`;
  const rel = "/" + path.relative(dist, f).split(path.sep).join("/");
  const mime = MIME[path.extname(f)] ?? "application/octet-stream";
  rows.push(`    {${JSON.stringify(rel)}, ${JSON.stringify(mime)}, std::string_view(reinterpret_cast<const char*>(kFile${i}), ${data.length})},`);
});
text += `const Asset kPage[] = {\n${rows.join("\n")}\n};\n\n}  // namespace\n\n`;
text += "AssetHandler EmbeddedPage() { return TableAssets(kPage, sizeof(kPage) / sizeof(kPage[0])); }\n\n";
text += "}  // namespace quillo::framework\n";
fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, text);
