/*
 * Decides which tool calls the user must approve, and puts approvals and questions to the page.
 * ApproveTool and AskUser find the conversation's current stream, emit an event under its name and
 * block until an answer comes or the wait fails. Where there is no stream to ask on, a call that
 * needs consent is refused and a question ends in an error.
 */
#include "app/ai/ai_host.h"

#include <set>

#include "aitools/args.h"
#include "app/ai/ai_api.h"
#include "app/ai/ai_conv.h"
#include "base/json.h"
#include "dbconn/dialect.h"
#include "dbconn/manager.h"

namespace quillo::app {

namespace {

namespace ht = harness::tools;

// These ask whatever their arguments say. The transparent comparator lets a string_view be looked
// up without building a string.
const std::set<std::string, std::less<>> kReviewGatedTools = {"bash_ssh",      "bash_local",    "write_sftp",
                                                              "container_action", "transfer_file", "bash",
                                                              "write",          "edit"};
const std::set<std::string, std::less<>> kReadOnlyFirstWords = {"SELECT",  "SHOW", "DESC",   "DESCRIBE", "EXPLAIN",
                                                                "PRAGMA", "WITH", "VALUES", "TABLE"};

bool SqlNeedsConsent(const base::Json& args) {
  auto it = args.find("sql");
  return !ReadOnlyStatement(it != args.end() && it->is_string() ? it->get<std::string>() : "");
}

// Arguments that are not a JSON object become an empty one, so the rules that follow see their
// fields as absent instead of failing.
base::Json ArgsObject(std::string_view args) {
  auto j = base::JsonParse(args);
  if (!j || !j->is_object()) return base::Json::object();
  return std::move(*j);
}

}  // namespace

// Looks at the first word alone: "select 1" gives SELECT and passes, "delete from t" gives DELETE
// and does not.
bool ReadOnlyStatement(std::string_view sql) { return kReadOnlyFirstWords.contains(dbconn::FirstWordUpper(sql)); }

bool ReviewGateRequired(std::string_view tool, std::string_view args) {
  if (kReviewGatedTools.contains(tool)) return true;
  base::Json a = ArgsObject(args);
  if (tool == "db_query") return SqlNeedsConsent(a);
  if (tool == "set_sql") {
    // The workbench runs the text on its normal, writing road: whatever its first word says,
    // a data-changing CTE or a second statement could write, so running always asks.
    auto run = a.find("run");
    return run != a.end() && run->is_boolean() && run->get<bool>();
  }
  if (tool == "redis_command") {
    auto c = a.find("command");
    std::string command = c != a.end() && c->is_string() ? c->get<std::string>() : "";
    return !dbconn::RedisCommandReadOnly(aitools::SplitWords(command));
  }
  return false;
}

ht::EscalationDecision ConvHost::ApproveEscalation(const base::Context&, std::string_view, std::string_view,
                                                   std::string_view, std::string_view) {
  return {};
}

ht::ApproveDecision ConvHost::ApprovePlan(const base::Context&, std::string_view) {
  return {false, "plan approval is not available in this embedding"};
}

ht::ApproveDecision ConvHost::ApproveTool(const base::Context& ctx, std::string_view tool, std::string_view args) {
  bool needed = ReviewGateRequired(tool, args) || (conv_.front().harness().Plugins() != nullptr && api_.IsWritingPluginTool(tool));
  if (!needed) return {true, ""};
  std::string stream = conv_.CurrentStream(), call = conv_.LastCall();
  // Without a stream there is no page to ask, and without a call id nothing to tie the card to, so
  // the call is refused.
  if (stream.empty() || call.empty()) return {false, "approval is unavailable without an active stream"};
  // A stopped turn raises no card the user could still answer.
  if (ctx.Done()) return {false, "the stream was cancelled while waiting for approval"};
  // Registered before the event goes out, so even an instant answer finds its slot.
  AiWaits::PendingApproval wait = api_.waits().AddApproval();
  base::Json input = base::Json::object();
  // Text, arrays and unreadable arguments show as {} on the card.
  if (auto j = base::JsonParse(args); j && (j->is_object() || j->is_null())) input = std::move(*j);
  api_.front().Emit("ai:" + stream + ":approval", ApprovalRequest{.call_id = call,
                                                                .name = std::string(tool),
                                                                .input = std::move(input),
                                                                .approval_id = wait.key});
  std::optional<bool> got = wait.slot->Wait(ctx);
  // Done before the result is looked at, so a cancelled wait also leaves no entry behind.
  api_.waits().RemoveApproval(wait.key);
  if (!got) return {false, "the stream was cancelled while waiting for approval"};
  if (*got) return {true, ""};
  return {false, "user declined to run " + std::string(tool)};
}

base::Result<ht::Answers> ConvHost::AskUser(const base::Context& ctx, const std::vector<ht::Question>& questions) {
  ht::Answers answers;
  for (const auto& q : questions) {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kCanceled));
    // Read afresh for each question, since the user may take long enough over one for the stream
    // to change. A failure here also drops the answers already given.
    std::string stream = conv_.CurrentStream();
    std::shared_ptr<AskResponder> asker = stream.empty() ? nullptr : api_.waits().Asker(stream);
    if (asker == nullptr) return base::Fail("no active AI stream to answer questions");
    AskRequest req;
    // A header "Target" with the question "Which host?" is shown as "Target: Which host?".
    req.question = q.header.empty() ? q.question : q.header + ": " + q.question;
    if (!q.options.empty()) {
      req.options.emplace();
      for (const auto& o : q.options) req.options->push_back(AskOption{.label = o.label, .description = o.description});
    }
    auto answer = asker->Ask(ctx, [&] { api_.front().Emit("ai:" + stream + ":choice", req); });
    if (!answer) return base::Fail(answer.error());
    if (q.multi_select) {
      // The page gives one answer, but a multi-select question is answered with a list: "a"
      // becomes ["a"].
      answers[q.id] = base::Json::array({*answer});
    } else {
      answers[q.id] = *answer;
    }
  }
  return answers;
}

}  // namespace quillo::app
