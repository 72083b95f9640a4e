/*
 * Runs one objective through a bounded series of fresh workers and reports how the series ended.
 * The handler checks the arguments and the caller, claims the process-wide flag, then starts each
 * worker through Manager::Subagent and blocks until its text is back. ParseRalphReport turns that
 * text into a verdict that ends the loop or lets the next round begin. The prompts of two rounds
 * differ only in the round number, since no report is copied into the next one.
 */
#include "harness/agent/ralph.h"

#include <atomic>

#include "base/format.h"
#include "harness/tools/args.h"

namespace harness::agent {

namespace qb = quillo::base;
using qb::Fail;

namespace {

std::atomic<bool> loop_running{false};

// The COMPLETE: and BLOCKER: markers must stay in step with ParseRalphReport. PROGRESS: is not
// looked for there, because a report with neither marker counts as progress.
constexpr std::string_view kWorkerRules =
    "\nYou are a Ralph round worker. Rules:\n- The workspace is your only long-term memory: write progress notes, "
    "partial results and findings to files under the workspace so later rounds can build on them.\n- Read what "
    "earlier rounds left behind before redoing work.\n- When the objective is fully achieved, end your final message "
    "with a line exactly: COMPLETE: <one-line summary>\n- When you hit a concrete blocker you cannot work around, end "
    "with: BLOCKER: <the concrete blocking condition>\n- Otherwise end with: PROGRESS: <what got done and what "
    "remains>\nDo not ask questions; make reasonable assumptions and keep working.";

// Clears the process-wide flag when the call returns, whatever the outcome.
struct LoopGuard {
  ~LoopGuard() { loop_running.store(false); }
};

}  // namespace

std::pair<RalphKind, std::string> ParseRalphReport(std::string_view report) {
  std::size_t at = 0;
  // A last line without a line feed sets `end` to size(), so `at` becomes size() + 1 and the loop
  // stops. For "done\nCOMPLETE: ok" the first pass finds no marker and moves `at` to 5; the second
  // returns kComplete with "ok".
  while (at <= report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = qb::TrimSpace(report.substr(at, end - at));
    if (line.starts_with("COMPLETE:")) return {RalphKind::kComplete, std::string(qb::TrimSpace(line.substr(9)))};
    if (line.starts_with("BLOCKER:")) return {RalphKind::kBlocker, std::string(qb::TrimSpace(line.substr(8)))};
    at = end + 1;
  }
  return {RalphKind::kProgress, ""};
}

void RegisterRalph(tools::Registry& registry, Agent* root, Manager* mgr) {
  registry.Register("ralph", [root, mgr](const qb::Context& ctx, std::string_view args) -> qb::Result<tools::Result> {
    std::string objective;
    std::int64_t max_rounds = 0;
    if (auto st = tools::DecodeJSON(args, {{"objective", &objective}, {"maxRounds", &max_rounds}}); !st) {
      return Fail(st.error());
    }
    std::string obj(qb::TrimSpace(objective));
    if (obj.empty()) return Fail("objective is required");
    if (!IsHumanTurn(*root, mgr)) {
      return Fail("ralph is reserved for the direct human conversation (explicitly requested fresh-agent iteration)");
    }
    bool expected = false;
    // Testing and setting in one step keeps two simultaneous calls from both entering. The guard
    // is built only after success, so a refused call cannot clear the flag of the loop that is
    // running.
    if (!loop_running.compare_exchange_strong(expected, true)) {
      return Fail("a ralph loop is already running in this session");
    }
    LoopGuard guard;
    // Zero and negative values give 5 rounds and 50 gives 20. The range is checked on the 64-bit
    // value, so the cast cannot overflow.
    int n = max_rounds <= 0 ? 5 : max_rounds > 20 ? 20 : static_cast<int>(max_rounds);
    std::string of = "/" + std::to_string(n);
    std::string last;
    for (int i = 1; i <= n; ++i) {
      if (auto err = ctx.Err(); err) return Fail(*err);
      std::string round = std::to_string(i);
      root->Emit("phase", "ralph round " + round + of);
      std::string prompt = "Ralph round " + round + " of " + std::to_string(n) + ".\nObjective (immutable): " + obj +
                           "\n" + std::string(kWorkerRules);
      auto run = mgr->Subagent(ctx, *root, "ralph-r" + round, prompt, false);
      if (!run) return Fail(qb::Error::Wrap("ralph round " + round + " failed to start", run.error()));
      last = run->text;
      auto [kind, detail] = ParseRalphReport(last);
      if (kind == RalphKind::kBlocker) {
        return tools::TextResult("Ralph loop stopped: a worker reported a concrete blocker at round " + round + of +
                                 ".\n\nBlocker: " + detail + "\n\nWorker report:\n\n" + last);
      }
      if (kind == RalphKind::kComplete) {
        return tools::TextResult("Ralph loop finished: a worker reported completion at round " + round + of +
                                 ".\n\nWorker report:\n\n" + last);
      }
    }
    return tools::TextResult("Ralph loop reached its round limit (" + std::to_string(n) +
                             ") without COMPLETE or BLOCKER. Last worker report:\n\n" + last);
  });
}

}  // namespace harness::agent
