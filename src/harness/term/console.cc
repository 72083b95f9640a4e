/*
 * Runs the agent from a terminal, either as a line-by-line conversation (PlainREPL) or for a
 * single task (RunTask). HandleLine sends each line to a command, a shell call or the model. Work
 * that can be interrupted is bracketed by BeginTurn and EndTurn, which publish a cancellable
 * context in turn_ under the lock, so that InterruptTurn can stop it from another thread. RunInput
 * and RunTask both start a second model run when background work has left notices.
 */
#include "harness/term/console.h"

#include <ctime>
#include <cstdio>

#include "base/format.h"
#include "harness/agent/goals.h"
#include "harness/llm/message.h"
#include "harness/term/task_host.h"

namespace harness::term {

namespace qb = quillo::base;
using qb::Fail;
using qb::MutexLock;

namespace {

constexpr std::string_view kHelp =
    "/help   显示本帮助\n!cmd    行首感叹号直接执行 shell 命令（如 !git status，不经模型）\n/plan   "
    "进入计划模式（exit_plan_mode 呈计划）；再输一次退出\n/model  查看已配置模型；/model 提供商/模型 切换\n/resume "
    "列出历史会话；/resume N 恢复第 N 条\n/goal   查看当前 goal 状态\n/new    保存当前会话并开新会话（/clear "
    "同效）\n/exit   退出（/quit 同效；会话在每轮回复后自动保存）";

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(std::string_view text) {
  // stdout is flushed first so that earlier output appears before the error when both go to one
  // terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The first non-blank line of a notice.
std::string FirstNonBlankLine(std::string_view text) {
  std::size_t at = 0;
  // The bound includes size() so that an empty text or a last empty line is handled without a
  // special case; at then becomes size() + 1 and the loop ends. The line found is returned with
  // its surrounding spaces.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!qb::TrimSpace(line).empty()) return std::string(line);
    at = end + 1;
  }
  return "";
}

std::string When(std::chrono::system_clock::time_point t) {
  // ParseStamp gives the zero time for a name without a readable stamp, so such sessions show a
  // word instead of a 1970 date.
  if (t == std::chrono::system_clock::time_point{}) return "更早";
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

void Console::Wire(bool tty) {
  auto ui = std::make_unique<StdoutUI>(tty, stdout);
  ui->Wire(app_.Root());
  ui_ = std::move(ui);
}

qb::Context Console::BeginTurn(const qb::Context& parent) {
  // A child context lets one turn be cancelled while the parent, and with it the loop, carries on.
  // The copy stored in turn_ shares its cancel state with the one returned.
  qb::Context turn = parent.WithCancel();
  MutexLock lock(&mu_);
  turn_ = turn;
  return turn;
}

void Console::EndTurn() {
  MutexLock lock(&mu_);
  turn_.reset();
}

void Console::InterruptTurn() {
  std::optional<qb::Context> turn;
  {
    MutexLock lock(&mu_);
    turn = turn_;
  }
  // Cancelled on a copy after the lock is released, so mu_ is not held while Cancel runs. Between
  // turns there is nothing to cancel and the call does nothing.
  if (turn) turn->Cancel();
}

void Console::PlainREPL(const qb::Context& ctx, LineInput& input) {
  Wire(false);
  Out("yuq-harness " + std::string(kVersion) + " - 输入消息开始对话，/help 查看命令\n");
  for (;;) {
    std::optional<std::string> line = input.Read();
    if (!line) {
      Out("\n再见！\n");
      return;
    }
    std::string text(qb::TrimSpace(*line));
    if (text.empty()) continue;
    if (!HandleLine(ctx, text)) return;
  }
}

// Returns false only for the exit commands, which ends PlainREPL; errors are printed and the loop
// goes on. Text that matches no command, including an unknown one starting with "/", goes to the
// model.
bool Console::HandleLine(const qb::Context& ctx, const std::string& text) {
  if (text == "/new" || text == "/clear") {
    app_.NewSession();
    Out("已保存当前会话并开启新会话\n");
  } else if (text == "/help") {
    Out(std::string(kHelp) + "\n");
  } else if (text == "/plan") {
    bool on = !app_.Root().InPlanMode();
    app_.Root().SetPlanMode(on);
    Out(std::string("计划模式: ") + (on ? "true" : "false") + "\n");
  } else if (text == "/exit" || text == "/quit") {
    Out("再见！\n");
    return false;
  } else if (text == "/goal") {
    std::string json = app_.harness().Goals().Marshal();
    Out(json.empty() ? "（当前无 goal）\n" : json + "\n");
  } else if (text.starts_with("/model")) {
    auto reply = ModelCmd(std::string(qb::TrimSpace(std::string_view(text).substr(6))));
    if (!reply) {
      Err("错误: " + reply.error().message() + "\n");
    } else {
      Out(*reply + "\n");
    }
  } else if (text.starts_with("/resume")) {
    Resume(std::string(qb::TrimSpace(std::string_view(text).substr(7))));
  } else if (text.starts_with("!")) {
    std::string cmd(qb::TrimSpace(std::string_view(text).substr(1)));
    if (cmd.empty()) {
      Err("用法: !<命令>\n");
    } else {
      Bang(ctx, cmd);
    }
  } else {
    qb::Context turn = BeginTurn(ctx);
    qb::Status st = RunInput(turn, text);
    EndTurn();
    // Tested before st because RunInput reports a cancelled first run as Ok; the context is what
    // tells an interruption from a finished turn.
    if (turn.Done()) {
      Out("(已中断)\n");
    } else if (!st) {
      Err("错误: " + st.error().message() + "\n");
    }
  }
  return true;
}

void Console::Bang(const qb::Context& ctx, const std::string& cmd) {
  qb::Context turn = BeginTurn(ctx);
  tools::Result r = app_.ExecBang(turn, cmd);
  EndTurn();
  if (!r.err.empty()) {
    Err("错误: " + r.err + "\n");
    return;
  }
  std::string out = app::BangOutput(r.text);
  if (!out.empty()) Out(out + "\n");
}

// Without a number this lists the newest 20 sessions; with one it picks from the full list. Both
// use the newest-first order of ListSessions, so the numbers agree and N may go beyond 20. They
// are counted afresh on each call, so a session saved in between shifts them.
void Console::Resume(const std::string& arg) {
  store::Store& st = app_.harness().Store();
  if (arg.empty()) {
    for (std::size_t i = 0; const auto& s : st.ListSessions(20)) {
      char num[8];
      std::snprintf(num, sizeof num, "%2zu", ++i);
      Out(std::string(num) + ". " + When(s.when) + " · " + s.title + "\n");
    }
    Out("恢复: /resume N\n");
    return;
  }
  std::size_t n = 0;
  // Nine digits at most keep the value within unsigned long, so stoul cannot throw; "0" passes
  // this test and is refused by n < 1.
  bool ok = arg.size() <= 9 && arg.find_first_not_of("0123456789") == std::string::npos;
  if (ok) n = std::stoul(arg);
  if (!ok || n < 1) {
    Err("用法: /resume N\n");
    return;
  }
  auto all = st.ListSessions(0);
  if (n > all.size()) {
    Err("序号超出范围（共 " + std::to_string(all.size()) + " 条会话）\n");
    return;
  }
  auto session = st.LoadSessionFull(all[n - 1].path);
  if (!session) {
    Err("错误: " + session.error().message() + "\n");
    return;
  }
  app_.Restore(*session);
  Out("已恢复会话: " + all[n - 1].title + "\n");
}

qb::Status Console::RunInput(const qb::Context& ctx, const std::string& text) {
  agent::Agent& root = app_.Root();
  agent::GoalState* goals = &app_.harness().Goals();
  auto answer = agent::RunAutoGoal(root, goals, ctx, text);
  if (!answer) {
    // HandleLine prints the interruption itself, so no error is passed up. This path returns
    // without AutoSave.
    if (ctx.Done()) return qb::Ok();
    return Fail(answer.error());
  }
  std::vector<std::string> notices = root.RunAndWaitBackground(std::chrono::seconds(3));
  if (!notices.empty()) {
    for (const auto& n : notices) Out("[info] " + FirstNonBlankLine(n) + "\n");
    auto follow = agent::RunAutoGoal(root, goals, ctx, std::string(kFollowUp));
    // Saved before the follow-up result is checked, so the first answer is kept even when the
    // second run fails.
    app_.AutoSave();
    if (!follow) return Fail(follow.error());
    return qb::Ok();
  }
  app_.AutoSave();
  return qb::Ok();
}

// Runs one task to its end. An error from either model run returns before the clean-up and the
// save; a failed save is only printed, and the task still counts as done.
qb::Status Console::RunTask(const qb::Context& ctx, const std::string& task) {
  Wire(llm::IsTTY(stdout));
  // A host given in the options takes precedence; TaskHost fills in only when there is none.
  if (app_.options().host == nullptr) {
    // On the root alone: file-access escalations keep going to the policy's own host.
    app_.Root().SetHost(std::make_shared<TaskHost>(app_.harness().Settings().auto_approve));
  }
  qb::Context turn = BeginTurn(ctx);
  agent::Agent& root = app_.Root();
  agent::GoalState* goals = &app_.harness().Goals();
  auto answer = agent::RunAutoGoal(root, goals, turn, task);
  if (!answer) {
    // Each way out after BeginTurn has to call EndTurn, or turn_ would keep pointing at a finished
    // turn.
    EndTurn();
    return Fail(answer.error());
  }
  std::vector<std::string> notices = root.RunAndWaitBackground(std::chrono::seconds(10));
  if (!notices.empty()) {
    for (const auto& n : notices) ui_->PrintEvent("notice", FirstNonBlankLine(n));
    if (!ui_->AnswerOpen()) Out("\n");
    auto follow = agent::RunAutoGoal(root, goals, turn, std::string(kFollowUp));
    if (!follow) {
      EndTurn();
      return Fail(follow.error());
    }
  }
  EndTurn();
  app_.harness().Artifacts().Cleanup();
  if (auto saved = app_.SaveSession(); !saved) Err("保存会话失败: " + saved.error().message() + "\n");
  return qb::Ok();
}

// With an argument this switches the model and returns; without one it lists the models. The
// settings are loaded again for each listing. The star marks the default from the settings, which
// can differ from the current model printed on top after a switch.
qb::Result<std::string> Console::ModelCmd(const std::string& arg) {
  if (!arg.empty()) {
    auto [provider, model] = config::SplitDefault(arg);
    if (auto st = app_.SwitchModel(provider, model); !st) return Fail(st.error());
    return "已切换会话模型（仅本次会话，不改默认）: " + provider + "/" + model;
  }
  auto settings = config::LoadFileForUpdate();
  if (!settings) return Fail(settings.error());
  if (settings->providers.empty()) return std::string("（尚未配置任何提供商）\n添加: zv model");
  std::string out;
  if (std::string current = app_.Root().Model(); !current.empty()) out += "当前模型: " + current + "\n";
  for (const auto& [name, p] : settings->providers) {
    for (const auto& m : p.models) {
      std::string ref = name + "/" + m;
      out += (ref == settings->default_model ? "* " : "  ") + ref + "\n";
    }
  }
  return out + "切换: /model <提供商/模型>";
}

qb::Result<ModelChoices> Console::ListModelChoices() const {
  auto settings = config::LoadFileForUpdate();
  if (!settings) return Fail(settings.error());
  config::ActiveProvider a = settings->Active();
  ModelChoices out;
  // Stays empty unless both parts are known, so a caller never gets half a reference such as
  // "name/". It comes from the loaded settings, not from the model the root agent is using.
  if (!a.name.empty() && !a.model.empty()) out.current = a.name + "/" + a.model;
  for (const auto& [name, p] : settings->providers) {
    for (const auto& m : p.models) out.choices.push_back(name + "/" + m);
  }
  return out;
}

}  // namespace harness::term
