// get_terminal_context, list_sessions, bash_ssh, bash_local and invoke_app_feature: the tools
// that see and drive the user's terminal.
#include <algorithm>

#include "aitools/args.h"
#include "aitools/redact.h"
#include "aitools/tool_set.h"
#include "base/format.h"

namespace quillo::aitools {

namespace {

constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::string_view kSent = "command sent to the terminal; output will appear in the session";

base::Result<std::string> RunInTerminal(const base::Context& ctx, const std::string& command, const ToolContext& tc) {
  if (!tc.pty_writer) return base::Fail("no active terminal to write to");
  // A stopped turn types nothing more into the user's terminal.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (auto st = tc.pty_writer->Write(command + "\n"); !st) {
    return base::Fail(base::Error::Wrap("write to terminal", st.error()));
  }
  return std::string(kSent);
}

base::Result<std::string> CommandArg(const base::Json& args) {
  std::string command = Str(args, "command");
  if (command.empty()) return base::Fail("command is required");
  if (command.size() > kMaxCommandBytes) {
    return base::Fail("command too long (" + std::to_string(command.size()) + " > " +
                      std::to_string(kMaxCommandBytes) + " chars)");
  }
  return command;
}

// Whole seconds of timeoutMs: 60 when under a second, at most 300.
int ClampTimeout(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (s <= 0) return 60;
  return static_cast<int>(std::min<std::int64_t>(s, 300));
}

base::Result<std::string> GetTerminalContext(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  base::Json out = base::Json{{"kind", tc.kind}, {"host", tc.host}, {"user", tc.user}, {"session", tc.session_id}};
  if (tc.kind == "local") {
    out["platform"] = "linux";
    std::optional<std::string> cwd = tc.cwd ? tc.cwd() : std::nullopt;
    if (!cwd && tc.runner) {
      if (auto pwd = tc.runner->Run(ctx, "pwd", 5)) cwd = *pwd;
    }
    if (cwd) out["cwd"] = *cwd;
  }
  if (tc.scrollback) {
    std::int64_t n = IntField(args, "max_chars", 4000);
    // What the terminal shows may hold secrets the user typed or a command printed.
    std::string text = n > 0 ? Redact(base::TrimSpace(tc.scrollback(n))) : std::string();
    if (!text.empty()) out["scrollback"] = text;
  }
  return MapJson(out);
}

base::Result<std::string> ListSessions(const base::Context&, const base::Json&, const ToolContext& tc) {
  if (!tc.sessions) return base::Fail("session listing is not available");
  base::Json list = nullptr;
  if (auto got = tc.sessions->List()) {
    list = base::Json::array();
    for (const auto& s : *got) list.push_back(ToJson(s));
  }
  return base::JsonCompact(base::Json{{"sessions", list}});
}

base::Result<std::string> BashSsh(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  if (tc.kind != "ssh" || !tc.runner) return base::Fail("bash_ssh requires an active SSH session");
  auto command = CommandArg(args);
  if (!command) return base::Fail(command.error());
  if (BoolField(args, "foreground", true)) return RunInTerminal(ctx, *command, tc);
  int seconds = ClampTimeout(IntField(args, "timeoutMs", 0));
  if (ctx.Err()) return base::Fail(*ctx.Err());
  auto out = tc.runner->Run(ctx, *command, seconds);
  // A failure reaches the model as its error text alone, redacted like the output.
  if (!out) return base::Fail(Redact(out.error().message()));
  base::Json rec = base::Json::object();
  rec["command"] = *command;
  rec["stdout"] = TruncateOutput(Redact(*out));
  rec["exitCode"] = 0;
  return base::JsonCompact(rec);
}

base::Result<std::string> BashLocal(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  if (tc.kind != "local") return base::Fail("bash_local requires an active local terminal session");
  auto command = CommandArg(args);
  if (!command) return base::Fail(command.error());
  return RunInTerminal(ctx, *command, tc);
}

base::Result<std::string> InvokeAppFeature(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!tc.features) return base::Fail("app feature invocation is not available");
  std::string feature = Str(args, "feature");
  if (feature.empty()) return base::Fail("feature is required");
  base::Json fargs = base::Json::object();
  if (auto it = args.find("args"); it != args.end() && it->is_object()) fargs = *it;
  if (feature != "open_sftp" && feature != "open_container_terminal" && feature != "start_tunnel") {
    return base::Fail("unknown feature " + base::Quote(feature));
  }
  auto text = tc.features->Invoke(feature, fargs);
  if (!text) return base::Fail(text.error());
  return text->empty() ? std::string("ok") : *text;
}

}  // namespace

std::shared_ptr<const Tool> GetTerminalContextTool() {
  return MakeTool({
      "get_terminal_context",
      "Return the active terminal's session kind (ssh/local), host, user, cwd, platform and recent terminal "
      "output from the session's ring buffer. Terminal output is NOT provided anywhere else - call this FIRST when "
      "the user's request depends on what's on their screen, references previous output/errors, or after running a "
      "command to see what it printed. If you haven't looked at the terminal yet this conversation, call this "
      "before answering.",
      [] {
        return Schema({{"max_chars", PropInt("Maximum characters of recent terminal output to return (default 4000).")}});
      },
      GetTerminalContext,
  });
}

std::shared_ptr<const Tool> ListSessionsTool() {
  return MakeTool({
      "list_sessions",
      "List all live terminal sessions (SSH and local), with their id, kind, host, and user. Use to pick a target "
      "session for an operation.",
      [] { return Schema({}); },
      ListSessions,
  });
}

std::shared_ptr<const Tool> BashSshTool() {
  return MakeTool({
      "bash_ssh",
      "Run a shell command on the remote host of the active SSH session. Two modes. Foreground (default): executes "
      "in the user's live terminal so the user SEES the command and its output; returns immediately without "
      "capturing output. Use it for interactive or long-running commands and for simple tasks. Background "
      "(foreground=false): runs off-screen and returns stdout/stderr/exit code. Use it for multi-step work where "
      "only the final answer matters. Remote host only: for this machine use bash_local (visible) or the bash tool "
      "(off-screen). Caps: command <= 4096 chars, timeoutMs <= 300000. Secret-looking values in background output "
      "are redacted.",
      [] {
        return Schema(
            {{"command", PropStr("The shell command line to run on the remote host.")},
             {"description", PropStr("A short, plain-language description of what this command does.")},
             {"timeoutMs", PropInt("Background execution only: timeout in milliseconds (default 60000, max 300000).")},
             {"foreground", PropBool("Run in the user's live terminal (default true). Set false to run off-screen with "
                                     "captured output.")}},
            {"command", "description"});
      },
      BashSsh,
  });
}

std::shared_ptr<const Tool> BashLocalTool() {
  return MakeTool({
      "bash_local",
      "Run a command in the user's LIVE local terminal by typing it and pressing Enter, so the user sees the command "
      "and its output. Returns immediately; the output is not captured back. Local sessions only — off-screen local "
      "execution: use the bash tool; remote execution: use bash_ssh. Caps: command <= 4096 chars.",
      [] {
        return Schema({{"command", PropStr("The command line to type into the local terminal.")},
                       {"description", PropStr("A short, plain-language description of what this command does.")}},
                      {"command", "description"});
      },
      BashLocal,
  });
}

std::shared_ptr<const Tool> InvokeAppFeatureTool() {
  return MakeTool({
      "invoke_app_feature",
      "Invoke a built-in app feature. Features: 'open_sftp' (open the SFTP file browser), 'open_container_terminal' "
      "{containerId, title} (open a docker exec terminal), 'start_tunnel' {remote, listen} (start a local port "
      "forward on the active SSH session). Use to drive the app on the user's behalf.",
      [] {
        return Schema({{"feature", PropStr("The app feature to invoke.")},
                       {"args", PropObject("Arguments for the feature.")}},
                      {"feature"});
      },
      InvokeAppFeature,
  });
}

}  // namespace quillo::aitools
