// The page's copy of the event names the back end emits: per-object names carry the
// object's id unchanged between area and occurrence.
const perObject = (area: string, occurrence: string) => (id: string) => `${area}:${id}:${occurrence}`;

export const TerminalOutput = perObject("term", "output");
export const TerminalExit = perObject("term", "exit");
export const TerminalDisconnected = perObject("term", "disconnected");
export const TerminalReconnected = perObject("term", "reconnected");
export const TerminalClosed = perObject("term", "closed");
export const TerminalUnresponsive = perObject("term", "unresponsive");
export const TerminalResponsive = perObject("term", "responsive");
export const ExecOutput = perObject("exec", "output");
export const ExecExit = perObject("exec", "exit");
export const SftpProgress = perObject("sftp", "progress");
export const SftpDone = perObject("sftp", "done");
export const SftpError = perObject("sftp", "error");
export const SftpPollChanged = perObject("sftppoll", "changed");
export const SftpPollError = perObject("sftppoll", "error");
export const ContainersPollChanged = perObject("containerpoll", "changed");
export const ContainersPollError = perObject("containerpoll", "error");
export const ImagePullProgress = perObject("image", "progress");
export const ImagePullDone = perObject("image", "done");
export const ImagePullError = perObject("image", "error");
export const ContainerLogData = perObject("clogs", "data");
export const ContainerLogDone = perObject("clogs", "done");
export const ContainerLogError = perObject("clogs", "error");
export const DBViewSetSQL = perObject("dbview", "set-sql");
export const AiToken = perObject("ai", "token");
export const AiThinking = perObject("ai", "thinking");
export const AiTool = perObject("ai", "tool");
export const AiChoice = perObject("ai", "choice");
export const AiApproval = perObject("ai", "approval");
export const AiDone = perObject("ai", "done");
export const AiError = perObject("ai", "error");

export const SftpDrop = "sftp:drop";
export const UpdateProgress = "update:progress";
export const UpdateDone = "update:done";
export const UpdateError = "update:error";
export const PluginProgress = "plugin:progress";
export const PluginDone = "plugin:done";
export const PluginError = "plugin:error";
export const AppWindowDrag = "app:window-drag";
export const HostKeysUnsaved = "hostkeys:unsaved";
