/*
 * Builds the names of per-object events by joining an area, an object's id and an occurrence with
 * colons, and recognises the names that carry byte streams. The builders differ only in the two
 * fixed parts they hand to Fill, and a receiver has to use the same spelling. Nothing is stored or
 * sent here. Renaming the "output" occurrence or the "term" or "exec" area also means changing
 * IsStreamEvent, which spells out those texts itself.
 */
#include "events/events.h"

namespace quillo::events {

namespace {

std::string Fill(std::string_view area, std::string_view id, std::string_view occurrence) {
  std::string name;
  // The 2 is for the two colons, so the appends need no further allocation: "term", "7" and
  // "output" give "term:7:output".
  name.reserve(area.size() + id.size() + occurrence.size() + 2);
  name.append(area).append(":").append(id).append(":").append(occurrence);
  return name;
}

}  // namespace

bool IsStreamEvent(std::string_view name) {
  constexpr std::string_view kEnd = ":output";
  std::string_view area = name.substr(0, 5);
  // The length test asks for an id of at least one byte: "term:output" ends in ":output" but has
  // 11 bytes, not more than 5 + 7 = 12, so it is refused. Both prefixes are five bytes long, which
  // the substr above relies on.
  return (area == "term:" || area == "exec:") && name.ends_with(kEnd) && name.size() > area.size() + kEnd.size();
}

std::string TerminalOutput(std::string_view id) { return Fill("term", id, "output"); }
std::string TerminalExit(std::string_view id) { return Fill("term", id, "exit"); }
std::string TerminalDisconnected(std::string_view id) { return Fill("term", id, "disconnected"); }
std::string TerminalReconnected(std::string_view id) { return Fill("term", id, "reconnected"); }
std::string TerminalClosed(std::string_view id) { return Fill("term", id, "closed"); }
std::string TerminalUnresponsive(std::string_view id) { return Fill("term", id, "unresponsive"); }
std::string TerminalResponsive(std::string_view id) { return Fill("term", id, "responsive"); }
std::string ExecOutput(std::string_view id) { return Fill("exec", id, "output"); }
std::string ExecExit(std::string_view id) { return Fill("exec", id, "exit"); }
std::string SftpProgress(std::string_view id) { return Fill("sftp", id, "progress"); }
std::string SftpDone(std::string_view id) { return Fill("sftp", id, "done"); }
std::string SftpError(std::string_view id) { return Fill("sftp", id, "error"); }
// A separate area keeps a poll's error apart from a transfer's error when both have the same id.
std::string SftpPollChanged(std::string_view id) { return Fill("sftppoll", id, "changed"); }
std::string SftpPollError(std::string_view id) { return Fill("sftppoll", id, "error"); }
std::string ContainersPollChanged(std::string_view id) { return Fill("containerpoll", id, "changed"); }
std::string ContainersPollError(std::string_view id) { return Fill("containerpoll", id, "error"); }
std::string ImagePullProgress(std::string_view id) { return Fill("image", id, "progress"); }
std::string ImagePullDone(std::string_view id) { return Fill("image", id, "done"); }
std::string ImagePullError(std::string_view id) { return Fill("image", id, "error"); }
std::string ContainerLogData(std::string_view id) { return Fill("clogs", id, "data"); }
std::string ContainerLogDone(std::string_view id) { return Fill("clogs", id, "done"); }
std::string ContainerLogError(std::string_view id) { return Fill("clogs", id, "error"); }
std::string DBViewSetSQL(std::string_view id) { return Fill("dbview", id, "set-sql"); }
std::string AiToken(std::string_view id) { return Fill("ai", id, "token"); }
std::string AiThinking(std::string_view id) { return Fill("ai", id, "thinking"); }
std::string AiTool(std::string_view id) { return Fill("ai", id, "tool"); }
std::string AiChoice(std::string_view id) { return Fill("ai", id, "choice"); }
std::string AiApproval(std::string_view id) { return Fill("ai", id, "approval"); }
std::string AiDone(std::string_view id) { return Fill("ai", id, "done"); }
std::string AiError(std::string_view id) { return Fill("ai", id, "error"); }

}  // namespace quillo::events
