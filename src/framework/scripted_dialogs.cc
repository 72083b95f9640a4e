/*
 * Answers dialogs from a queue instead of asking anyone. Push and PushAll fill answers_, each
 * dialog takes one from the front through Next, and One or OpenFiles shapes it to the result type.
 * Next also records the options and kind, which Asked and Kinds return as copies.
 */
#include "framework/scripted_dialogs.h"

namespace quillo::framework {

void ScriptedDialogs::Push(base::Json answer) {
  base::MutexLock lock(&mu_);
  answers_.push_back(std::move(answer));
}

void ScriptedDialogs::PushAll(const base::Json& answers) {
  base::MutexLock lock(&mu_);
  // One lock for the whole batch keeps its answers together; [["a","b"],"c"] queues two answers,
  // not three.
  for (const auto& a : answers) answers_.push_back(a);
}

std::vector<DialogOptions> ScriptedDialogs::Asked() const {
  base::MutexLock lock(&mu_);
  return asked_;
}

std::vector<std::string> ScriptedDialogs::Kinds() const {
  base::MutexLock lock(&mu_);
  return kinds_;
}

bool ScriptedDialogs::HasAnswers() const {
  base::MutexLock lock(&mu_);
  return !answers_.empty();
}

base::Result<base::Json> ScriptedDialogs::Next(const char* kind, const DialogOptions& o) {
  base::MutexLock lock(&mu_);
  // Recorded before the queue is looked at, so unanswered and failing dialogs show too, at the
  // same index in both lists.
  asked_.push_back(o);
  kinds_.emplace_back(kind);
  if (answers_.empty()) return base::Json("");
  base::Json a = std::move(answers_.front());
  answers_.pop_front();
  // "!disk full" makes the dialog fail with the error "disk full".
  if (a.is_string() && a.get_ref<const std::string&>().starts_with("!")) {
    return base::Fail(a.get<std::string>().substr(1));
  }
  return a;
}

base::Result<std::string> ScriptedDialogs::One(const char* kind, const DialogOptions& o) {
  auto a = Next(kind, o);
  if (!a) return base::Fail(a.error());
  if (a->is_string()) return a->get<std::string>();
  // A list given to a single-path dialog counts by its first entry: ["a","b"] gives "a".
  if (a->is_array() && !a->empty() && (*a)[0].is_string()) return (*a)[0].get<std::string>();
  return std::string();
}

base::Result<std::string> ScriptedDialogs::OpenFile(const DialogOptions& o) { return One("open-file", o); }
base::Result<std::string> ScriptedDialogs::OpenFolder(const DialogOptions& o) { return One("open-folder", o); }
base::Result<std::string> ScriptedDialogs::SaveFile(const DialogOptions& o) { return One("save-file", o); }

base::Result<std::vector<std::string>> ScriptedDialogs::OpenFiles(const DialogOptions& o) {
  auto a = Next("open-files", o);
  if (!a) return base::Fail(a.error());
  std::vector<std::string> out;
  // An empty string means no files, not one file with an empty path.
  if (a->is_string() && !a->get_ref<const std::string&>().empty()) out.push_back(a->get<std::string>());
  if (a->is_array()) {
    for (const auto& p : *a) {
      if (p.is_string()) out.push_back(p.get<std::string>());
    }
  }
  return out;
}

}  // namespace quillo::framework
