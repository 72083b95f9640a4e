#include "harness/tools/interact.h"

#include <set>

#include "base/format.h"
#include "base/json.h"
#include "harness/tools/args.h"
#include "harness/tools/sandbox.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kMaxQuestions = 4;
constexpr std::size_t kMaxOptions = 4;

// The label is both what the user sees and the key by which set_policy recognizes the choice, so
// labels must differ from each other and from kKeepLabel. The policy string is what reaches the
// apply callback.
struct Preset {
  const char* policy;
  const char* label;
  const char* description;
};
constexpr Preset kPresets[] = {
    {"write-workspace", "工作区访问（write-workspace）", "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）"},
    {"off", "完全访问（off）", "本会话内解除沙箱与读写限制"},
};
// Said instead where the sandbox enforces less: nothing may promise more than is enforced.
constexpr const char* kLandlockWorkspaceDescription =
    "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）；本机沙箱（Landlock）不能阻止 bash 写工作区内的 .yuq "
    "文件夹";
constexpr const char* kUnconfinedWorkspaceDescription =
    "文件工具限制在工作区内（写前须先 read；读边界沿用当前）；本机内核不提供沙箱，bash 不受限制";
// Said where this kernel has no seccomp filters, so Unix sockets stay open to bash.
constexpr const char* kSocketsOpen = "；本机内核不能阻止 bash 连接 Unix 套接字上的服务（会话总线、systemd 用户管理器、Docker），它们可能替它写沙箱外的文件";
// Only write-workspace has text that depends on the machine. Bubblewrap keeps the preset's own
// description and Landlock swaps in its variant, both followed by the socket note when
// SeccompWorks() is false. Without a sandbox the note is left out, because that text already says
// that bash is unrestricted.
std::string Description(const Preset& p) {
  if (std::string_view(p.policy) != "write-workspace") return p.description;
  std::string sockets = SeccompWorks() ? "" : kSocketsOpen;
  switch (BestSandbox()) {
    case SandboxKind::kBubblewrap:
      break;
    case SandboxKind::kLandlock:
      return kLandlockWorkspaceDescription + sockets;
    case SandboxKind::kNone:
      return kUnconfinedWorkspaceDescription;
  }
  return p.description + sockets;
}
constexpr const char* kKeepLabel = "保持当前 policy";
constexpr const char* kKeepDescription = "维持当前 policy 不变（默认）";

bool HasNonSpace(std::string_view s) { return !qb::TrimSpace(s).empty(); }

// Blank text is no error here; the callers test for it, so that each can say what it needs.
qb::Result<std::string> DecodeText(std::string_view args, std::string_view key) {
  std::string value;
  if (auto st = DecodeJSON(args, {{key, &value}}); !st) return qb::Fail(st.error());
  return value;
}

}  // namespace

// Returns a copy, so the caller can walk the list without the lock while another task replaces it.
std::vector<Todo> TodoState::Items() const {
  quillo::base::MutexLock lock(&mu_);
  return items_;
}

void TodoState::Replace(std::vector<Todo> items) {
  quillo::base::MutexLock lock(&mu_);
  items_ = std::move(items);
  // Runs with mu_ held, so listeners see the lists in the order in which they were stored. The
  // callback must not call Items or Replace on this object, since both take mu_ again.
  if (on_change_) on_change_(items_);
}

// Keeps the order of the items; an empty list becomes an empty array, not null.
std::string TodosJson(const std::vector<Todo>& items) {
  qb::Json list = qb::Json::array();
  for (const Todo& t : items) {
    qb::Json j = qb::Json::object();
    j["content"] = t.content;
    j["status"] = t.status;
    list.push_back(std::move(j));
  }
  return qb::JsonCompact(list);
}

void RegisterEnterPlanMode(Registry& registry, std::shared_ptr<PlanController> controller) {
  registry.Register("enter_plan_mode", [controller](const qb::Context& ctx, std::string_view args) -> qb::Result<Result> {
    qb::Result<std::string> reason = DecodeText(args, "reason");
    if (!reason) return qb::Fail(reason.error());
    if (!HasNonSpace(*reason)) return qb::Fail("reason is required: one or two sentences on why this task warrants a plan first");
    // Checked before the user is involved, so nobody is asked to approve a mode that is already
    // on.
    if (controller != nullptr && controller->InPlanMode()) {
      return TextResult("Already in plan mode. Investigate with read-only tools and present your plan with exit_plan_mode.");
    }
    // The two interfaces are unrelated, so this cross-cast succeeds only if the controller's
    // object implements both. A null controller also casts to null and gets the same reply.
    auto* enterer = dynamic_cast<PlanModeEnterer*>(controller.get());
    if (enterer == nullptr) {
      return TextResult("This host does not support switching into plan mode mid-session; continue executing directly.");
    }
    ApproveDecision d = enterer->RequestEnterPlanMode(ctx, *reason);
    if (d.approved) {
      return TextResult(
          "The user approved entering plan mode. From now on investigate freely but change nothing — mutating tools "
          "(write/edit/bash/ralph/workflow) are rejected outright. Present your implementation plan with "
          "exit_plan_mode and wait for approval before executing it.");
    }
    return TextResult("The user declined plan mode. Feedback: " + (HasNonSpace(d.feedback) ? d.feedback : "no reason given") +
                      "\n\nContinue executing the task directly.");
  });
}

void RegisterExitPlanMode(Registry& registry, std::shared_ptr<PlanController> controller, std::shared_ptr<Host> host) {
  registry.Register("exit_plan_mode", [controller, host](const qb::Context& ctx, std::string_view args) -> qb::Result<Result> {
    qb::Result<std::string> plan = DecodeText(args, "plan");
    if (!plan) return qb::Fail(plan.error());
    std::string_view trimmed = qb::TrimSpace(*plan);
    if (trimmed.empty()) return qb::Fail("plan is required (the COMPLETE plan as markdown, starting with a # heading)");
    // Leading blank space is tolerated, because the test looks at the trimmed view. front() relies
    // on the emptiness check above.
    if (trimmed.front() != '#') return qb::Fail("the plan must be markdown starting with a # heading that names it");
    if (controller == nullptr || !controller->InPlanMode()) {
      return qb::Fail("not in plan mode; exit_plan_mode is only usable in plan mode");
    }
    // The host is only tested for presence; the plan itself goes through the controller, untrimmed
    // as the model wrote it.
    if (host == nullptr) return qb::Fail("no host available to review the plan");
    ApproveDecision d = controller->SubmitPlan(ctx, *plan);
    if (d.approved) {
      return TextResult("The user approved the plan. You are now out of plan mode — carry out the plan from your next step.");
    }
    return TextResult("The plan was NOT approved. The user's feedback:\n\n" +
                      (HasNonSpace(d.feedback) ? d.feedback
                                               : std::string("The user kept planning without written feedback. Ask "
                                                             "what to adjust or revise the plan.")) +
                      "\n\nRevise the plan and present it again with exit_plan_mode.");
  });
}

void RegisterSetPolicy(Registry& registry, HostGetter host_fn, std::function<void(const std::string&)> apply) {
  registry.Register("set_policy", [host_fn, apply](const qb::Context& ctx, std::string_view args) -> qb::Result<Result> {
    qb::Result<std::string> reason = DecodeText(args, "reason");
    if (!reason) return qb::Fail(reason.error());
    if (!HasNonSpace(*reason)) {
      return qb::Fail("reason is required: one sentence for the user explaining why this session needs a policy change");
    }
    std::shared_ptr<Host> host = host_fn ? host_fn() : nullptr;
    // A missing apply callback counts like a missing user and is caught before the question is
    // put, so nobody picks a policy that could not take effect.
    if (host == nullptr || !apply) {
      return qb::Fail("no interactive user is available in this session; the policy cannot be changed");
    }
    // The id must match the key looked up in the answers below. Keeping the current policy is the
    // first option, and the presets follow in table order.
    Question q{.id = "set_policy",
               .question = "模型请求变更本会话的 policy 规则，请选择要采用的规则（仅本会话生效，重启后恢复原配置）。\n模型理由：" + *reason,
               .header = "策略变更",
               .options = {Option{kKeepLabel, kKeepDescription}},
               .multi_select = false};
    // Descriptions are built on each call, from what the sandbox probes report then.
    for (const Preset& p : kPresets) q.options.push_back(Option{p.label, Description(p)});
    qb::Result<Answers> answers = host->AskUser(ctx, {q});
    if (!answers) return qb::Fail("the user could not answer: " + answers.error().message());
    std::string answer;
    if (auto it = answers->find("set_policy"); it != answers->end()) {
      // Accepts a plain string or the first entry of a list. A missing id or another JSON type
      // leaves the answer empty, which counts below as keeping the current policy, so an unclear
      // reply changes nothing.
      if (it->second.is_string()) {
        answer = it->second.get<std::string>();
      } else if (it->second.is_array() && !it->second.empty() && it->second.front().is_string()) {
        answer = it->second.front().get<std::string>();
      }
    }
    answer = std::string(qb::TrimSpace(answer));
    if (answer.empty() || answer == kKeepLabel) {
      return TextResult(
          "The user kept the current policy — the request was declined. Continue working under the existing policy; "
          "do not try other ways around it.");
    }
    // Only the full label selects a preset: "完全访问（off）" calls apply("off"), whereas typing just
    // "off" matches nothing and goes back to the model as feedback, with the policy unchanged.
    for (const Preset& p : kPresets) {
      if (answer == p.label) {
        apply(p.policy);
        return TextResult("The user selected `" + std::string(p.policy) +
                          "` for this session (effective immediately, this session only).");
      }
    }
    return TextResult("The user did not pick a policy — the request was declined. User feedback: " + answer);
  });
}

void RegisterAskUser(Registry& registry, HostGetter host_fn) {
  registry.Register("ask_user_question", [host_fn](const qb::Context& ctx, std::string_view args) -> qb::Result<Result> {
    std::vector<Question> questions;
    qb::Status st = DecodeJSON(args, [&](const qb::Json& obj) -> qb::Status {
      const qb::Json* list = qb::JsonField(obj, "questions");
      // An absent or null list is left to the emptiness check below, so that missing, null and []
      // share one message.
      if (list == nullptr || list->is_null()) return qb::Ok();
      if (!list->is_array()) return qb::Fail("json: field \"questions\": want array");
      for (const qb::Json& item : *list) {
        Question q;
        // A null entry stays a blank Question and is refused below for its empty id, with its
        // position in the message.
        if (!item.is_null()) {
          if (auto s = FromJson(item, q); !s) return s;
        }
        questions.push_back(std::move(q));
      }
      return qb::Ok();
    });
    if (!st) return qb::Fail(st.error());
    if (questions.empty()) return qb::Fail("questions array is required");
    // Extra questions are dropped, not refused, and so are extra options below. The cut comes
    // before the id check, so a fifth question with a blank id does no harm, though one with a
    // wrong JSON type has already failed in decoding.
    if (questions.size() > kMaxQuestions) questions.resize(kMaxQuestions);
    for (std::size_t i = 0; i < questions.size(); ++i) {
      if (!HasNonSpace(questions[i].id) || !HasNonSpace(questions[i].question)) {
        // The position counts from 0, as in the array the model sent.
        return qb::Fail("question " + std::to_string(i) + ": id and question are both required");
      }
      if (questions[i].options.size() > kMaxOptions) questions[i].options.resize(kMaxOptions);
    }
    std::shared_ptr<Host> host = host_fn ? host_fn() : nullptr;
    if (host == nullptr) {
      return qb::Fail("no interactive user is available in this session; proceed without asking and state assumptions");
    }
    qb::Result<Answers> answers = host->AskUser(ctx, questions);
    if (!answers) return qb::Fail("the user could not answer: " + answers.error().message());
    // The model receives the answers keyed by question id, for example {"q1":"yes"}.
    qb::Result<std::string> text = MarshalAnswers(*answers);
    if (!text) return qb::Fail(text.error());
    return TextResult(std::move(*text));
  });
}

// Takes the same tool name as RegisterAskUser, so a registry should get one or the other. A
// subagent that calls the tool is told how to go on without an answer.
void RegisterAskUserDenied(Registry& registry) {
  registry.Register("ask_user_question", [](const qb::Context&, std::string_view) -> qb::Result<Result> {
    return qb::Fail(
        "ask_user_question is only available to the agent talking directly with the human; as a subagent, proceed "
        "without asking and state assumptions in your result");
  });
}

// Each call carries the whole list, which takes the place of the old one; nothing is merged. All
// items are checked before Replace runs, so one bad item leaves the stored list as it was.
void RegisterTodoWrite(Registry& registry, std::shared_ptr<TodoState> todos) {
  registry.Register("todo_write", [todos](const qb::Context&, std::string_view args) -> qb::Result<Result> {
    std::vector<Todo> items;
    qb::Status st = DecodeJSON(args, [&](const qb::Json& obj) -> qb::Status {
      const qb::Json* list = qb::JsonField(obj, "todos");
      if (list == nullptr || list->is_null()) return qb::Ok();
      if (!list->is_array()) return qb::Fail("json: field \"todos\": want array");
      for (const qb::Json& item : *list) {
        Todo t;
        if (item.is_object()) {
          if (auto s = ReadFields(item, {{"content", &t.content}, {"status", &t.status}}); !s) return s;
        } else if (!item.is_null()) {
          return qb::Fail("json: field \"todos\": want objects");
        }
        items.push_back(std::move(t));
      }
      return qb::Ok();
    });
    if (!st) return qb::Fail(st.error());
    std::set<std::string> seen;
    for (const Todo& t : items) {
      if (t.status != "pending" && t.status != "in_progress" && t.status != "completed") {
        return qb::Fail("invalid status " + qb::Quote(t.status) + " (use pending|in_progress|completed)");
      }
      if (!HasNonSpace(t.content)) return qb::Fail("todo content must not be empty");
      // Content identifies an item, so it must be unique. The comparison is exact: "Fix bug" and
      // "fix bug" count as two items.
      if (!seen.insert(t.content).second) return qb::Fail("duplicate todo content " + qb::Quote(t.content));
    }
    std::size_t n = items.size();
    if (todos != nullptr) todos->Replace(std::move(items));
    return TextResult("todo list updated (" + std::to_string(n) + " item" + (n == 1 ? "" : "s") + ")");
  });
}

}  // namespace harness::tools
