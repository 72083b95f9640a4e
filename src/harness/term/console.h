// The console front end on top of an App: the interactive line loop (PlainREPL) with its
// slash commands and "!" shell commands, the one-shot task runner (RunTask), the model
// switcher behind "/model" and the renderer wiring. Answers and events go to standard
// output, error lines to standard error.
//
// Ctrl+C: each line of the loop (and the one task) runs under a context of its own that
// InterruptTurn cancels, so an interrupt stops the running turn and the loop goes on.
//
// Thread safety: one task runs the loop and every turn; InterruptTurn may be called from
// any thread (a signal-watching thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "harness/app/app.h"
#include "harness/term/line_input.h"
#include "harness/term/ui.h"

namespace harness::term {

inline constexpr std::string_view kVersion = "dev";
inline constexpr std::string_view kFollowUp =
    "Collect the settled background results above and give the user your final consolidated answer now.";

struct ModelChoices {
  std::vector<std::string> choices;
  std::string current;
};

class Console {
 public:
  explicit Console(app::App& app) : app_(app) {}

  // Runs the loop until end of input, a read error, "/exit" or "/quit".
  void PlainREPL(const quillo::base::Context& ctx, LineInput& input);
  quillo::base::Status RunInput(const quillo::base::Context& ctx, const std::string& text);
  quillo::base::Status RunTask(const quillo::base::Context& ctx, const std::string& task);
  quillo::base::Result<std::string> ModelCmd(const std::string& arg);
  quillo::base::Result<ModelChoices> ListModelChoices() const;

  // Cancels the running turn, if any.
  void InterruptTurn() EXCLUDES(mu_);

 private:
  // One line of the loop; false when the loop ends.
  bool HandleLine(const quillo::base::Context& ctx, const std::string& line);
  void Resume(const std::string& arg);
  void Bang(const quillo::base::Context& ctx, const std::string& cmd);
  quillo::base::Context BeginTurn(const quillo::base::Context& parent) EXCLUDES(mu_);
  void EndTurn() EXCLUDES(mu_);
  void Wire(bool tty);

  app::App& app_;
  std::unique_ptr<StdoutUI> ui_;
  quillo::base::Mutex mu_;
  std::optional<quillo::base::Context> turn_ GUARDED_BY(mu_);
};

}  // namespace harness::term
