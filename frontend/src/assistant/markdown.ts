// Markdown of model answers made safe to show. Model output is untrusted: raw HTML is
// escaped (markdown-it with html off), images are not fetched (their markup stays text),
// and only http and https links become links; the panel opens them through the
// framework's opening rule, never by navigating. Fenced code comes out as its own
// segment so the panel can draw it with its copy and run buttons.
//
// A streaming answer is cut into top-level blocks at blank lines outside fences: every
// block but the last is finished and keeps its rendering while the stream grows.
import MarkdownIt from "markdown-it";
import { opensOutside } from "../browser/address";

const md = new MarkdownIt({ html: false, linkify: false, breaks: false });
md.disable(["image"]);
md.validateLink = (url: string) => opensOutside(url.trim());
const defaultLinkOpen = md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet("rel", "noopener noreferrer");
  return defaultLinkOpen(tokens, idx, options, env, self);
};

export type Segment = { kind: "html"; html: string } | { kind: "code"; lang: string; code: string };

// The segments of one markdown text, in order.
export function renderSegments(text: string): Segment[] {
  const tokens = md.parse(text, {});
  const out: Segment[] = [];
  let from = 0;
  const flushHtml = (to: number) => {
    if (to > from) {
      const html = md.renderer.render(tokens.slice(from, to), md.options, {});
      if (html !== "") out.push({ kind: "html", html });
    }
  };
  tokens.forEach((tok, i) => {
    if ((tok.type === "fence" || tok.type === "code_block") && tok.level === 0) {
      flushHtml(i);
      out.push({ kind: "code", lang: tok.info.trim().split(/\s+/, 1)[0] ?? "", code: tok.content.replace(/\n$/, "") });
      from = i + 1;
    }
  });
  flushHtml(tokens.length);
  return out;
}

const fenceOpen = /^ {0,3}(`{3,}|~{3,})/;

// Cuts `text` into top-level blocks: a blank line outside a fence ends a block.
export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split("\n")) {
    const m = fenceOpen.exec(line);
    if (fence === null && m) fence = m[1];
    else if (fence !== null && m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null;
    if (fence === null && line.trim() === "" && current.length > 0) {
      blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    if (line.trim() === "" && current.length === 0) continue;
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}
