// The workspace file policy of one agent harness: which files the file tools may read and
// change.
//
// Two flags: write-workspace (`observe`: writes stay inside the workspace or directly in a
// granted folder, and an existing file is changed only after it was read or written here)
// and read-workspace (`read_limit`: reads stay inside the workspace). Paths are compared
// with symbolic links resolved. A denied write is recorded so that the host can be asked
// about that very operation once (AskAndEscalate) or the model can retry it once with
// explicit permission (Escalate). Folders the user grants for good are kept in the
// workspace's ".yuq/grants.json"; that file itself counts as outside the workspace for
// writing. Since a checkout, or a shell command where the sandbox cannot keep the folder
// (KeptFolders), can still write it, a grant is used only when the program's own record (in
// the user's data folder) holds it too: an entry that appeared otherwise waits until the
// user grants that folder again.
//
// Thread safety: every method may be called from any thread; one lock guards the flags and
// tables and is released before the host is asked or the grants file is written.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"
#include "harness/tools/host.h"

namespace harness::tools {

inline constexpr std::string_view kSandboxMarker = "[sandbox: file access denied under write-workspace mode]";

class FsPolicy {
 public:
  // Loads the grants saved in the workspace that `record_dir` also records; a bad grants file
  // counts as none. An empty `record_dir` keeps no record: only grants made here are used.
  FsPolicy(std::string_view workspace, bool observe, bool read_limit, std::shared_ptr<Host> host,
           std::string record_dir = "");

  void SetPolicy(bool observe, bool read_limit);
  // (write-workspace, read-workspace).
  std::pair<bool, bool> Limits() const;
  void SetHost(std::shared_ptr<Host> host);

  // The workspace as an absolute path.
  const std::string& workspace() const { return workspace_; }
  // A relative path joined to the workspace, cleaned (links not resolved).
  std::string Resolve(std::string_view path) const;
  // Resolve, then every link resolved (a dangling one to where it points): the file an
  // access really reaches. Checks, records and prompts all use this form, and the tools open
  // it with no link allowed, so a link swapped in after the check fails the open.
  std::string Target(std::string_view path) const;
  bool InWorkspace(std::string_view path) const;

  void MarkRead(const std::string& resolved);
  void MarkWritten(const std::string& resolved);

  // The target (see Target), or the read-policy refusal. `path` is as the model gave it.
  quillo::base::Result<std::string> CheckRead(std::string_view path) const;
  // The target (see Target), or the sandbox denial / read-first refusal.
  quillo::base::Result<std::string> CheckWrite(std::string_view path, bool must_have_read);
  // Asks the host about a write CheckWrite just denied; true when approved.
  bool AskAndEscalate(std::string_view tool, const std::string& resolved, std::string_view permission,
                      std::string_view reason);
  // An explicit one-shot retry with sandbox_permissions; Ok when the host approved.
  quillo::base::Status Escalate(std::string_view tool, const std::string& resolved, std::string_view permission,
                                std::string_view justification);

  std::vector<std::string> Grants() const;
  // The folders a shell command may not write even inside the workspace: the workspace's
  // ".yuq" (the grants file) and the folder of this program's own record of grants.
  std::vector<std::string> KeptFolders() const;

 private:
  bool DirGranted(const std::string& target) const;
  bool IsGrantsFile(const std::string& resolved) const;
  bool HasDenialLocked(std::string_view tool, const std::string& resolved) const REQUIRES(mu_);
  void EraseDenialLocked(std::string_view tool, const std::string& resolved, bool with_write) REQUIRES(mu_);
  void GrantDir(std::string_view dir);
  std::string GrantsPath() const;
  std::string RecordPath() const;
  void SaveGrants(const std::set<std::string>& grants, const std::set<std::string>& unconfirmed) const;

  std::string workspace_;
  std::string ws_real_;
  const std::string record_dir_;
  mutable quillo::base::Mutex mu_;
  bool observe_ GUARDED_BY(mu_);
  bool read_limit_ GUARDED_BY(mu_);
  std::shared_ptr<Host> host_ GUARDED_BY(mu_);
  std::set<std::string> read_ GUARDED_BY(mu_);
  std::map<std::string, std::string> denied_ GUARDED_BY(mu_);
  std::set<std::string> grants_ GUARDED_BY(mu_);
  // In the workspace's file but not in the record: kept in the file, never used.
  std::set<std::string> unconfirmed_ GUARDED_BY(mu_);
};

}  // namespace harness::tools
