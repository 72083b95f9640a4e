// Plugs the containers panel into the frame beside the workspace: shown while the containers
// switch is on and the active tab is a connected terminal, rebuilt for each session.

import { useLayout } from "../stores/layout_store";
import { registerFrameSlot, type FrameSlotProps } from "../tabs/content_registry";
import { ContainersPanel, PanelBoundary } from "./ContainersPanel";

function ContainersSlot({ tab }: FrameSlotProps) {
  const open = useLayout((s) => s.containersOpen);
  if (!open || !tab || (tab.kind !== "ssh" && tab.kind !== "local") || tab.status !== "connected") return null;
  return (
    <PanelBoundary key={tab.sessionId} label="ContainerPanel">
      <ContainersPanel tab={tab} />
    </PanelBoundary>
  );
}

registerFrameSlot("sidePanel", ContainersSlot, 20);
