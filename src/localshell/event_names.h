// Names of the events shells and exec sessions send, built from the object id unchanged.
// Kept here until the shared event-name package exists; the texts are the page's contract.
//
// Free functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillo::localshell {

std::string TerminalOutputEvent(std::string_view id);        // "term:<id>:output"
std::string TerminalExitEvent(std::string_view id);          // "term:<id>:exit"
std::string TerminalDisconnectedEvent(std::string_view id);  // "term:<id>:disconnected"
std::string TerminalClosedEvent(std::string_view id);        // "term:<id>:closed"
std::string ExecOutputEvent(std::string_view id);            // "exec:<id>:output"
std::string ExecExitEvent(std::string_view id);              // "exec:<id>:exit"

}  // namespace quillo::localshell
