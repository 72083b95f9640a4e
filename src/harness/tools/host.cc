/*
 * Converts questions to and from the JSON of tool arguments, serializes answers, and supplies the
 * replies of a host that has nobody to ask. ToJson writes optional parts only when they are set,
 * and FromJson reads the same keys back. NoopHost decides from what it was given at construction,
 * and its refusals of plans and questions carry text telling the model how to go on.
 */
#include "harness/tools/host.h"

namespace harness::tools {

namespace qb = quillo::base;

qb::Json ToJson(const Question& q) {
  qb::Json j = qb::Json::object();
  j["id"] = q.id;
  j["question"] = q.question;
  if (!q.header.empty()) j["header"] = q.header;
  if (!q.options.empty()) {
    qb::Json opts = qb::Json::array();
    for (const Option& o : q.options) {
      qb::Json oj = qb::Json::object();
      oj["label"] = o.label;
      if (!o.description.empty()) oj["description"] = o.description;
      opts.push_back(std::move(oj));
    }
    j["options"] = std::move(opts);
  }
  if (q.multi_select) j["multi_select"] = true;
  return j;
}

qb::Status FromJson(const qb::Json& j, Question& q) {
  if (!j.is_object()) return qb::Fail("json: want a question object");
  // The braced list runs all four reads before the loop looks at a status, so a bad "id" does not
  // stop the later fields from being read. The first failure in this order is the one returned.
  for (auto st : {qb::JsonGet(j, "id", q.id), qb::JsonGet(j, "question", q.question),
                  qb::JsonGet(j, "header", q.header), qb::JsonGet(j, "multi_select", q.multi_select)}) {
    if (!st) return st;
  }
  const qb::Json* opts = qb::JsonField(j, "options");
  // Absent or null options are valid. Found options are appended to q.options, so the caller
  // should pass a fresh Question.
  if (opts == nullptr || opts->is_null()) return qb::Ok();
  if (!opts->is_array()) return qb::Fail("json: field \"options\": want array");
  for (const qb::Json& oj : *opts) {
    if (!oj.is_object()) return qb::Fail("json: field \"options\": want objects");
    Option o;
    if (auto st = qb::JsonGet(oj, "label", o.label); !st) return st;
    if (auto st = qb::JsonGet(oj, "description", o.description); !st) return st;
    q.options.push_back(std::move(o));
  }
  return qb::Ok();
}

qb::Result<std::string> MarshalAnswers(const Answers& answers) {
  qb::Json j = qb::Json::object();
  for (const auto& [id, answer] : answers) j[id] = answer;  // std::map: ascending keys
  return qb::JsonCompact(j);
}

EscalationDecision NoopHost::ApproveEscalation(const qb::Context&, std::string_view, std::string_view,
                                               std::string_view, std::string_view) {
  // The empty grant_dir makes even an automatic approval a one-time one.
  return EscalationDecision{.approved = auto_approve_, .grant_dir = {}};
}

ApproveDecision NoopHost::ApprovePlan(const qb::Context&, std::string_view) {
  if (auto_approve_) return ApproveDecision{.approved = true, .feedback = {}};
  return ApproveDecision{
      .approved = false,
      .feedback = "plan approval is unavailable without an interactive user; continue planning or finish with a summary"};
}

// Does not consult auto_approve_: a tool call passes even where a plan would be refused.
ApproveDecision NoopHost::ApproveTool(const qb::Context&, std::string_view, std::string_view) {
  return ApproveDecision{.approved = true, .feedback = {}};
}

qb::Result<Answers> NoopHost::AskUser(const qb::Context&, const std::vector<Question>&) {
  return qb::Fail(
      "no interactive user is available in this session; proceed without asking, state assumptions in the final "
      "answer");
}

void NoopHost::NotifyEvent(std::string_view kind, std::string_view text) {
  if (on_event_) on_event_(kind, text);
}

}  // namespace harness::tools
