import { describe, expect, it } from "vitest";
import { renderSegments, splitBlocks, type Segment } from "./markdown";

const html = (segs: Segment[]) => segs.map((s) => (s.kind === "html" ? s.html : `<CODE ${s.lang}>${s.code}</CODE>`)).join("");

// Renders into a detached element and reports anything that could run or fetch.
function hazards(markup: string): string[] {
  const box = document.createElement("div");
  box.innerHTML = markup;
  const found: string[] = [];
  for (const el of Array.from(box.querySelectorAll("*"))) {
    const tag = el.tagName.toLowerCase();
    if (["script", "img", "iframe", "object", "embed", "svg", "style", "form", "input", "video", "audio", "link", "meta"].includes(tag)) found.push(tag);
    for (const a of Array.from(el.attributes)) {
      if (a.name.startsWith("on") || a.name === "style" || a.name === "src") found.push(`${tag}[${a.name}]`);
      if (a.name === "href" && !/^https?:\/\//i.test(a.value)) found.push(`href=${a.value}`);
    }
  }
  return found;
}

describe("markdown of model answers", () => {
  it.each([
    ["raw image with handler", "<img src=x onerror=alert(1)>"],
    ["script tag", "<script>alert(1)</script>"],
    ["inline svg", '<svg onload="alert(1)"></svg>'],
    ["iframe", '<iframe src="https://a.example"></iframe>'],
    ["javascript link", "[click](javascript:alert(1))"],
    ["javascript link, mixed case and blanks", "[click]( JaVaScRiPt:alert(1) )"],
    ["entity-encoded javascript link", "[click](&#106;avascript:alert(1))"],
    ["data link", "[x](data:text/html;base64,PHNjcmlwdD4=)"],
    ["file link", "[x](file:///etc/passwd)"],
    ["markdown image", "![x](https://a.example/t.png)"],
    ["autolink to javascript", "<javascript:alert(1)>"],
    ["attribute break-out in a link title", '[x](https://a.example "a\\" onmouseover=\\"alert(1)")'],
    ["html block inside a list", "- item\n\n  <div onclick=alert(1)>x</div>"],
    ["style tag", "<style>body{display:none}</style>"],
  ])("%s stays harmless", (_name, input) => {
    const out = html(renderSegments(input));
    expect(hazards(out)).toEqual([]);
  });

  it("keeps hostile text visible as text", () => {
    const box = document.createElement("div");
    box.innerHTML = html(renderSegments("see <img src=x onerror=alert(1)> here"));
    expect(box.textContent).toContain("<img src=x onerror=alert(1)>");
  });

  it("keeps http and https links, marked so the opened page gets no opener", () => {
    const box = document.createElement("div");
    box.innerHTML = html(renderSegments("[a](https://a.example/x) and [b](http://b.example)"));
    const links = Array.from(box.querySelectorAll("a"));
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://a.example/x", "http://b.example"]);
    expect(links.every((a) => a.getAttribute("rel") === "noopener noreferrer")).toBe(true);
  });

  it("gives fenced code its own segment with its language and exact text", () => {
    const segs = renderSegments("Run:\n\n```bash\nls -la <dir> && echo '</code>'\n```\n\nDone.");
    expect(segs.map((s) => s.kind)).toEqual(["html", "code", "html"]);
    expect(segs[1]).toEqual({ kind: "code", lang: "bash", code: "ls -la <dir> && echo '</code>'" });
  });

  it("cuts blocks at blank lines but never inside a fence", () => {
    const text = "para one\nstill one\n\n```\na\n\nb\n```\n\n\n- list\n\n~~~sh\n```\n\n~~~\ntail";
    expect(splitBlocks(text)).toEqual(["para one\nstill one", "```\na\n\nb\n```", "- list", "~~~sh\n```\n\n~~~\ntail"]);
  });

  it("an unclosed fence while streaming stays one block", () => {
    expect(splitBlocks("intro\n\n```py\nx = 1\n\ny = 2")).toEqual(["intro", "```py\nx = 1\n\ny = 2"]);
  });
});
