/*
 * Turns approval requests and questions into text prompts and maps the typed line to a decision.
 * The approval methods share one path: when Asking is false they return auto_approve_ without a
 * prompt, otherwise they read a line through Answer and compare the trimmed text. AskUser differs:
 * it needs only a terminal on standard input, ignores auto_approve_ and treats a missing line as
 * an error. It passes replies to questions with options on to ChooseOption, where Pick decides
 * which words are option numbers.
 */
#include "harness/term/task_host.h"

#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "harness/llm/message.h"
#include "harness/term/keyboard.h"

namespace harness::term {

namespace qb = quillo::base;

namespace {

bool IsYes(std::string_view s) { return qb::EqualFoldAscii(s, "y") || qb::EqualFoldAscii(s, "yes"); }

std::string Trimmed(std::string_view s) { return std::string(qb::TrimSpace(s)); }

// The folder that holds a path.
std::string DirOf(std::string_view path) {
  std::size_t at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

// A whole number from 1 to n, as the text stands.
std::optional<std::size_t> Pick(std::string_view word, std::size_t n) {
  // At most nine digits keep v below 1000000000, so it cannot overflow. With n = 3, "2" and "02"
  // give 2, while "0", "4" and "+1" give nothing.
  if (word.empty() || word.size() > 9) return std::nullopt;
  std::size_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  if (v < 1 || v > n) return std::nullopt;
  return v;
}

}  // namespace

// The default ask's temporary Prompt lives until Ask has returned, so the terminal is given back
// after each single answer.
TaskHost::TaskHost(bool auto_approve, AskFn ask, std::function<bool()> stdin_tty)
    : auto_approve_(auto_approve),
      tty_out_(llm::IsTTY(stdout)),
      ask_(ask ? std::move(ask)
               : AskFn([](std::string_view prompt) { return Keyboard::Stdin().Take().Ask(prompt); })),
      stdin_tty_(stdin_tty ? std::move(stdin_tty) : [] { return ::isatty(0) == 1; }) {}

bool TaskHost::Asking() const { return !auto_approve_ && tty_out_ && stdin_tty_(); }

// A prompt cut short counts as an empty line, which no approval method takes as a yes.
std::string TaskHost::Answer(std::string_view prompt) const { return ask_(prompt).value_or(""); }

tools::EscalationDecision TaskHost::ApproveEscalation(const qb::Context&, std::string_view tool,
                                                      std::string_view subject, std::string_view permission,
                                                      std::string_view reason) {
  if (!Asking()) return {.approved = auto_approve_, .grant_dir = ""};
  bool file_tool = tool == "write" || tool == "edit";
  std::string choice = file_tool ? "\n批准? [y]仅此一次  [d]批准并授权目录 " + DirOf(subject) + "  [N]拒绝: "
                                 : std::string("\n批准? [y]仅此一次  [N]拒绝: ");
  std::string answer = Trimmed(Answer("\n⚠ 沙箱升级请求 [" + std::string(tool) + " → " + std::string(permission) +
                                      "]\n资源: " + std::string(subject) + "\n理由: " + std::string(reason) + choice));
  if (IsYes(answer)) return {.approved = true, .grant_dir = ""};
  // "d" counts only for the tools whose prompt offered it; for "/a/b.txt" it approves the call and
  // grants "/a".
  if (file_tool && (qb::EqualFoldAscii(answer, "d") || qb::EqualFoldAscii(answer, "dir"))) {
    return {.approved = true, .grant_dir = DirOf(subject)};
  }
  return {};
}

tools::ApproveDecision TaskHost::ApproveTool(const qb::Context&, std::string_view tool, std::string_view args) {
  if (!Asking()) return {.approved = auto_approve_, .feedback = ""};
  std::string answer = Trimmed(Answer("\n⚠ 工具调用审批 [" + std::string(tool) + "]\n参数: " + std::string(args) +
                                      "\n批准? [y/N]（其他输入作为反馈拒绝并回给模型）> "));
  if (IsYes(answer)) return {.approved = true, .feedback = ""};
  return {.approved = false, .feedback = answer};
}

tools::ApproveDecision TaskHost::ApprovePlan(const qb::Context&, std::string_view plan) {
  if (!Asking()) return {.approved = auto_approve_, .feedback = ""};
  std::string answer =
      Trimmed(Answer("\n【计划审批】\n" + std::string(plan) +
                     "\n  1. 批准，按计划执行 — 退出计划模式并开始执行\n  2. 继续计划 — 不批准，重新提交\n序号，或其他输入作为反馈拒绝 > "));
  if (answer == "1" || IsYes(answer)) return {.approved = true, .feedback = ""};
  if (answer.empty() || answer == "2") return {.approved = false, .feedback = "（用户未批准且无反馈）"};
  return {.approved = false, .feedback = answer};
}

// Needs at least one option, since a blank line takes the first; AskUser calls it only then.
// Single choice gives a string, multiple choice an array.
qb::Json ChooseOption(const tools::Question& q, const std::string& line) {
  const std::size_t n = q.options.size();
  if (!q.multi_select) {
    std::string t = Trimmed(line);
    // With three options "2" gives the second label, while "7" is out of range and comes back as
    // the custom text "7".
    if (auto i = Pick(t, n); i) return q.options[*i - 1].label;
    if (!t.empty()) return t;
    return q.options.front().label;
  }
  // Words at blanks, commas, full-width commas and line feeds.
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < line.size();) {
    // The full-width comma is three bytes in UTF-8, so it is matched whole before the byte-wise
    // test below; "1，3" gives "1" and "3".
    if (line.compare(i, 3, "，") == 0) {
      flush();
      i += 3;
      continue;
    }
    char c = line[i];
    if (c == ' ' || c == ',' || c == '\n' || c == '\t') {
      flush();
    } else {
      cur.push_back(c);
    }
    ++i;
  }
  flush();
  qb::Json picked = qb::Json::array();
  bool any_pick = false;
  for (const auto& w : words) {
    if (auto i = Pick(w, n); i) {
      picked.push_back(q.options[*i - 1].label);
      any_pick = true;
    } else if (std::string t = Trimmed(w); !t.empty()) {
      picked.push_back(t);
    }
  }
  // One valid number makes the line a list: "1 foo" gives the first label and "foo". Without one
  // the line is a single custom answer, so "foo bar" stays whole; blanks or commas alone take the
  // first label.
  if (any_pick) return picked;
  if (!words.empty()) return qb::Json::array({Trimmed(line)});
  return qb::Json::array({q.options.front().label});
}

qb::Result<tools::Answers> TaskHost::AskUser(const qb::Context&, const std::vector<tools::Question>& questions) {
  if (!stdin_tty_()) return qb::Fail("stdin is not interactive");
  tools::Answers answers;
  for (const auto& q : questions) {
    std::string text = "\n";
    if (!q.header.empty()) text += "【" + q.header + "】\n";
    text += q.question + "\n";
    if (!q.options.empty()) {
      for (std::size_t i = 0; i < q.options.size(); ++i) {
        text += "  " + std::to_string(i + 1) + ". " + q.options[i].label;
        if (!q.options[i].description.empty()) text += " — " + q.options[i].description;
        text += "\n";
      }
      text += q.multi_select ? "多选（逗号分隔序号，可附自定义文字）> " : "序号或自定义文字 > ";
    } else {
      text += "> ";
    }
    std::optional<std::string> line = ask_(text);
    // One unanswered question fails the whole call, and answers already given are not returned.
    if (!line) return qb::Fail("user input ended");
    answers[q.id] = q.options.empty() ? qb::Json(Trimmed(*line)) : ChooseOption(q, *line);
  }
  return answers;
}

}  // namespace harness::term
