// The workflow tool driven through its hooks: a sub-agent here answers from its prompt
// after a short pause, so concurrency, budget, failure marks, events and cancellation can
// be watched.
#include "harness/js/workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "harness/js/interp.h"
#include "harness/tools/spec.h"

namespace harness::js {
namespace {

using quillo::base::Context;

// Stands in for the model behind a workflow and records what the run did to it. Calls may overlap,
// so the counts are atomic and the event list is behind a mutex. The hooks from Options point back
// at this object, so it must outlive the calls they start.
class Agents {
 public:
  // A run ends without waiting for its agents, so the last ones may still be returning.
  ~Agents() {
    // The wait has a limit, so an agent that ignores cancellation delays the suite for 30 seconds
    // at most and does not hang it here.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (in_calls_.load() > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Builds hooks that capture this object; the two limits default to the tool's own, and tests
  // lower them to reach a cap with few calls.
  WorkflowOptions Options(int at_once = kWorkflowConcurrentAgents, int budget = kWorkflowAgentBudget) {
    WorkflowOptions o;
    o.max_agents_at_once = at_once;
    o.agent_budget = budget;
    o.run_agent = [this](const Context& ctx, const std::string& label, const std::string& prompt)
        -> quillo::base::Result<std::string> {
      // Raised before anything else in the call, so the destructor's wait covers the full time in
      // which the fixture is in use.
      ++in_calls_;
      // Counts the call out on whichever return is taken. Being declared ahead of the other
      // locals, it is destroyed after them.
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }  // the call's last touch of the fixture
      } leave{in_calls_};
      int now = ++running_;
      int seen = max_running_.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and seen
      // at 2, a rival that stored 4 makes seen 4 and the loop ends, so the maximum cannot go down.
      while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
      }
      ++calls_;
      // Pauses until cancelled when the prompt asks for it, else briefly.
      bool hang = prompt.starts_with("hang");
      // A hanging agent still ends after 20 seconds. Tests that expect a prompt finish compare
      // against 10, which separates a cancelled or bypassed agent from one that was waited for.
      auto until = std::chrono::steady_clock::now() + (hang ? std::chrono::seconds(20) : std::chrono::milliseconds(20));
      while (std::chrono::steady_clock::now() < until && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Lowered before returning, because the return may free a place for the next agent; counting
      // both at once would make the maximum exceed a cap that was kept.
      --running_;
      if (ctx.Done()) {
        ++cancelled_;
        return quillo::base::Fail("interrupted");
      }
      if (prompt.starts_with("fail")) return quillo::base::Fail("model error");
      // Wraps the object in prose and a fence, so a schema call has to find the JSON inside the
      // answer.
      if (prompt.starts_with("json")) return std::string("Sure:\n```json\n{\"ok\": true, \"n\": 3}\n```");
      return label + ":" + prompt;
    };
    o.emit = [this](std::string_view kind, std::string_view text) {
      // Agents can run at the same time, so events may be reported from more than one thread.
      quillo::base::MutexLock lock(&mu_);
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
    return o;
  }
  // Copies the list under the lock, so the caller can go through it while late events are still
  // being added.
  std::vector<std::string> events() {
    quillo::base::MutexLock lock(&mu_);
    return events_;
  }
  int max_running() const { return max_running_.load(); }
  int calls() const { return calls_.load(); }
  int cancelled() const { return cancelled_.load(); }

 private:
  // running_ covers just the pause and feeds the maximum; in_calls_ spans the entire call and is
  // what the destructor waits on.
  std::atomic<int> running_{0}, max_running_{0}, calls_{0}, cancelled_{0}, in_calls_{0};
  quillo::base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// Builds the tool's argument text with fixed, valid meta. The name audit-files matters to the
// event checks, since log lines carry it in brackets.
std::string Args(std::string_view script, std::string_view extra = "") {
  quillo::base::Json j = quillo::base::Json::object();
  j["script"] = std::string(script);
  j["meta"] = {{"name", "audit-files"}, {"description", "test run"}, {"phases", {{{"title", "scan"}}}}};
  std::string out = quillo::base::JsonCompact(j);
  // Splices raw member text in before the closing brace: "args":{} turns {...} into
  // {...,"args":{}}. The caller passes a valid JSON member without a leading comma.
  if (!extra.empty()) out.insert(out.size() - 1, std::string(",") + std::string(extra));
  return out;
}

// Folds success and failure into one string, so a table of expected texts can hold both kinds.
std::string Call(Agents&, std::string_view args, WorkflowOptions opts) {
  auto r = RunWorkflow(Context::Background(), opts, args);
  if (!r) return "error: " + r.error().message();
  return r->text;
}

TEST(JsWorkflow, PipelineOverFiveItemsWithACapOfTwo) {
  Agents agents;
  std::string out = Call(agents,
                         Args("phase('scan'); const r = await pipeline(args.files, (f) => agent('read ' + f, {label: 'reader', phase: 'scan'}), "
                              "async (text, f, i) => `${i}:${text}`); log('done', r.length); return r",
                              "\"args\":{\"files\":[\"a\",\"b\",\"c\",\"d\",\"e\"]}"),
                         agents.Options(2));
  // Results follow the order of the items, whichever agent finishes first. The second stage
  // receives the previous result, the item and its index, so item b gives "1:reader:read b".
  EXPECT_EQ(out, "[\"0:reader:read a\",\"1:reader:read b\",\"2:reader:read c\",\"3:reader:read d\",\"4:reader:read e\"]");
  EXPECT_EQ(agents.calls(), 5);
  EXPECT_LE(agents.max_running(), 2);
  auto events = agents.events();
  // One phase event, five agent events and one log line make seven. The first and last are fixed
  // by the script, which awaits the pipeline before logging; the agents' lines are counted instead
  // of compared in order.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events.front(), "phase scan");
  EXPECT_EQ(std::count(events.begin(), events.end(), "phase [scan] reader"), 5);
  EXPECT_EQ(events.back(), "phase [audit-files] done 5");
}

TEST(JsWorkflow, ManyItemsNeverRunMoreThanEightAgents) {
  Agents agents;
  std::string out = Call(agents,
                         Args("const xs = '.'.repeat(40).split('').map((c, i) => i); "
                              "const r = await pipeline(xs, x => agent('n' + x)); return r.length"),
                         agents.Options());
  EXPECT_EQ(out, "40");
  EXPECT_LE(agents.max_running(), 8);
  // The lower bound shows that agents do overlap; a run that started them one by one would also
  // satisfy the cap.
  EXPECT_GE(agents.max_running(), 2);
}

// Pipeline turns an ordinary failure of an item into null, but running out of budget must end the
// run, or a script could take missing answers for finished work.
TEST(JsWorkflow, BudgetExhaustedFailsTheRunLoudly) {
  Agents agents;
  std::string out = Call(agents, Args("const xs = [1, 2, 3, 4]; return await pipeline(xs, x => agent('n' + x))"),
                         agents.Options(8, 3));
  EXPECT_EQ(out, "error: workflow script failed: js: workflow agent cap reached (3 concurrent agents total); refusing to start more");
  EXPECT_EQ(agents.calls(), 3);
  // The default budget is 64: the 65th call fails the same way.
  Agents more;
  out = Call(more, Args("const xs = '.'.repeat(65).split(''); return (await pipeline(xs, x => agent('go'))).length"),
             more.Options());
  EXPECT_EQ(out, "error: workflow script failed: js: workflow agent cap reached (64 concurrent agents total); refusing to start more");
  EXPECT_EQ(more.calls(), 64);
}

TEST(JsWorkflow, BudgetIsTakenBeforeWaitingForAPlace) {
  Agents agents;
  // One place, held by an agent that hangs for 20 s: the call past the budget of 3 fails
  // at once instead of queueing behind it.
  auto start = std::chrono::steady_clock::now();
  // The first call holds the one place, a and b use up the rest of the budget while they wait, and
  // c is the fourth. Its refusal is an ordinary exception that the script can catch.
  std::string out = Call(agents,
                         Args("agent('hang'); agent('a'); agent('b'); "
                              "try { await agent('c') } catch (e) { return 'refused: ' + e }"),
                         agents.Options(1, 3));
  EXPECT_EQ(out, "\"refused: js: workflow agent cap reached (3 concurrent agents total); refusing to start more\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Linux keeps one directory under /proc/self/task for each live thread, so the number of entries
// is the thread count.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(JsWorkflow, PendingCallsKeepTheThreadCountBounded) {
  Agents agents;
  int before = ThreadCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!done) {
      // The sampler is the sole writer of peak, so a separate load and store lose no update.
      peak = std::max(peak.load(), ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // 700 parallel calls that each hold two hung agents: none ends while the script runs.
  std::string out = Call(agents,
                         Args("for (let i = 0; i < 700; i = i + 1) { "
                              "const p = parallel([() => agent('hang'), () => agent('hang')]) } return 'all started'"),
                         agents.Options(8, 100000));
  // Must come before the join, since the sampler loops until it sees the flag.
  done = true;
  sampler.join();
  EXPECT_EQ(out, "error: workflow script failed: js: too many async calls running at once (limit 512)");
  // The pending calls' own tasks, one helper pool and one agent pool, and the sampler.
  EXPECT_LE(peak.load() - before, kMaxAsyncTasks + 2 * kWorkflowConcurrentAgents + 1);
}

// The model learns the language from the tool's description alone: it names what the
// script can call and the limits, and each of its examples runs as written.
TEST(JsWorkflow, TheDescriptionsExamplesRunThroughTheTool) {
  // The pointer is null when no such tool is known, so the fatal check has to precede the
  // dereference.
  const llm::Tool* def = tools::SpecDef("workflow");
  ASSERT_NE(def, nullptr);
  const std::string& text = def->description;
  for (std::string_view needed : {"agent(prompt, opts?)", "pipeline(items, ...stages)", "parallel([fn, ...])", "phase(title)",
                                  "log(...values)", "Top-level `await`", "`return`", "fails loudly", "8 sub-agents",
                                  "64 agent calls", "no file, network or timer access"})
    EXPECT_NE(text.find(needed), std::string::npos) << needed;

  WorkflowOptions o;
  o.run_agent = [](const Context&, const std::string& label, const std::string& prompt) -> quillo::base::Result<std::string> {
    if (prompt.find("JSON object") != std::string::npos) return std::string("Done.\n{\"todos\": 7}");
    // Cuts at the second space. With fewer spaces the search yields npos and the prompt is kept
    // whole; npos + 1 wraps to 0, so a prompt without a space works too.
    return label + " on " + prompt.substr(0, prompt.find(' ', prompt.find(' ') + 1));  // its first two words
  };
  std::vector<std::string> events;
  o.emit = [&events](std::string_view kind, std::string_view line) { events.push_back(std::string(kind) + " " + std::string(line)); };
  const std::string_view want[] = {
      R"({"count":2,"notes":["reader on Summarise a.c","reader on Summarise b.c"]})",
      R"(["workflow-agent on Argue for","workflow-agent on Argue against"])",
      "7",
  };
  constexpr std::string_view kMark = "\n\nExample:\n";
  std::size_t at = text.find(kMark);
  // Each example runs from the end of its mark to the next mark, or to the end of the description.
  // The examples pair with the expected results by position, so adding or moving one means
  // changing the list as well.
  for (const std::string_view& expected : want) {
    ASSERT_NE(at, std::string::npos) << "fewer examples than expected";
    std::size_t from = at + kMark.size();
    at = text.find(kMark, from);
    std::string script = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    Agents unused;
    EXPECT_EQ(Call(unused, Args(script, R"("args":{"files":["a.c","b.c"]})"), o), expected) << script;
  }
  EXPECT_EQ(at, std::string::npos) << "an example without an expected result";
  // The list gathers events over the three runs, so an example that gained a phase or log call
  // would change it.
  EXPECT_EQ(events, (std::vector<std::string>{"phase read", "phase [audit-files] views 2"}));
}

TEST(JsWorkflow, CancelInTheMiddleStopsTheScriptAndItsAgents) {
  Agents agents;
  Context ctx = Context::Background().WithCancel();
  // Cancels once three agents have been entered, so each of them is in its pause when the context
  // ends. The thread uses ctx and agents by reference and is joined before either goes away.
  std::thread canceller([&] {
    while (agents.calls() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunWorkflow(ctx, agents.Options(), Args("return await parallel([() => agent('hang 1'), () => agent('hang 2'), () => agent('hang 3')])"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "workflow script failed: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(agents.cancelled(), 3);
}

TEST(JsWorkflow, AgentsLeftRunningWhenTheCallReturnsAreCancelled) {
  Agents agents;
  std::string out = Call(agents, Args("agent('hang forever'); await agent('quick'); return 'early'"), agents.Options());
  EXPECT_EQ(out, "\"early\"");
  // The run returns without waiting for the hanging agent, so its cancellation may show a little
  // later; the loop allows about 5 seconds, well under the agent's own 20.
  for (int i = 0; i < 1000 && agents.cancelled() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(agents.cancelled(), 1);
}

// A failing script's expected text begins with "error: ", the prefix that Call adds.
struct WorkflowCase {
  std::string script, want;
};

// A failed agent, or an answer that lacks a required key, becomes null, whereas an unsupported
// schema key or option is an error. A rejected option can be caught, but it is remembered: the
// later parallel fails with it even though its own function succeeds. In a pipeline, a throwing
// stage makes that item null and the following stage does not replace it with 9. Stages and
// parallel items are numbered from 0.
TEST(JsWorkflow, HostFunctionsAsSpecified) {
  const WorkflowCase cases[] = {
      {"return await agent('hi')", "\"workflow-agent:hi\""},
      {"return await agent('hi', {label: 'x', provider: 'p', model: 'm'})", "\"x:hi\""},
      {"return await agent('fail now')", "null"},
      {"return await agent('json please', {schema: {type: 'object', required: ['ok']}})", "{\"n\":3,\"ok\":true}"},
      {"return await agent('json please', {schema: {required: ['missing']}})", "null"},
      {"return await agent('json', {schema: {type: 'object', minProperties: 1}})",
       "error: workflow script failed: js: agent() opts.schema is not supported: schema key \"minProperties\" is not "
       "allowed (only type/properties/required/additionalProperties/items/enum/const/oneOf)"},
      {"agent('  ')", "error: workflow script failed: js: agent(prompt, opts?) expects a non-empty string prompt"},
      {"return await agent('x', {effort: 'high'})",
       "error: workflow script failed: js: agent() opts.effort is rejected (allowed: label, phase, schema, provider, model)"},
      {"try { await agent('x', {effort: 1}) } catch (e) { } return 'recovered'", "\"recovered\""},
      {"try { await agent('x', {effort: 1}) } catch (e) { } return await parallel([() => 1])",
       "error: workflow script failed: js: agent() opts.effort is rejected (allowed: label, phase, schema, provider, model)"},
      {"return await parallel([() => agent('a'), () => agent('b', {effort: 1})])",
       "error: workflow script failed: js: agent() opts.effort is rejected (allowed: label, phase, schema, provider, model)"},
      {"return await pipeline(['a', 5], x => agent(x))", "[\"workflow-agent:a\",null]"},
      {"return await pipeline([], x => agent(x))", "[]"},
      {"return await pipeline([1, 2])", "[1,2]"},
      {"return await pipeline([1, 2], x => x + 1, x => { throw 'no' }, x => 9)", "[null,null]"},
      {"pipeline(1)", "error: workflow script failed: js: pipeline(items, ...stages) expects an array as its first argument"},
      {"pipeline([1], x => x, 3)", "error: workflow script failed: js: pipeline stage 1 is not a function"},
      {"parallel(1)", "error: workflow script failed: js: parallel(thunks) expects an array of zero-argument functions"},
      {"parallel([() => 1, 2])", "error: workflow script failed: js: parallel item 1 is not a function"},
      {"return await parallel([() => 1, async () => 2, () => { throw 'x' }])", "[1,2,null]"},
      {"return null", "null"},
      {"return\n", "null"},
      {"const r = 1 + 1", "2"},
      {"return args", "{}"},
      {"return [typeof agent, typeof nothing_here]", "error: workflow script failed: js: nothing_here is not defined"},
      {"return (", "error: workflow script failed: js: line 1: unexpected token \"\""},
  };
  for (const WorkflowCase& c : cases) {
    // A new fixture for each row keeps counts and events from carrying over, and its destructor
    // waits for agents that the script left behind.
    Agents agents;
    EXPECT_EQ(Call(agents, Args(c.script), agents.Options()), c.want) << c.script;
  }
}

TEST(JsWorkflow, LogAndPhaseEvents) {
  Agents agents;
  EXPECT_EQ(Call(agents, Args("log(); log('a', [1, 2], null); phase(); phase(42); return 0"), agents.Options()), "0");
  // log joins its values with spaces after the workflow's name, an array as 1,2 and null as
  // undefined. With no values it still emits the bare prefix and its trailing space, while phase()
  // without a title emits nothing.
  EXPECT_EQ(agents.events(), (std::vector<std::string>{"phase [audit-files] ", "phase [audit-files] a 1,2 undefined", "phase 42"}));
}

TEST(JsWorkflow, ArgumentsAndMetaAreChecked) {
  Agents agents;
  // Takes the argument text as written, because Args would supply the valid script and meta that
  // these rows leave out or spoil.
  auto call = [&](std::string_view args) { return Call(agents, args, agents.Options()); };
  EXPECT_EQ(call("{\"script\": \"  \", \"meta\": {\"name\": \"a\", \"description\": \"b\"}}"),
            "error: script is required (plain JavaScript body, ends with return <json-value>)");
  EXPECT_EQ(call("{\"script\": \"return 1\"}"), "error: meta is required (name + description)");
  EXPECT_EQ(call("{\"script\": \"return 1\", \"meta\": null}"), "error: meta is required (name + description)");
  EXPECT_EQ(call("{\"script\": \"return 1\", \"meta\": {\"name\": \"a\"}}"),
            "error: meta requires non-empty name and description strings");
  EXPECT_EQ(call("{\"script\": \"return 1\", \"meta\": {\"name\": \"a b\", \"description\": \"d\"}}"),
            "error: meta.name must be short kebab-case (no spaces)");
  // whenToUse has the wrong type here and does not stop the run; args reaches the script as an
  // object, so 21 * 2 gives 42.
  EXPECT_EQ(call("{\"script\": \"return args.n * 2\", \"meta\": {\"name\": \"a\", \"description\": \"d\", \"whenToUse\": 5}, "
                 "\"args\": {\"n\": 21}}"),
            "42");
  EXPECT_TRUE(call("{\"script\": ").starts_with("error: invalid arguments "));
}

}  // namespace
}  // namespace harness::js
