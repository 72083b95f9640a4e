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
};

}  // namespace quillo::framework
