// Remote one-off commands beside a session's shell: the failure record RunError and the
// LineWriter that cuts streamed output into lines. Session::Run and Session::RunStream
// (declared in session.h, built in remote_command.cc) use them; the local command runner
// makes RunError values the same way.
//
// Thread safety: RunError is an immutable value. LineWriter serialises its own writes, so
// two copy tasks may feed one writer; its callback runs on the writing thread, one line
// at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace quillo::sshconn {

extern const base::Error kRemoteCommandTimedOut;  // "remote command timed out"

// After KILL, a timed-out or cancelled command is awaited at most this long.
inline constexpr std::chrono::seconds kKillGrace{2};

// What a command may make us hold, as for a command on this machine: a one-shot command
// keeps this much of each of its streams (the rest is read and dropped), a streamed line
// this many bytes (the rest of a longer line is dropped).
inline constexpr std::size_t kMaxRunOutput = 256u << 20;
inline constexpr std::size_t kMaxStreamLine = 1u << 20;

// A command that ran and failed: the exit error and everything it wrote to standard error.
class RunError {
 public:
  RunError(base::Error err, std::string stderr_output)
      : err_(std::move(err)), stderr_(std::move(stderr_output)) {}

  const base::Error& err() const { return err_; }
  const std::string& stderr_output() const { return stderr_; }
  // The standard error trimmed of white space and cut to its first 300 bytes, or the exit
  // error's text when that is empty.
  std::string Text() const;
  // As an error value: Text(), unwrapping (cause()) to err().
  base::Error ToError() const;

 private:
  base::Error err_;
  std::string stderr_;
};

// Cuts a byte stream into lines at CR or LF (so CRLF too), drops trailing spaces and tabs
// and never delivers an empty line; leading white space stays. A line is cut at
// kMaxStreamLine bytes, so output without line breaks holds no more than that.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}

  void Write(std::string_view chunk);
  // Delivers the unterminated rest; every later write is dropped, so the callback never
  // runs once Finish has returned.
  void Finish();

 private:
  base::Mutex mu_;  // held across on_line_, so lines never overlap
  std::function<void(std::string_view)> on_line_;
  void DeliverLocked() REQUIRES(mu_);

  std::string buf_ GUARDED_BY(mu_);
  bool cut_ GUARDED_BY(mu_) = false;  // the line outgrew the bound: drop until its end
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace quillo::sshconn
