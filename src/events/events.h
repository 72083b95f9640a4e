// Event names for the page: one builder per per-object event ("term:%s:output" with the
// object's id in place of %s, inserted unchanged: never escaped or validated), the fixed
// global names, and the stream bound (at most kStreamPieceBytes raw bytes an event).
//
// Thread safety: pure functions and constants.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::events {

std::string TerminalOutput(std::string_view id);  // "term:%s:output"
std::string TerminalExit(std::string_view id);  // "term:%s:exit"
std::string TerminalDisconnected(std::string_view id);  // "term:%s:disconnected"
std::string TerminalReconnected(std::string_view id);  // "term:%s:reconnected"
std::string TerminalClosed(std::string_view id);  // "term:%s:closed"
std::string TerminalUnresponsive(std::string_view id);  // "term:%s:unresponsive"
std::string TerminalResponsive(std::string_view id);  // "term:%s:responsive"
std::string ExecOutput(std::string_view id);  // "exec:%s:output"
std::string ExecExit(std::string_view id);  // "exec:%s:exit"
std::string SftpProgress(std::string_view id);  // "sftp:%s:progress"
std::string SftpDone(std::string_view id);  // "sftp:%s:done"
std::string SftpError(std::string_view id);  // "sftp:%s:error"
std::string SftpPollChanged(std::string_view id);  // "sftppoll:%s:changed"
std::string SftpPollError(std::string_view id);  // "sftppoll:%s:error"
std::string ContainersPollChanged(std::string_view id);  // "containerpoll:%s:changed"
std::string ContainersPollError(std::string_view id);  // "containerpoll:%s:error"
std::string ImagePullProgress(std::string_view id);  // "image:%s:progress"
std::string ImagePullDone(std::string_view id);  // "image:%s:done"
std::string ImagePullError(std::string_view id);  // "image:%s:error"
std::string ContainerLogData(std::string_view id);  // "clogs:%s:data"
std::string ContainerLogDone(std::string_view id);  // "clogs:%s:done"
std::string ContainerLogError(std::string_view id);  // "clogs:%s:error"
std::string DBViewSetSQL(std::string_view id);  // "dbview:%s:set-sql"
std::string AiToken(std::string_view id);  // "ai:%s:token"
std::string AiThinking(std::string_view id);  // "ai:%s:thinking"
std::string AiTool(std::string_view id);  // "ai:%s:tool"
std::string AiChoice(std::string_view id);  // "ai:%s:choice"
std::string AiApproval(std::string_view id);  // "ai:%s:approval"
std::string AiDone(std::string_view id);  // "ai:%s:done"
std::string AiError(std::string_view id);  // "ai:%s:error"

// Global events, written at their emit sites.
inline constexpr std::string_view kSftpDrop = "sftp:drop";
inline constexpr std::string_view kUpdateProgress = "update:progress";
inline constexpr std::string_view kUpdateDone = "update:done";
inline constexpr std::string_view kUpdateError = "update:error";
inline constexpr std::string_view kPluginProgress = "plugin:progress";
inline constexpr std::string_view kPluginDone = "plugin:done";
inline constexpr std::string_view kPluginError = "plugin:error";
inline constexpr std::string_view kAppOpenSftp = "app:open-sftp";
inline constexpr std::string_view kHostKeysUnsaved = "hostkeys:unsaved";  // {"message"}

// Byte streams (terminal and exec output): one event carries at most this many raw bytes.
inline constexpr std::size_t kStreamPieceBytes = 5120;

// Whether `name` is a byte stream's ("term:%s:output", "exec:%s:output").
bool IsStreamEvent(std::string_view name);

}  // namespace quillo::events
