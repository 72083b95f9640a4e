// ScriptedDialogs: dialogs answered from a queue instead of a person, for tests and for the
// headless host's test option.
//
// Each answer is a path, a list of paths (open several), "" or [] for a cancelled dialog, or
// a text starting with "!" for a dialog that failed with the rest as its error. An empty
// queue answers every dialog as cancelled. Every question is recorded, in order.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "framework/dialogs.h"

namespace quillo::framework {

class ScriptedDialogs : public Dialogs {
 public:
  void Push(base::Json answer);
  // Every answer of a JSON list, in order.
  void PushAll(const base::Json& answers);
  // The options of every dialog asked for, and the kind of each ("open-file", "open-files",
  // "open-folder" or "save-file").
  std::vector<DialogOptions> Asked() const;
  std::vector<std::string> Kinds() const;
  // Whether an answer waits in the queue.
  bool HasAnswers() const;

  base::Result<std::string> OpenFile(const DialogOptions& o) override;
  base::Result<std::vector<std::string>> OpenFiles(const DialogOptions& o) override;
  base::Result<std::string> OpenFolder(const DialogOptions& o) override;
  base::Result<std::string> SaveFile(const DialogOptions& o) override;

 private:
  base::Result<base::Json> Next(const char* kind, const DialogOptions& o);
  base::Result<std::string> One(const char* kind, const DialogOptions& o);

  mutable base::Mutex mu_;
  std::deque<base::Json> answers_ GUARDED_BY(mu_);
  std::vector<DialogOptions> asked_ GUARDED_BY(mu_);
  std::vector<std::string> kinds_ GUARDED_BY(mu_);
};

}  // namespace quillo::framework
