/*
 * Takes one tool call from its JSON arguments to its JSON answer: the arguments are decoded and
 * checked, an interpreter is given the host functions, and the script's value is written out as
 * text. Each call has one Run holding the context, hooks, thread pools, budget and failure mark;
 * host functions and queued tasks keep it alive through shared pointers. Agent calls go to the
 * agent pool and answer with futures, while pipeline and parallel calls get a task of their own
 * and spread their items with RunAll. A failure marked on the Run makes those two calls fail when
 * they finish.
 */
#include "harness/js/workflow.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "harness/js/interp.h"
#include "harness/js/json.h"
#include "harness/js/schema.h"
#include "harness/js/task_pool.h"
#include "harness/js/text.h"
#include "harness/tools/args.h"

namespace harness::js {

using quillo::base::Context;
using quillo::base::Json;

namespace {

constexpr std::string_view kSchemaSuffix =
    "\n\n(End your final message with a single JSON object \xE2\x80\x94 no prose around it \xE2\x80\x94 satisfying the "
    "requested schema.)";
// A call with a key outside this list fails and marks the run.
constexpr std::string_view kOptionKeys[] = {"label", "phase", "schema", "provider", "model"};

// The state of one tool call, shared by every task of its script.
class Run {
 public:
  // The agent pool takes its size from the hooks; the helper pool is fixed at 8. They must stay
  // apart: a helper may sit in a script function that waits for an agent, and in one shared pool
  // such waiters could hold the places those agents need.
  Run(const Context& ctx, const WorkflowOptions& hooks, std::string name)
      : ctx_(ctx),
        hooks_(hooks),
        name_(std::move(name)),
        agents_(static_cast<std::size_t>(hooks.max_agents_at_once)),
        helpers_(kWorkflowConcurrentAgents) {}

  const Context& ctx() const { return ctx_; }
  const std::string& name() const { return name_; }
  void Emit(std::string_view text) const { hooks_.emit("phase", text); }

  // Gives a copy made under the lock, since another task may set the mark meanwhile.
  std::optional<Error> FailMark() const EXCLUDES(mu_) {
    quillo::base::MutexLock lock(&mu_);
    return fail_;
  }
  // Records the error and hands it back, so a caller can mark and return in one expression. A
  // later mark replaces an earlier one, and nothing clears it during the run.
  Error Mark(Error err) EXCLUDES(mu_) {
    quillo::base::MutexLock lock(&mu_);
    fail_ = err;
    return err;
  }
  // Test and increment share one lock, so two calls cannot both take the last slot. Slots are not
  // given back, even when the agent fails: with a budget of 64, the 65th call gets false.
  bool TakeBudget() EXCLUDES(mu_) {
    quillo::base::MutexLock lock(&mu_);
    if (used_ >= hooks_.agent_budget) return false;
    ++used_;
    return true;
  }
  TaskPool& agents() { return agents_; }
  TaskPool& helpers() { return helpers_; }
  const WorkflowOptions& hooks() const { return hooks_; }

 private:
  // Context and hooks are held as copies because a task holding the Run can outlast the
  // RunWorkflow call that received the originals.
  const Context ctx_;
  const WorkflowOptions hooks_;
  const std::string name_;
  TaskPool agents_;
  TaskPool helpers_;  // shared by every pipeline and parallel call of the run
  mutable quillo::base::Mutex mu_;
  int used_ GUARDED_BY(mu_) = 0;
  std::optional<Error> fail_ GUARDED_BY(mu_);
};

// Script value to plain JSON (functions, futures and undefined become null). Through the
// text form, whose writer and reader need no recursion.
Result<Json> ToPlain(const Value& v) {
  auto text = JSONStringify(v);
  if (!text) return std::unexpected(text.error());
  auto parsed = quillo::base::JsonParse(*text);
  // Only a failure to write the text is reported; text that does not parse back becomes JSON null.
  return parsed ? std::move(*parsed) : Json();
}

// The way back also goes through text; if that text cannot be parsed the script sees undefined.
Value ToScript(const Json& j) {
  auto v = JSONParse(quillo::base::JsonCompact(j));
  return v ? std::move(*v) : Value();
}

// Turns a result into the settled state a future carries: an error travels as Flow::kError with
// its Error, a success as the value alone.
void Settle(Future& fut, Result<Value> r) {
  Settled s;
  if (r) {
    s.value = std::move(*r);
  } else {
    s.flow = Flow::kError;
    s.err = r.error();
  }
  fut.Resolve(std::move(s));
}

// Settles `compute` as a future on the run's agent pool: waiting there is waiting for one
// of the 8 places.
Value OnAgentPool(const std::shared_ptr<Run>& run, std::function<Result<Value>()> compute) {
  auto fut = std::make_shared<Future>();
  auto settle = [fut](Result<Value> r) { Settle(*fut, std::move(r)); };
  bool queued = run->agents().Submit([settle, compute = std::move(compute)]() {
    // A std::exception becomes an error result, so a script waiting on the future still gets an
    // answer instead of waiting forever.
    try {
      settle(compute());
    } catch (const std::exception& e) {
      settle(std::unexpected(RtErr(std::string("internal error: ") + e.what())));
    }
  });
  // The task will never run in this case, so the future is settled here.
  if (!queued) settle(std::unexpected(RtErr("cannot start a workflow task")));
  return Value::FutureOf(fut);
}

Result<Value> AgentCall(const std::shared_ptr<Run>& run, const std::vector<Value>& args) {
  const Value& prompt = Arg(args, 0);
  if (!prompt.is(Kind::kString) || TrimSpace(prompt.str()).empty())
    return std::unexpected(RtErr("agent(prompt, opts?) expects a non-empty string prompt"));
  // Anything but an object as second argument counts as no options. The conversion happens now, on
  // the script's thread, so the queued task works on plain data.
  auto plain = Arg(args, 1).is(Kind::kObject) ? ToPlain(args[1]) : Result<Json>(Json::object());
  if (!plain) return std::unexpected(plain.error());
  Json opts = std::move(*plain);
  std::string text(prompt.str());
  // The budget slot is taken at the call, before waiting for a place, so calls past the
  // budget fail at once however many are queued.
  if (!run->TakeBudget()) {
    auto fut = std::make_shared<Future>();
    // The failure comes as an already settled future, so the script meets it where it waits for
    // the agent. The mark makes it reach the end of a pipeline or parallel call too, where single
    // errors turn into undefined.
    Settle(*fut, std::unexpected(run->Mark(RtErr("workflow agent cap reached (" +
                                                 std::to_string(run->hooks().agent_budget) +
                                                 " concurrent agents total); refusing to start more"))));
    return Value::FutureOf(fut);
  }
  return OnAgentPool(run, [run, text, opts]() -> Result<Value> {
    // A call may have queued for long; after a cancel it ends here without starting its agent.
    if (auto err = run->ctx().Err()) return std::unexpected(*err);
    std::string label = "workflow-agent";
    if (auto it = opts.find("label"); it != opts.end() && it->is_string() && !it->get<std::string>().empty())
      label = it->get<std::string>();
    for (auto it = opts.begin(); it != opts.end(); ++it) {
      if (std::find(std::begin(kOptionKeys), std::end(kOptionKeys), it.key()) == std::end(kOptionKeys))
        return std::unexpected(run->Mark(RtErr("agent() opts." + it.key() +
                                               " is rejected (allowed: label, phase, schema, provider, model)")));
    }
    const Json* schema = nullptr;
    if (auto it = opts.find("schema"); it != opts.end() && it->is_object()) {
      // Points into the `opts` captured by this closure, so it stays valid for the whole task. A
      // schema that is not an object is ignored.
      schema = &*it;
      // A schema the checker cannot honour would never match: refuse it loudly.
      if (auto s = CheckSchema(*schema); !s)
        return std::unexpected(run->Mark(RtErr("agent() opts.schema is not supported: " + s.error().message())));
    }
    // Sent once the task has its place and its options have passed, so the event tells of a start
    // and not of queueing. Phase "Build" with label "lint" gives "[Build] lint".
    if (auto it = opts.find("phase"); it != opts.end() && it->is_string() && !it->get<std::string>().empty())
      run->Emit("[" + it->get<std::string>() + "] " + label);
    std::string full = schema ? text + std::string(kSchemaSuffix) : text;
    auto answer = run->hooks().run_agent(run->ctx(), label, full);
    // A failed agent gives undefined and leaves no mark, so one failure does not end the script.
    // An answer without a fitting object gives undefined too.
    if (!answer) return Value();
    if (!schema) return Value::String(*answer);
    auto found = ExtractJSONForSchema(*answer, *schema);
    return found ? ToScript(*found) : Value();
  });
}

// Runs `count` jobs and waits for all of them. The calling thread takes jobs itself while
// up to 7 helpers of the run's shared pool join in: the run's threads stay bounded however
// many calls are pending, and no call waits for a helper that has not started.
void RunAll(TaskPool& helpers, std::size_t count, const std::function<void(std::size_t)>& job) {
  struct Jobs {
    explicit Jobs(std::size_t n) : done(n) {}
    std::atomic<std::size_t> next{0};
    Latch done;
  };
  // Shared: a helper may start after every job is taken and this call has returned; it
  // then finds nothing to take and never touches `job`.
  auto jobs = std::make_shared<Jobs>(count);
  auto take = [jobs, &job, count] {
    // The atomic counter deals out each index once. With 3 jobs the fourth fetch_add returns 3 and
    // ends that thread's loop; overshooting does no harm.
    for (std::size_t i; (i = jobs->next.fetch_add(1)) < count;) {
      job(i);
      jobs->done.CountDown();
    }
  };
  // Starts at 1 because the calling thread is one of the workers: 3 jobs ask for 2 helpers, 20
  // jobs for 7, and 0 or 1 for none.
  for (std::size_t h = 1; h < std::min<std::size_t>(count, kWorkflowConcurrentAgents); ++h)
    if (!helpers.Submit(take)) break;  // this thread does the rest alone
  take();
  // The calling thread may run out of jobs while helpers are still inside theirs; returning
  // earlier would destroy `job` and the results under them.
  jobs->done.Wait();
}

// Runs a pipeline or parallel call as a future on a task of its own, counted among the
// interpreter's async tasks so pending calls cannot start threads without end.
Result<Value> OnScriptTask(Interp& in, std::function<Result<Value>()> compute) {
  // The limit is reported as a direct error and not through a future, because no task exists yet.
  if (!in.EnterAsyncTask())
    return std::unexpected(RtErr("too many async calls running at once (limit " + std::to_string(kMaxAsyncTasks) + ")"));
  std::shared_ptr<Interp> self = in.shared_from_this();
  // A guard with no object: its deleter gives the async slot back when the last copy of the
  // closure goes, whether the task ended normally or by an exception.
  std::shared_ptr<void> leave(nullptr, [self](void*) { self->LeaveAsyncTask(); });
  return NewFutureResult([leave, compute = std::move(compute)] { return compute(); });
}

// Item errors have become undefined by now, so the mark is what lets a spent budget or a rejected
// option fail the whole call. The mark belongs to the run: one set by any earlier agent call
// counts here as well.
Result<Value> Finished(const std::shared_ptr<Run>& run, std::vector<Value> results) {
  if (auto mark = run->FailMark()) return std::unexpected(*mark);
  return Value::Array(std::move(results));
}

Result<Value> PipelineCall(const std::shared_ptr<Run>& run, Interp& in, const std::vector<Value>& args) {
  if (!Arg(args, 0).is(Kind::kArray))
    return std::unexpected(RtErr("pipeline(items, ...stages) expects an array as its first argument"));
  std::vector<Value> stages(args.begin() + 1, args.end());
  for (std::size_t i = 0; i < stages.size(); ++i)
    if (!stages[i].is(Kind::kFunction)) return std::unexpected(RtErr("pipeline stage " + std::to_string(i) + " is not a function"));
  ArrayView view = args[0].array();
  // Copied because `args` belongs to the caller and the task runs after this function has
  // returned.
  std::vector<Value> items(view.begin(), view.end());
  std::shared_ptr<Interp> self = in.shared_from_this();
  return OnScriptTask(in, [run, self, items = std::move(items), stages = std::move(stages)]() -> Result<Value> {
    std::vector<Value> results(items.size());
    // Each item walks through its stages on its own, without waiting for the others between
    // stages. Jobs write only their own slot of a vector sized beforehand, so results need no lock
    // and keep the order of the items.
    RunAll(run->helpers(), items.size(), [&](std::size_t i) {
      Value v = items[i];
      for (const Value& stage : stages) {
        // A stage receives the previous result, the original item and its index. For item "a" at
        // index 2 the first stage gets ("a", "a", 2).
        auto r = self->CallValue(stage, {v, items[i], Value::Number(static_cast<double>(i))});
        if (!r) {
          // An error drops this item to undefined and skips its remaining stages; other items go
          // on.
          v = Value();
          break;
        }
        v = std::move(*r);
      }
      results[i] = std::move(v);
    });
    return Finished(run, std::move(results));
  });
}

Result<Value> ParallelCall(const std::shared_ptr<Run>& run, Interp& in, const std::vector<Value>& args) {
  if (!Arg(args, 0).is(Kind::kArray))
    return std::unexpected(RtErr("parallel(thunks) expects an array of zero-argument functions"));
  ArrayView view = args[0].array();
  std::vector<Value> fns(view.begin(), view.end());
  for (std::size_t i = 0; i < fns.size(); ++i)
    if (!fns[i].is(Kind::kFunction)) return std::unexpected(RtErr("parallel item " + std::to_string(i) + " is not a function"));
  std::shared_ptr<Interp> self = in.shared_from_this();
  return OnScriptTask(in, [run, self, fns = std::move(fns)]() -> Result<Value> {
    std::vector<Value> results(fns.size());
    RunAll(run->helpers(), fns.size(), [&](std::size_t i) {
      auto r = self->CallValue(fns[i], {});
      // A function that fails leaves undefined in its own place, so positions still match the
      // input.
      results[i] = r ? std::move(*r) : Value();
    });
    return Finished(run, std::move(results));
  });
}

HostMap HostFunctions(const std::shared_ptr<Run>& run) {
  HostMap host;
  host["agent"] = [run](Interp&, const std::vector<Value>& args) { return AgentCall(run, args); };
  host["pipeline"] = [run](Interp& in, const std::vector<Value>& args) { return PipelineCall(run, in, args); };
  host["parallel"] = [run](Interp& in, const std::vector<Value>& args) { return ParallelCall(run, in, args); };
  host["phase"] = [run](Interp&, const std::vector<Value>& args) -> Result<Value> {
    if (args.empty()) return Value();
    auto text = ToString(args[0]);
    if (!text) return std::unexpected(text.error());
    run->Emit(*text);
    return Value();
  };
  host["log"] = [run](Interp&, const std::vector<Value>& args) -> Result<Value> {
    // In a workflow named "demo", log("a", "b") emits "[demo] a b", under the same event kind as
    // phase.
    std::string line = "[" + run->name() + "] ";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line += ' ';
      if (!AppendString(line, args[i])) return std::unexpected(StringTooLong());
    }
    run->Emit(line);
    return Value();
  };
  return host;
}

// `name` is written before it is checked, so use it only after success. A missing field and one
// that is not a string both read as empty.
quillo::base::Status CheckMeta(const Json& meta, std::string& name) {
  if (meta.is_null()) return quillo::base::Fail("meta is required (name + description)");
  auto text = [&](const char* key) -> std::string {
    const Json* v = quillo::base::JsonField(meta, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : "";
  };
  name = text("name");
  if (TrimSpace(name).empty() || TrimSpace(text("description")).empty())
    return quillo::base::Fail("meta requires non-empty name and description strings");
  if (std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return quillo::base::Fail("meta.name must be short kebab-case (no spaces)");
  return quillo::base::Ok();
}

}  // namespace

Result<tools::Result> RunWorkflow(const Context& ctx, const WorkflowOptions& hooks, std::string_view args) {
  std::string script;
  Json meta;
  Json script_args;
  if (auto s = tools::DecodeJSON(args, {{"script", &script}, {"meta", &meta}, {"args", &script_args}}); !s)
    return std::unexpected(s.error());
  if (TrimSpace(script).empty())
    return quillo::base::Fail("script is required (plain JavaScript body, ends with return <json-value>)");
  std::string name;
  if (auto s = CheckMeta(meta, name); !s) return std::unexpected(s.error());

  // A context of the call's own, so the cancel below stops this run's work without touching the
  // caller's context.
  Context run_ctx = ctx.WithCancel();
  auto run = std::make_shared<Run>(run_ctx, hooks, name);
  auto in = Interp::New(HostFunctions(run), nullptr, run_ctx);
  // Declared before the script runs. Absent or null arguments become an empty object, so a script
  // can read args.x without testing args first.
  in->Global()->Declare("args", script_args.is_null() ? Value::Object(std::make_shared<const Object>())
                                                      : ToScript(script_args));
  auto result = in->RunEval(script);
  run_ctx.Cancel();  // sub-agents still running are not waited for
  if (!result) return quillo::base::Fail("workflow script failed: " + result.error().message());
  auto text = JSONStringify(*result);
  if (!text) return quillo::base::Fail("workflow script failed: " + text.error().message());
  return tools::TextResult(std::move(*text));
}

}  // namespace harness::js
