// Plugs the SFTP panel into the frame beside the workspace: shown while the files switch is
// on and the active tab is a connected SSH terminal.

import { useLayout } from "../stores/layout_store";
import { registerFrameSlot, type FrameSlotProps } from "../tabs/content_registry";
import { SftpPanel } from "./SftpPanel";

function SftpSlot({ tab }: FrameSlotProps) {
  const open = useLayout((s) => s.sftpOpen);
  if (!open || !tab || tab.kind !== "ssh" || tab.status !== "connected") return null;
  return <SftpPanel tab={tab} />;
}

registerFrameSlot("sidePanel", SftpSlot, 10);
