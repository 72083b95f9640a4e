/*
 * Runs a plugin as a child process and exchanges one JSON message per line over its standard
 * streams. Call registers a Waiter under its id, writes the line and sleeps on changed_; a single
 * reader thread matches answers to waiters, keeps the end of standard error and notices when the
 * child is gone. MarkDead then records the cause for good and fails the waiting calls. None of the
 * transport's mutexes is taken while another is held, and changes should keep it so.
 */
#include "harness/mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"

namespace harness::mcp {

namespace qb = quillo::base;
using namespace std::chrono_literals;

namespace {

// After the child has exited, or its standard output has ended, how long the other pipe
// may still deliver what is in it (a grandchild may hold a pipe open for ever).
constexpr auto kDrainGrace = 200ms;
// How long Close lets the child finish by itself before killing it.
constexpr auto kCloseGrace = 3s;

// ReadAvailable reads until the pipe is empty; on a blocking descriptor its last read would hang
// the reader thread.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available; false at end of file or on a read error.
template <typename Fn>
bool ReadAvailable(int fd, Fn&& on_chunk) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      on_chunk(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty but still open, so the result is true; end of file (n of 0)
    // and other errors give false.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

qb::Result<std::shared_ptr<StdioTransport>> StdioTransport::Start(const std::vector<std::string>& command,
                                                                  const std::vector<std::string>& extra_env) {
  qb::SpawnOptions opts;
  opts.argv = command;
  opts.stdin_pipe = true;
  if (!extra_env.empty()) {
    std::vector<std::string> env;
    // The parent's variables are copied in so that the child gets them along with the extra ones.
    // Without extras, opts.env stays unset.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    opts.env = std::move(env);
  }
  std::string program = command.empty() ? "" : command[0];
  auto proc = qb::Process::Spawn(opts);
  if (!proc) return qb::Fail(qb::Error::Wrapping("启动插件 " + program + ": " + proc.error().message(), proc.error()));
  std::shared_ptr<StdioTransport> tr(new StdioTransport(std::move(*proc)));
  // The thread holds a plain pointer on purpose. A shared_ptr would keep the transport alive from
  // its own thread, and the destructor could then run there and try to join itself. The destructor
  // joins before the members go away.
  tr->reader_ = std::thread([t = tr.get()] { t->ReadLoop(); });
  return tr;
}

// A std::thread destroyed while joinable ends the program, so the reader must be joined. The kill
// comes first, because the loop could otherwise wait for as long as the child runs.
StdioTransport::~StdioTransport() {
  if (reader_.joinable()) {
    (void)proc_->Signal(SIGKILL);
    reader_.join();
  }
}

// Once this returns, the child has been waited for, since ReadLoop does that as its last step. It
// must not be called from the reader thread, which it joins.
void StdioTransport::KillAndReap() {
  (void)proc_->Signal(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

void StdioTransport::ReadLoop() {
  int out = proc_->stdout_fd();
  int err = proc_->stderr_fd();
  SetNonBlocking(out);
  SetNonBlocking(err);
  // A line cut at kMaxLine cannot be a whole message: it is dropped like any other line
  // that does not decode.
  qb::LineSplitter lines(kMaxLine, [this](std::string_view line, bool cut) {
    if (!cut && !line.empty()) HandleLine(line);
  });
  bool exited = false;
  std::optional<qb::TimePoint> stop_at;  // set once the output ended or the child exited
  for (;;) {
    qb::TimePoint now = qb::Clock::now();
    if (out < 0 && err < 0) break;
    if (stop_at && now >= *stop_at) break;
    if (!exited && proc_->exit_fd() < 0 && proc_->TryWait()) {  // no pidfd: look now and then
      exited = true;
      if (!stop_at) stop_at = now + kDrainGrace;
    }
    std::vector<pollfd> fds;
    if (out >= 0) fds.push_back({out, POLLIN, 0});
    if (err >= 0) fds.push_back({err, POLLIN, 0});
    if (!exited && proc_->exit_fd() >= 0) fds.push_back({proc_->exit_fd(), POLLIN, 0});
    int timeout_ms = -1;
    if (stop_at) {
      // Rounded up so that poll does not return just before the deadline and spin: 0.4 ms left
      // becomes 1, not 0. Without a deadline poll waits indefinitely, or 100 ms at a time when the
      // child's exit has to be looked for.
      timeout_ms = static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(*stop_at - now).count()));
    } else if (!exited && proc_->exit_fd() < 0) {
      timeout_ms = 100;
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out) {
        if (!ReadAvailable(out, [&](std::string_view chunk) { lines.Feed(chunk); })) {
          out = -1;  // the output ended: what standard error still holds is taken briefly
          if (!stop_at) stop_at = qb::Clock::now() + kDrainGrace;
        }
      } else if (p.fd == err) {
        // The end of standard error alone sets no deadline, as the child may go on answering
        // without it.
        if (!ReadAvailable(err, [&](std::string_view chunk) { KeepStderr(chunk); })) err = -1;
      } else {
        // Only the exit descriptor is left here. The flag also keeps it out of the next poll,
        // where it would stay readable and turn the drain period into a busy loop.
        exited = true;
        if (!stop_at) stop_at = qb::Clock::now() + kDrainGrace;
      }
    }
  }
  // The last line may lack its newline and still be an answer, so it is handled before MarkDead
  // fails the waiting calls.
  lines.Finish();
  std::string tail(qb::TrimSpace(Stderr()));
  MarkDead(qb::Error(tail.empty() ? "插件进程已退出" : "插件进程已退出: " + tail));
  {
    qb::MutexLock lock(&pmu_);
    // A Call may pass its dead check and register only after FailAll has emptied pending_. No
    // answer will reach it, and done_ is what ends its wait.
    done_ = true;
    changed_.SignalAll();
  }
  (void)proc_->Wait();
}

void StdioTransport::KeepStderr(std::string_view chunk) {
  qb::MutexLock lock(&stderr_mu_);
  stderr_.append(chunk);
  if (stderr_.size() > kMaxStderr) {
    // Only the newest bytes are kept. With a limit of 4 and 6 bytes held, cut starts at 2; if byte
    // 2 continues a character, cut moves to 3 and three bytes remain.
    std::size_t cut = stderr_.size() - kMaxStderr;
    // Start the kept part on a character boundary.
    while (cut < stderr_.size() && (static_cast<unsigned char>(stderr_[cut]) & 0xC0) == 0x80) ++cut;
    stderr_.erase(0, cut);
  }
}

void StdioTransport::HandleLine(std::string_view line) {
  auto msg = DecodeResponse(line);
  if (!msg || !msg->method.empty()) return;  // log lines, and the server's own requests
  qb::MutexLock lock(&pmu_);
  auto it = pending_.find(msg->id);
  // An answer may arrive after its Call was cancelled and its entry removed; it is dropped.
  if (it == pending_.end()) return;
  it->second->answer = std::move(*msg);
  // The entry goes under the same lock that sets the answer, because the Waiter lives on the
  // caller's stack and may vanish once that caller wakes.
  pending_.erase(it);
  changed_.SignalAll();
}

std::string StdioTransport::Stderr() const {
  qb::MutexLock lock(&stderr_mu_);
  return stderr_;
}

std::optional<qb::Error> StdioTransport::DeadErr() const {
  qb::MutexLock lock(&dead_mu_);
  return dead_err_;
}

void StdioTransport::MarkDead(const qb::Error& err) {
  {
    qb::MutexLock lock(&dead_mu_);
    // The first cause is kept, so a failed write is not hidden by the exit that follows it.
    if (!dead_err_) dead_err_ = err;
  }
  FailAll();
}

void StdioTransport::FailAll() {
  std::optional<qb::Error> dead = DeadErr();
  std::string text = dead ? dead->message() : "connection closed";
  qb::MutexLock lock(&pmu_);
  for (auto& [id, waiter] : pending_) {
    RpcResponse r;
    r.id = id;
    // Waiting calls see this as a server error: Outcome turns it into "mcp: jsonrpc error -32000:
    // " followed by the cause.
    r.error = RpcError{.code = -32000, .message = text, .data = {}};
    waiter->answer = std::move(r);
  }
  pending_.clear();
  changed_.SignalAll();
}

qb::Result<std::optional<qb::Json>> StdioTransport::Call(const qb::Context& ctx, std::string_view method,
                                                          const qb::Json& params) {
  if (auto dead = DeadErr()) {
    return qb::Fail(qb::Error::Wrapping(dead->message() + "（stderr: " + Stderr() + "）", *dead));
  }
  std::int64_t id = ++next_id_;
  Waiter waiter;
  {
    qb::MutexLock lock(&pmu_);
    // Registered before the write, because the answer can arrive before WriteStdin returns and
    // HandleLine drops ids it does not find.
    pending_[id] = &waiter;
  }
  auto forget = [&] {
    qb::MutexLock lock(&pmu_);
    pending_.erase(id);
  };
  std::string line = EncodeRequest(id, method, params) + "\n";
  qb::Status wrote;
  {
    // Held for the whole line, so that messages from several threads do not mix in the pipe.
    qb::MutexLock lock(&wmu_);
    wrote = proc_->WriteStdin(line);
  }
  if (!wrote) {
    qb::Error e = qb::Error::Wrapping("写插件 stdin: " + wrote.error().message(), wrote.error());
    // Part of the line may already be in the pipe, so the connection is given up for the other
    // callers too. The entry must be gone before returning, since it points to this stack frame.
    MarkDead(e);
    forget();
    return qb::Fail(e);
  }
  // Created before pmu_ is taken and destroyed after it is released, since the callback locks pmu_
  // itself.
  qb::CancelCallback wake(ctx, [this] {
    qb::MutexLock lock(&pmu_);
    changed_.SignalAll();
  });
  qb::MutexLock lock(&pmu_);
  changed_.Wait(&pmu_, [&] {
    pmu_.AssertHeld();
    return waiter.answer.has_value() || done_ || ctx.Done();
  });
  // The answer is looked at first, so one that arrived together with a cancellation is still
  // returned.
  if (waiter.answer) return Outcome(std::move(*waiter.answer));
  pending_.erase(id);
  if (auto cerr = ctx.Err()) return qb::Fail(*cerr);
  // Released before Stderr takes its own mutex.
  lock.Unlock();
  return qb::Fail("插件进程已退出（stderr: " + Stderr() + "）");
}

qb::Status StdioTransport::Notify(const qb::Context&, std::string_view method, const qb::Json& params) {
  std::string line = EncodeRequest(0, method, params) + "\n";
  qb::MutexLock lock(&wmu_);
  return proc_->WriteStdin(line);
}

// Closing standard input asks the child to finish; done_ reports that the reader has seen it end.
// The reader thread is not joined here but in the destructor or KillAndReap.
qb::Status StdioTransport::Close() {
  if (DeadErr()) return qb::Ok();
  // A writer stuck on a child that reads nothing keeps wmu_; the kill below frees it.
  if (wmu_.TryLock()) {
    proc_->CloseStdin();
    wmu_.Unlock();
  }
  bool ended = false;
  {
    qb::MutexLock lock(&pmu_);
    ended = changed_.WaitFor(&pmu_, kCloseGrace, [&] {
      pmu_.AssertHeld();
      return done_;
    });
  }
  if (!ended) (void)proc_->Signal(SIGKILL);
  return qb::Ok();
}

qb::Result<std::unique_ptr<Client>> DialStdio(const qb::Context& ctx, const std::vector<std::string>& command,
                                              const std::vector<std::string>& extra_env) {
  if (command.empty() || command[0].empty()) return qb::Fail("stdio 插件命令为空");
  auto tr = StdioTransport::Start(command, extra_env);
  if (!tr) return qb::Fail(tr.error());
  auto client = Client::Dial(ctx, *tr);
  if (!client) {
    (*tr)->KillAndReap();
    return qb::Fail(client.error());
  }
  return client;
}

}  // namespace harness::mcp
