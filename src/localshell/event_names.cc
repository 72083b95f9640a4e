/*
 * Builds the event names through one helper, so the public functions differ only in area and
 * occurrence.
 */
#include "localshell/event_names.h"

namespace quillo::localshell {
namespace {

// Parts are joined without escaping: "term", "7" and "exit" give "term:7:exit". An id with a colon
// in it would therefore yield a name with more than three parts.
std::string Name(std::string_view area, std::string_view id, std::string_view occurrence) {
  std::string name(area);
  name += ':';
  name += id;
  name += ':';
  name += occurrence;
  return name;
}

}  // namespace

std::string TerminalOutputEvent(std::string_view id) { return Name("term", id, "output"); }
std::string TerminalExitEvent(std::string_view id) { return Name("term", id, "exit"); }
std::string TerminalDisconnectedEvent(std::string_view id) { return Name("term", id, "disconnected"); }
std::string TerminalClosedEvent(std::string_view id) { return Name("term", id, "closed"); }
std::string ExecOutputEvent(std::string_view id) { return Name("exec", id, "output"); }
std::string ExecExitEvent(std::string_view id) { return Name("exec", id, "exit"); }

}  // namespace quillo::localshell
