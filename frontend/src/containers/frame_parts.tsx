// Plugs the containers panel into the frame beside the workspace: shown while the containers
// switch is on and the active tab is a connected terminal, rebuilt for each session.

import { useTranslate } from "../i18n/use_translate";
import { useLayout } from "../stores/layout_store";
import { registerFrameSlot, type FrameSlotProps } from "../tabs/content_registry";
import { PanelBoundary } from "../ui/PanelBoundary";
import { ContainersPanel } from "./ContainersPanel";

function ContainersSlot({ tab }: FrameSlotProps) {
  const t = useTranslate();
  const open = useLayout((s) => s.containersOpen);
  if (!open || !tab || (tab.kind !== "ssh" && tab.kind !== "local") || tab.status !== "connected") return null;
  return (
    <PanelBoundary key={tab.sessionId} title={t("containers.crashed")}>
      <ContainersPanel tab={tab} />
    </PanelBoundary>
  );
}

registerFrameSlot("sidePanel", ContainersSlot, 20);
