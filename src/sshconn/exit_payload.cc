/*
 * Turns the end of a remote channel into a payload or an error, both worded by EndText, which
 * looks at the exit status first, then the signal, then the channel's own error.
 */
#include "sshconn/exit_payload.h"

#include "base/format.h"

namespace quillo::sshconn {

const base::Error kCommandFailed("remote command failed");

namespace {

// The message of an end that is not a clean exit; empty for exit status 0.
std::string EndText(const ChannelEnd& end) {
  if (end.exit_status) return *end.exit_status != 0 ? base::ExitStatusText(*end.exit_status) : "";
  if (!end.exit_signal.empty()) return "killed by signal " + end.exit_signal;
  if (end.error) return end.error->message();
  return "remote shell exited without exit status or exit signal";
}

}  // namespace

base::Json ExitPayload(const ChannelEnd& end) {
  base::Json p = base::Json::object();
  p["code"] = end.exit_status ? *end.exit_status : -1;
  p["message"] = EndText(end);
  return p;
}

std::optional<base::Error> ExitError(const ChannelEnd& end) {
  if (end.exit_status && *end.exit_status == 0) return std::nullopt;
  // A channel error is passed on as it is only when neither a status nor a signal arrived, so it
  // does not match kCommandFailed.
  if (!end.exit_status && end.exit_signal.empty() && end.error) return *end.error;
  return base::Error::Wrapping(EndText(end), kCommandFailed);
}

}  // namespace quillo::sshconn
