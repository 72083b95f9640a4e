#include "harness/tools/bash.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/process.h"
#include "harness/tools/args.h"
#include "harness/tools/paths.h"
#include "harness/tools/sandbox.h"

namespace harness::tools {

namespace qb = quillo::base;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::int64_t kDefaultTimeoutMs = 120000;
constexpr std::int64_t kMaxTimeoutMs = 600000;
constexpr milliseconds kKillGrace{5000};
// Once bash has exited (or the run's context ended), how long output from children it left
// behind is still read: the same wait delay as the kill after the interrupt.
constexpr milliseconds kDrainGrace{5000};
constexpr std::size_t kTailBytes = 65536;
constexpr std::string_view kDenialText = "Operation not permitted";
// How the kernel sandboxes refuse a file access (Landlock: EACCES, bubblewrap's read-only
// mounts: EROFS), searched for only in confined runs.
constexpr std::string_view kConfinedDenialTexts[] = {"Permission denied", "Read-only file system"};
constexpr std::string_view kUnconfinedNote =
    "[sandbox: this system's kernel offers no sandbox, so bash is not confined to the workspace; only the file "
    "tools keep to it]";
constexpr int kTrapSignal = 5;

std::int64_t Clamp(std::int64_t v, std::int64_t def, std::int64_t max) {
  if (v <= 0) return def;
  return v > max ? max : v;
}

std::string TailBytes(std::string_view s, std::size_t n) {
  return std::string(s.size() <= n ? s : s.substr(s.size() - n));
}

// The program's environment without the model credential, then `extra`; a later entry
// replaces an earlier one of the same name in place.
std::vector<std::string> CommandEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t> index;
  auto add = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (name == "OPENAI_API_KEY") return;
    if (auto it = index.find(name); it != index.end()) {
      env[it->second] = std::move(entry);
      return;
    }
    index[name] = env.size();
    env.push_back(std::move(entry));
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const auto& e : extra) add(e);
  return env;
}

// Output of one foreground run: everything up to the tail size in memory, past it the whole
// output in an artifacts file and only the tail in memory.
class Collector {
 public:
  Collector(Artifacts* artifacts, bool confined) : artifacts_(artifacts), confined_(confined) {}

  void Add(std::string_view chunk) {
    // The denial text may straddle two chunks.
    if (!denied_) {
      std::string window = carry_ + std::string(chunk);
      denied_ = window.find(kDenialText) != std::string::npos;
      std::size_t longest = kDenialText.size();
      for (std::string_view t : kConfinedDenialTexts) {
        denied_ = denied_ || (confined_ && window.find(t) != std::string::npos);
        longest = std::max(longest, t.size());
      }
      carry_ = TailBytes(window, longest - 1);
    }
    total_ += chunk.size();
    if (total_ > kTailBytes && !spilled_) {
      spilled_ = true;
      if (artifacts_ != nullptr) {
        qb::Result<ArtifactFile> f = artifacts_->Create("bash");
        if (f) {
          file_.emplace(std::move(*f));
          if (!file_->Write(mem_)) file_ok_ = false;
        }
      }
    }
    if (spilled_ && file_ && file_ok_ && !file_->Write(chunk)) file_ok_ = false;
    mem_.append(chunk);
    if (mem_.size() > 2 * kTailBytes) mem_.erase(0, mem_.size() - kTailBytes);
  }

  bool denied() const { return denied_; }
  std::string Tail() const { return TailBytes(mem_, kTailBytes); }

  // The answer's form of the output.
  std::string Text() const {
    if (total_ <= kTailBytes) return mem_;
    std::string out;
    if (file_ && file_ok_) out += "full output saved to " + file_->path() + file_->CutNote() + "\n";
    out += "…(truncated to tail)\n";
    out += Tail();
    return out;
  }

  // Drops the artifacts file of output that is being replaced.
  void Discard() {
    if (file_) file_->Discard();
  }

 private:
  Artifacts* artifacts_;
  const bool confined_;
  std::string mem_;
  std::string carry_;
  std::size_t total_ = 0;
  bool denied_ = false;
  bool spilled_ = false;
  bool file_ok_ = true;
  std::optional<ArtifactFile> file_;
};

struct RunOutcome {
  std::optional<qb::Error> start_error;
  qb::ExitInfo exit;
  bool canceled = false;  // the context ended before the command did
};

// How one run is started: the kernel ruleset it runs under (-1: none), whether the context's
// end interrupts it before the kill, whether what it leaves running dies with it, and a
// context whose end kills the group at once, without the grace (the session is closing).
struct RunMode {
  int ruleset = -1;
  const sock_fprog* filter = nullptr;
  bool interrupt = true;
  bool reap_group = false;
  const qb::Context* kill_now = nullptr;
};

// Runs `argv` (bash, perhaps inside bubblewrap) to its end, handing output to `sink` as it
// arrives. When ctx ends the group gets SIGINT (if `interrupt`) and SIGKILL 5 s later (at
// once when `kill_now` ends); a cancelled run's group is killed whole before bash is reaped,
// so children it left behind end with it.
RunOutcome RunCommand(const qb::Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& env, RunMode mode,
                      const std::function<void(std::string_view)>& sink) {
  RunOutcome outcome;
  qb::SpawnOptions opts{.argv = argv,
                        .env = env,
                        .dir = dir,
                        .merge_stderr = true,
                        .stdin_pipe = false,
                        .landlock_ruleset = mode.ruleset,
                        .seccomp_filter = mode.filter};
  qb::Result<std::unique_ptr<qb::Process>> spawned = qb::Process::Spawn(opts);
  if (!spawned) {
    outcome.start_error = spawned.error();
    return outcome;
  }
  qb::Process& proc = **spawned;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    outcome.start_error = qb::Error("create pipe: " + std::string(std::strerror(errno)));
    (void)proc.Signal(SIGKILL);
    proc.Wait();
    return outcome;
  }
  auto wake_up = [fd = wake[1]] {
    char c = 1;
    (void)!::write(fd, &c, 1);
  };
  std::optional<qb::CancelCallback> on_cancel, on_kill;
  on_cancel.emplace(ctx, wake_up);
  if (mode.kill_now != nullptr) on_kill.emplace(*mode.kill_now, wake_up);
  auto now_or_never = [&] { return mode.kill_now != nullptr && mode.kill_now->Done(); };

  int out_fd = proc.stdout_fd();
  std::optional<steady_clock::time_point> canceled_at, exited_at;
  bool killed = false;
  char buf[65536];
  while (true) {
    // Not reaped yet: until then the group id cannot be reused and stays safe to signal.
    if (!exited_at && proc.Exited()) exited_at = steady_clock::now();
    auto now = steady_clock::now();
    if (exited_at) {
      // The wait for late output counts from the exit or the context's end, whichever came first.
      auto from = canceled_at ? std::min(*canceled_at, *exited_at) : *exited_at;
      if (out_fd < 0 || now - from >= kDrainGrace || now_or_never()) break;
      if (!canceled_at && ctx.Done()) {
        outcome.canceled = true;
        break;
      }
    }
    if (!canceled_at && (ctx.Done() || now_or_never()) && !exited_at) {
      canceled_at = now;
      outcome.canceled = true;
      if (mode.interrupt) (void)proc.Signal(SIGINT);
    }
    if (canceled_at && !killed && !exited_at && (now - *canceled_at >= kKillGrace || now_or_never())) {
      (void)proc.Signal(SIGKILL);
      killed = true;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 20);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char drain[16];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) {
        sink(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_fd = -1;  // end of output; keep waiting for the exit
      }
    }
  }
  on_cancel.reset();
  on_kill.reset();
  ::close(wake[0]);
  ::close(wake[1]);
  if (outcome.canceled || mode.reap_group) (void)proc.Signal(SIGKILL);
  outcome.exit = proc.Wait();
  return outcome;
}

struct Args {
  std::string command;
  std::string description;
  std::int64_t timeout_ms = 0;
  std::string workdir;
  bool run_in_background = false;
  std::string sandbox_permissions;
  std::string justification;
};

class BashTool {
 public:
  explicit BashTool(BashDeps deps) : deps_(std::move(deps)) {}

  qb::Result<Result> Call(const qb::Context& ctx, std::string_view raw) {
    Args a;
    if (auto st = DecodeJSON(raw, {{"command", &a.command},
                                   {"description", &a.description},
                                   {"timeoutMs", &a.timeout_ms},
                                   {"workdir", &a.workdir},
                                   {"run_in_background", &a.run_in_background},
                                   {"sandbox_permissions", &a.sandbox_permissions},
                                   {"justification", &a.justification}});
        !st) {
      return qb::Fail(st.error());
    }
    if (qb::TrimSpace(a.command).empty()) return qb::Fail("command is required");
    std::string dir = a.workdir.empty()                 ? deps_.workspace
                      : !a.workdir.starts_with('/') ? deps_.workspace + "/" + a.workdir
                                                        : a.workdir;
    bool escalated = false;
    if (!a.sandbox_permissions.empty()) {
      if (qb::TrimSpace(a.justification).empty()) return qb::Fail("sandbox_permissions requires a one-sentence justification");
      if (LastDenied() != a.command) {
        return qb::Fail(
            "sandbox_permissions is only valid as a one-shot retry of a command the sandbox just denied; there is no "
            "recorded denial for this exact command — run it without sandbox_permissions first and read the denial "
            "marker");
      }
      std::shared_ptr<Host> host = deps_.host ? deps_.host() : nullptr;
      if (host == nullptr ||
          !host->ApproveEscalation(ctx, "bash", a.command, a.sandbox_permissions, a.justification).approved) {
        return qb::Fail(
            "the escalation was rejected (or no host is available to approve it) — this is final for this command: "
            "stop and explain; other commands may still be attempted");
      }
      SetLastDenied("");
      escalated = true;
    }
    if (a.run_in_background) return Background(a, dir, escalated);
    return Foreground(ctx, a, dir, escalated);
  }

 private:
  std::vector<std::string> Env() const { return CommandEnv(deps_.env ? deps_.env() : std::vector<std::string>{}); }
  bool WriteLimitOn() const { return deps_.fs != nullptr && deps_.fs->Limits().first; }

  std::string LastDenied() {
    quillo::base::MutexLock lock(&mu_);
    return last_denied_;
  }
  void SetLastDenied(std::string cmd) {
    quillo::base::MutexLock lock(&mu_);
    last_denied_ = std::move(cmd);
  }

  // The kernel confinement of a run under the file policy's flags; none for an escalated run.
  struct Confinement {
    SandboxKind kind = SandboxKind::kNone;
    ShellConfinement spec;
    std::optional<ShellRuleset> rules;  // Landlock's
    std::optional<qb::Error> error;     // the sandbox could not be set up: nothing may run
    std::string note;                   // what is not enforced, said with every answer
    bool confined() const { return kind != SandboxKind::kNone; }
    RunMode Mode() const {
      return {.ruleset = rules ? rules->fd() : -1,
              .filter = confined() && SeccompWorks() ? SocketFilter() : nullptr};
    }
    qb::Result<std::vector<std::string>> Argv(const std::string& command, const std::string& dir) const {
      std::vector<std::string> argv = {"bash", "-c", command};
      if (kind == SandboxKind::kBubblewrap) return BubblewrapArgv(spec, dir, argv);
      return argv;
    }
  };
  Confinement Confine(bool escalated) const {
    Confinement c;
    if (escalated || deps_.fs == nullptr) return c;
    auto [write_limit, read_limit] = deps_.fs->Limits();
    if (!write_limit && !read_limit) return c;
    SandboxKind kind = deps_.sandbox ? *deps_.sandbox : BestSandbox();
    if (kind == SandboxKind::kNone) {
      c.note = kUnconfinedNote;
      return c;
    }
    std::vector<std::string> protect = deps_.protect, readable;
    if (deps_.artifacts != nullptr && !deps_.artifacts->Dir().empty()) {
      protect.push_back(deps_.artifacts->Dir());
      readable.push_back(deps_.artifacts->Dir());
    }
    c.spec = {.write_limit = write_limit,
              .read_limit = read_limit,
              .own = {deps_.fs->workspace(), RealPath(deps_.fs->workspace())},
              .kept = deps_.fs->KeptFolders(),
              .protect = protect,
              .readable = readable};
    // A folder kept read-only must exist: else bash could make it. A protected one only
    // matters inside a writable folder, where it is made too.
    std::vector<std::pair<std::string, mode_t>> make;
    if (kind == SandboxKind::kBubblewrap) {
      for (const auto& k : c.spec.kept) make.emplace_back(k, 0755);
    }
    if (write_limit) {
      std::vector<std::string> writable = {c.spec.own[1], "/tmp", "/var/tmp", "/dev/shm"};
      if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') writable.push_back(RealPath(t));
      for (const auto& p : protect) {
        std::string real = RealPath(p);
        if (std::any_of(writable.begin(), writable.end(), [&](const std::string& w) { return PathWithin(real, w); })) {
          make.emplace_back(p, 0700);
        }
      }
    }
    for (const auto& [dir, mode] : make) {
      if (auto st = qb::MakeDirs(dir, mode); !st) {
        c.error = qb::Error("sandbox: " + st.error().message());
        return c;
      }
    }
    if (kind == SandboxKind::kLandlock) {
      qb::Result<ShellRuleset> rules = ShellRuleset::Build(c.spec);
      if (!rules) {
        c.error = qb::Error("sandbox: " + rules.error().message());
        return c;
      }
      c.rules.emplace(std::move(*rules));
    }
    c.kind = kind;
    c.note = ConfinementNote(kind, c.spec);
    return c;
  }

  qb::Result<Result> Background(const Args& a, const std::string& dir, bool escalated) {
    if (deps_.jobs == nullptr) return qb::Fail("background jobs are unavailable in this session");
    std::vector<std::string> env = Env();
    std::string command = a.command;
    auto confine = std::make_shared<Confinement>(Confine(escalated));
    if (confine->error) return qb::Fail(*confine->error);
    qb::Context kill_now = deps_.jobs->StopContext();
    std::string id = deps_.jobs->StartStream(
        "stream", a.description.empty() ? a.command : a.description,
        [command, dir, env, confine, kill_now](const qb::Context& ctx, const JobManager::OutputFn& out) -> qb::Status {
          if (!confine->note.empty()) out(confine->note + "\n");
          qb::Result<std::vector<std::string>> argv = confine->Argv(command, dir);
          if (!argv) return qb::Fail(argv.error());
          RunMode mode = confine->Mode();
          mode.interrupt = false;
          mode.reap_group = true;
          mode.kill_now = &kill_now;
          RunOutcome r = RunCommand(ctx, *argv, dir, env, mode, out);
          if (r.start_error) return qb::Fail(*r.start_error);
          out("\n[exit code: " + std::to_string(r.exit.code) + "]\n");
          if (r.exit.code == 0) return qb::Ok();
          return qb::Fail(r.exit.Text());
        });
    std::string text = "background job started: " + id + " (read with job_output, stop with job_kill)";
    if (!confine->note.empty()) text += "\n" + confine->note;
    return TextResult(std::move(text));
  }

  qb::Result<Result> Foreground(const qb::Context& call_ctx, const Args& a, const std::string& dir, bool escalated) {
    const auto limit = milliseconds(Clamp(a.timeout_ms, kDefaultTimeoutMs, kMaxTimeoutMs));
    qb::Context ctx = call_ctx.WithTimeout(limit);
    std::vector<std::string> env = Env();
    Confinement confine = Confine(escalated);
    if (confine.error) return qb::Fail(*confine.error);
    auto collector = std::make_unique<Collector>(deps_.artifacts.get(), confine.confined());
    qb::Result<std::vector<std::string>> argv = confine.Argv(a.command, dir);
    if (!argv) return qb::Fail(argv.error());
    RunOutcome r = RunCommand(ctx, *argv, dir, env, confine.Mode(),
                              [&](std::string_view s) { collector->Add(s); });

    bool failed = r.start_error || r.exit.code != 0;
    if (!escalated && failed && WriteLimitOn() && (collector->denied() || r.exit.signal == kTrapSignal)) {
      SetLastDenied(a.command);
      std::shared_ptr<Host> host = deps_.host ? deps_.host() : nullptr;
      bool approved = host != nullptr && host->ApproveEscalation(qb::Context::Background(), "bash", a.command,
                                                                 "danger-full-access",
                                                                 a.description.empty() ? a.command : a.description)
                                             .approved;
      SetLastDenied("");
      if (!approved) {
        std::string text = collector->Tail() + "\n" + std::string(kSandboxMarker) +
                           "\n\nthe command was blocked by the file sandbox and the user declined to grant it wider "
                           "access — this is final for this command: stop and explain; do not try other ways around "
                           "it (other commands may still be attempted)";
        collector->Discard();
        return TextResult(std::move(text));
      }
      // Approved: the same command again, outside the sandbox.
      collector->Discard();
      confine.kind = SandboxKind::kNone;
      confine.rules.reset();
      confine.note.clear();
      collector = std::make_unique<Collector>(deps_.artifacts.get(), false);
      r = RunCommand(ctx, {"bash", "-c", a.command}, dir, env, {}, [&](std::string_view s) { collector->Add(s); });
    }

    if (r.canceled) {
      // The partial output is not returned, so nothing may point at a file of it.
      collector->Discard();
      if (call_ctx.Done()) return qb::Fail(*call_ctx.Err());
      return qb::Fail("command timed out after " + qb::FormatDuration(limit) + " (kill after SIGINT grace)");
    }
    std::string text = Answer(r, collector->Text());
    if (!confine.note.empty()) text += "\n" + confine.note;
    return TextResult(std::move(text));
  }

  static std::string Answer(const RunOutcome& r, const std::string& output) {
    if (r.start_error) return "[exit code: -1] " + r.start_error->message() + "\n" + output;
    if (r.exit.code == 0 && r.exit.signal == 0) {
      if (qb::TrimSpace(output).empty()) return "(no output) [exit code: 0]";
      return output + "\n[exit code: 0]";
    }
    return output + "\n[exit code: " + std::to_string(r.exit.code) + "]";
  }

  const BashDeps deps_;
  quillo::base::Mutex mu_;
  std::string last_denied_;
};

}  // namespace

void RegisterBash(Registry& registry, BashDeps deps) {
  auto tool = std::make_shared<BashTool>(std::move(deps));
  registry.Register("bash", [tool](const qb::Context& ctx, std::string_view args) { return tool->Call(ctx, args); });
}

}  // namespace harness::tools
