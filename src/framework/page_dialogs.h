// PageDialogs: the headless host's dialogs, answered by the person at the page.
//
// An open dialog becomes the browser's file chooser: the chosen files' bytes come back
// (an upload per file) and are kept as private copies (0600, in a 0700 folder of our own)
// whose paths the dialog returns. A save dialog returns a path in that folder; once its
// writer says the file is whole (Saved), the page is offered it as a download. A folder
// dialog is a path typed into a prompt in the page. With no page to ask, or when the page
// goes, a dialog answers as cancelled. The folder and all in it go with RemoveFolder.
//
// Thread safety: the dialogs block their caller (a worker thread, never the io thread) until
// the page answers; Answer, CancelAll, UploadPath, Saved, TakeDownload and RemoveFolder
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "framework/dialogs.h"

namespace quillo::framework {

class PageDialogs : public Dialogs {
 public:
  struct Download {
    std::uint64_t id;
    std::string name;
    std::string path;
  };
  // `ask` hands one question to the page ({"t":"dialog","id":N,"kind":…,"title":…,…}); when
  // there is no page it must answer the dialog as cancelled (Answer with ok false). `offer`
  // tells the page a saved file waits as download `id` (run on the writer's thread, no lock
  // held).
  PageDialogs(std::function<void(std::uint64_t id, base::Json question)> ask,
              std::function<void(const Download& d)> offer);
  ~PageDialogs() override;

  base::Result<std::string> OpenFile(const DialogOptions& o) override;
  base::Result<std::vector<std::string>> OpenFiles(const DialogOptions& o) override;
  base::Result<std::string> OpenFolder(const DialogOptions& o) override;
  base::Result<std::string> SaveFile(const DialogOptions& o) override;

  // The page's answer: {"ok":false} cancels; {"ok":true} ends an open dialog with the files
  // uploaded for it; {"ok":true,"path":"…"} answers a folder dialog.
  void Answer(std::uint64_t id, const base::Json& answer);
  // Every waiting dialog answers as cancelled.
  void CancelAll();

  // Where the upload of one chosen file for waiting open dialog `id` goes: a new empty
  // 0600 file named after the file's base name. An error when no such dialog waits.
  base::Result<std::string> UploadPath(std::uint64_t id, std::string_view name);

  void Saved(const std::string& path) override;
  // A saved file by download id, forgotten here; nothing when unknown or not saved yet.
  std::optional<Download> TakeDownload(std::uint64_t id);

  void RemoveFolder();

  // A base name safe to keep: no folder parts, not "." or "..", not empty.
  static std::string SafeName(std::string_view name, std::string_view fallback);

 private:
  struct Waiting {
    bool done = false;
    bool ok = false;
    std::string path;                  // folder dialogs
    std::vector<std::string> uploads;  // open dialogs
  };
  // Asks the page and waits for its answer.
  base::Result<Waiting> Ask(const char* kind, const DialogOptions& o);
  base::Result<std::vector<std::string>> OpenFiles(const DialogOptions& o, const char* kind);
  base::Result<std::string> Folder() REQUIRES(mu_);
  base::Result<std::string> SubFolder(std::string_view prefix, std::uint64_t id) REQUIRES(mu_);

  const std::function<void(std::uint64_t, base::Json)> ask_;
  const std::function<void(const Download&)> offer_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::string folder_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Waiting> waiting_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Download> downloads_ GUARDED_BY(mu_);  // save dialogs' files
  std::set<std::uint64_t> saved_ GUARDED_BY(mu_);                  // of those, the written ones
};

}  // namespace quillo::framework
