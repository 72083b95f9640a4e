/*
 * Runs single commands on channels of their own over a session's connection, either collecting
 * standard output (Run) or passing lines on as they arrive (RunStream). Both register handlers
 * that share a CommandState, request the command, then block until the channel's end is recorded
 * or the wait is given up. Giving up sends KILL and waits a short grace for the end, but still
 * reports failure. The handlers hold the shared state by shared_ptr, so data arriving after the
 * caller has left still finds it alive.
 */
#include "sshconn/remote_command.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "sshconn/errors.h"
#include "sshconn/exit_payload.h"
#include "sshconn/session.h"

namespace quillo::sshconn {

const base::Error kRemoteCommandTimedOut("remote command timed out");

namespace {

constexpr std::size_t kRunErrorTextBytes = 300;

// Leading blanks stay; a line of nothing but blanks becomes empty, which DeliverLocked then skips.
std::string_view TrimSpacesAndTabs(std::string_view s) {
  std::size_t end = s.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// What a command's channel has delivered so far.
struct CommandState {
  base::Mutex mu;
  base::CondVar cv;
  std::string out GUARDED_BY(mu), err GUARDED_BY(mu);
  std::optional<ChannelEnd> end GUARDED_BY(mu);

  ChannelHandlers Handlers(const std::shared_ptr<CommandState>& self,
                           std::function<void(std::string_view, bool)> on_data) {
    return ChannelHandlers{
        std::move(on_data),
        {},
        [self](const ChannelEnd& e) {
          {
            // The end is stored under the mutex, so a waiter cannot miss it between testing its
            // condition and going to sleep.
            base::MutexLock lock(&self->mu);
            self->end = e;
          }
          self->cv.SignalAll();
        },
    };
  }
  bool WaitEnd(std::chrono::steady_clock::duration d) { return WaitEnd(base::Context::Background(), d); }
  // False when `d` passes or `ctx` ends first.
  bool WaitEnd(const base::Context& ctx, std::chrono::steady_clock::duration d) {
    base::MutexLock lock(&mu);
    cv.WaitFor(&mu, d, [&] {
      mu.AssertHeld();
      return end.has_value() || ctx.Done();
    });
    // Reports the end rather than the cause of waking: a command that ended just as the context
    // did still counts as ended.
    return end.has_value();
  }
};

// Closes the command's channel on every way out.
struct ChannelCloser {
  std::shared_ptr<Channel> channel;
  ~ChannelCloser() { channel->Close(); }
};

}  // namespace

std::string RunError::Text() const {
  std::string_view trimmed = base::TrimSpace(stderr_);
  if (trimmed.empty()) return err_.message();
  return std::string(trimmed.substr(0, kRunErrorTextBytes));
}

base::Error RunError::ToError() const { return base::Error::Wrapping(Text(), err_); }

void LineWriter::DeliverLocked() {
  std::string_view line = TrimSpacesAndTabs(buf_);
  if (!line.empty()) on_line_(line);
  buf_.clear();
  cut_ = false;
}

void LineWriter::Write(std::string_view chunk) {
  base::MutexLock lock(&mu_);
  if (finished_) return;
  while (!chunk.empty()) {
    std::size_t sep = chunk.find_first_of("\r\n");
    std::string_view piece = chunk.substr(0, sep);
    if (!cut_) {
      // With 1,048,570 bytes held, room is 6: a 10-byte piece adds 6 bytes and sets cut_, and
      // later pieces are skipped until a line break resets it.
      std::size_t room = kMaxStreamLine - std::min(kMaxStreamLine, buf_.size());
      buf_.append(piece.substr(0, room));
      cut_ = piece.size() > room;
    }
    // Without a separator the piece stays in buf_, and the next Write continues the same line.
    if (sep == std::string_view::npos) break;
    DeliverLocked();
    chunk.remove_prefix(sep + 1);
  }
}

// Waits for a Write in progress, since both take mu_; a second call does nothing.
void LineWriter::Finish() {
  base::MutexLock lock(&mu_);
  if (finished_) return;
  finished_ = true;
  DeliverLocked();
}

base::Result<std::string> Session::Run(const base::Context& ctx, const std::string& command,
                                       std::chrono::milliseconds timeout, RunError* failure) {
  std::shared_ptr<Conn> conn = Client();
  if (closed_ || conn == nullptr) return base::Fail(kSessionNotConnected);
  auto state = std::make_shared<CommandState>();
  auto channel = conn->OpenSession(state->Handlers(state, [state](std::string_view data, bool is_stderr) {
    base::MutexLock lock(&state->mu);
    std::string& kept = is_stderr ? state->err : state->out;
    // Once the stream's limit is reached this appends nothing, yet the data is still consumed, so
    // the command can run to its end.
    kept.append(data.substr(0, kMaxRunOutput - std::min(kMaxRunOutput, kept.size())));
  }));
  if (!channel) return std::unexpected(channel.error());
  ChannelCloser closer{*channel};
  if (base::Status st = (*channel)->RequestExec(command); !st) return std::unexpected(st.error());

  // Taking the mutex before signalling keeps a cancellation from slipping between the waiter's
  // test and its sleep.
  base::CancelCallback wake(ctx, [state] {
    base::MutexLock lock(&state->mu);
    state->cv.SignalAll();
  });
  if (!state->WaitEnd(ctx, timeout)) {
    (void)(*channel)->SendSignal("KILL");
    state->WaitEnd(kKillGrace);
    // The context's error wins over the timeout when both apply, even if the command ended during
    // the grace.
    if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
    return base::Fail(kRemoteCommandTimedOut);
  }
  base::MutexLock lock(&state->mu);
  if (std::optional<base::Error> err = ExitError(*state->end)) {
    RunError run_error(*err, std::move(state->err));
    if (failure != nullptr) *failure = run_error;
    return base::Fail(run_error.ToError());
  }
  return std::move(state->out);
}

base::Status Session::RunStream(const base::Context& ctx, const std::string& command,
                                std::function<void(std::string_view line)> on_line) {
  std::shared_ptr<Conn> conn = Client();
  if (closed_ || conn == nullptr) return base::Fail(kSessionNotConnected);
  auto state = std::make_shared<CommandState>();
  auto lines = std::make_shared<LineWriter>(std::move(on_line));
  // Both streams share one writer in order of arrival: "ab" from one followed by "cd\n" from the
  // other gives the line "abcd".
  auto channel = conn->OpenSession(
      state->Handlers(state, [lines](std::string_view data, bool) { lines->Write(data); }));
  if (!channel) return std::unexpected(channel.error());
  ChannelCloser closer{*channel};
  if (base::Status st = (*channel)->RequestExec(command); !st) return std::unexpected(st.error());

  base::CancelCallback wake(ctx, [state] {
    base::MutexLock lock(&state->mu);
    state->cv.SignalAll();
  });
  {
    base::MutexLock lock(&state->mu);
    // There is no time limit here; only the command's end or the context stops the wait.
    state->cv.Wait(&state->mu, [&] {
      state->mu.AssertHeld();
      return state->end.has_value() || ctx.Done();
    });
  }
  bool ended;
  {
    base::MutexLock lock(&state->mu);
    ended = state->end.has_value();
  }
  if (!ended) {
    (void)(*channel)->SendSignal("KILL");
    state->WaitEnd(kKillGrace);
    // Needed on this path too: the channel may still deliver data, and on_line must not run after
    // the return.
    lines->Finish();
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }
  // Called before state->mu is taken, so on_line never runs under that lock.
  lines->Finish();
  base::MutexLock lock(&state->mu);
  if (std::optional<base::Error> err = ExitError(*state->end)) return base::Fail(*err);
  return base::Ok();
}

}  // namespace quillo::sshconn
