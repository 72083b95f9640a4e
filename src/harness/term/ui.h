// The console renderer: prints the model's streamed answer as it arrives, folds its
// reasoning into one summary line ("💭 已深度思考 …") and prints agent events as dim
// labelled lines ("[tool] …"). Line feeds at the end of the answer are held back until more
// text follows, so an answer never ends in blank lines.
//
// Thread safety: every method may be called from any thread; one lock keeps the fields and
// each printed piece whole (the workflow tool emits events from tasks of its own).
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/mutex.h"
#include "harness/agent/agent.h"

namespace harness::term {

class StdoutUI {
 public:
  // `tty`: terminal mode (status line, dim colours); `out`: where it prints.
  StdoutUI(bool tty, std::FILE* out) : tty_(tty), w_(out) {}

  void Reasoning(std::string_view text) EXCLUDES(mu_);
  void Content(std::string_view text) EXCLUDES(mu_);
  void Fold() EXCLUDES(mu_);
  void PrintEvent(std::string_view kind, std::string_view text) EXCLUDES(mu_);
  // The agent event callback: "done" closes the answer, the labelled kinds are printed.
  void OnEvent(std::string_view kind, std::string_view text) EXCLUDES(mu_);
  // Whether answer text was printed since the last event or end of turn.
  bool AnswerOpen() const EXCLUDES(mu_);

  // Hooks the renderer to the agent's content, reasoning and event callbacks.
  void Wire(agent::Agent& root);

 private:
  void FoldLocked() REQUIRES(mu_);
  void PrintEventLocked(std::string_view kind, std::string_view text) REQUIRES(mu_);

  const bool tty_;
  std::FILE* const w_;
  mutable quillo::base::Mutex mu_;
  std::chrono::steady_clock::time_point start_ GUARDED_BY(mu_){};
  std::size_t chars_ GUARDED_BY(mu_) = 0;
  bool active_ GUARDED_BY(mu_) = false;
  bool md_open_ GUARDED_BY(mu_) = false;
  int pending_ GUARDED_BY(mu_) = 0;
};

}  // namespace harness::term
