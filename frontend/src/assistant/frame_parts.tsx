// Plugs the assistant panel and its resize handle into the frame beside the workspace:
// shown while the AI switch is on and the active tab is a terminal or database tab.
import { AiResizeHandle } from "../frame/AiResizeHandle";
import { useLayout } from "../stores/layout_store";
import { registerFrameSlot, type FrameSlotProps } from "../tabs/content_registry";
import { AssistantPanel } from "./AssistantPanel";

function AssistantSlot({ tab }: FrameSlotProps) {
  const open = useLayout((s) => s.aiOpen);
  const width = useLayout((s) => s.aiWidth);
  if (!open || !tab || tab.kind === "settings" || tab.kind === "browser") return null;
  return (
    <>
      <AiResizeHandle />
      <div className="ai-panel-box" style={{ width }}>
        <AssistantPanel key={tab.sessionId} tab={tab} />
      </div>
    </>
  );
}

registerFrameSlot("sidePanel", AssistantSlot, 30);
