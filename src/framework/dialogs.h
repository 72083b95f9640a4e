// Dialogs: the native open-file, open-several, open-folder and save-file dialogs.
//
// May be called from any thread except the UI thread; the call waits for the user. A
// cancelled dialog gives an empty result, not an error.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::framework {

struct FileFilter {
  std::string name;     // "Private keys"
  std::string pattern;  // "*.pem;*.key"
};

struct DialogOptions {
  std::string title;
  std::string directory;
  std::string filename;  // suggested name (save)
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual base::Result<std::string> OpenFile(const DialogOptions& opts) = 0;
  virtual base::Result<std::vector<std::string>> OpenFiles(const DialogOptions& opts) = 0;
  virtual base::Result<std::string> OpenFolder(const DialogOptions& opts) = 0;
  virtual base::Result<std::string> SaveFile(const DialogOptions& opts) = 0;
  // The file at `path`, given by SaveFile, has been written in full (also by a transfer that
  // ended long after the dialog). A host whose save dialogs only stand for the user's own
  // saving (the headless one's browser download) hands the file on now; native ones have
  // nothing to do.
  virtual void Saved(const std::string& path) { (void)path; }
};

}  // namespace quillo::framework
