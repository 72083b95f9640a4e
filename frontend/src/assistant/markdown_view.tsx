// A model answer drawn as markdown. The answer is cut into blocks; each block is drawn by a
// memoised piece keyed by its position, so while a long answer streams only its last block
// is parsed again. Links open through the framework's http/https rule, never in the page.
import { memo, useMemo, type MouseEvent } from "react";
import { openUrl } from "../runtime/window";
import { opensOutside } from "../browser/address";
import { renderSegments, splitBlocks } from "./markdown";
import { CodeBlock } from "./code_block";

const Block = memo(function Block({ text, runIn }: { text: string; runIn?: string }) {
  const segments = useMemo(() => renderSegments(text), [text]);
  return (
    <div className="ai-block">
      {segments.map((s, i) =>
        s.kind === "code" ? (
          <CodeBlock key={i} code={s.code} lang={s.lang} runIn={runIn} />
        ) : (
          // The markup comes from the sanitising renderer (raw HTML escaped, links checked).
          <div key={i} className="ai-md" dangerouslySetInnerHTML={{ __html: s.html }} />
        ),
      )}
    </div>
  );
});

function openLink(e: MouseEvent) {
  const a = (e.target as Element).closest?.("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (opensOutside(href)) openUrl(href);
}

export function MarkdownView({ text, runIn }: { text: string; runIn?: string }) {
  const blocks = useMemo(() => splitBlocks(text), [text]);
  return (
    <div className="ai-answer" onClick={openLink} onAuxClick={openLink}>
      {blocks.map((b, i) => (
        <Block key={i} text={b} runIn={runIn} />
      ))}
    </div>
  );
}
