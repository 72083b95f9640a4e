/*
 * Decides whether a file tool may touch a path, and keeps the state behind that decision. A path
 * is first turned into its real target, and the checks, the read marks and the denials are keyed
 * by that form. CheckWrite records a denial under mu_; AskAndEscalate and Escalate act only when
 * such a denial exists, so a denied check has to come first. An approval that names a folder goes
 * through GrantDir, which updates the grants in memory and then saves them. At construction the
 * saved lists are read back and split into confirmed and unconfirmed grants.
 */
#include "harness/tools/fs_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/files.h"
#include "base/ids.h"
#include "base/format.h"
#include "base/json.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

// 1,048,576 bytes, passed to ReadAll for the workspace's list and the program's record alike.
constexpr std::size_t kMaxGrantsBytes = 1 << 20;

// Falls back to the text as given when AbsPath fails, so callers always get a string to compare.
std::string AbsOr(std::string_view path) {
  if (auto abs = AbsPath(path)) return *abs;
  return std::string(path);
}

// The folders of a grants list, absolute and cleaned; nullopt when it is not a list of
// texts. Read only as a regular file of sane size with no link on the way.
std::optional<std::set<std::string>> LoadGrantList(const std::string& dir, const std::string& name) {
  qb::Result<RegularFile> file = RegularFile::OpenBeneath(dir, name);
  if (!file) return std::nullopt;
  qb::Result<std::string> data = file->ReadAll(kMaxGrantsBytes);
  if (!data) return std::nullopt;
  qb::Result<qb::Json> list = qb::JsonParse(*data);
  if (!list || !list->is_array()) return std::nullopt;
  std::set<std::string> grants;
  for (const qb::Json& item : *list) {
    // One entry that is not a string rejects the whole list, including the entries already
    // collected.
    if (!item.is_string()) return std::nullopt;
    grants.insert(AbsOr(item.get<std::string>()));
  }
  return grants;
}

}  // namespace

FsPolicy::FsPolicy(std::string_view workspace, bool observe, bool read_limit, std::shared_ptr<Host> host,
                   std::string record_dir)
    : record_dir_(std::move(record_dir)), observe_(observe), read_limit_(read_limit), host_(std::move(host)) {
  // workspace_ keeps links as the user spelled them and is used for joining and messages; ws_real_
  // has them resolved and locates the grants file. Each falls back to the less processed form when
  // its lookup fails.
  auto abs = AbsPath(workspace);
  workspace_ = abs ? *abs : std::string(workspace);
  auto real = EvalSymlinks(workspace_);
  ws_real_ = real ? *real : workspace_;

  // A missing, unreadable or undecodable grants file counts as no grants.
  // Only a real ".yuq" folder of the workspace counts: a link there (a checkout may carry one)
  // leads elsewhere.
  std::optional<std::set<std::string>> listed = LoadGrantList(ws_real_, ".yuq/grants.json");
  // Leaves both sets empty. The record alone grants nothing, as it can only confirm folders the
  // workspace's file lists.
  if (!listed) return;
  std::set<std::string> recorded;
  if (!record_dir_.empty()) {
    std::string record = RecordPath();
    std::size_t slash = record.find_last_of('/');
    recorded = LoadGrantList(record.substr(0, slash), record.substr(slash + 1)).value_or(std::set<std::string>{});
  }
  // With listed {/a, /b} and recorded {/b, /c}, grants_ gets /b, unconfirmed_ gets /a, and /c is
  // ignored. Without a record folder, recorded is empty and every listed folder is unconfirmed.
  for (const std::string& g : *listed) (recorded.contains(g) ? grants_ : unconfirmed_).insert(g);
}

std::string FsPolicy::GrantsPath() const { return ws_real_ + "/.yuq/grants.json"; }

// One file a workspace, named by a hash of its real path; the path inside tells hash twins apart.
std::string FsPolicy::RecordPath() const {
  // Sixteen hex digits, zero-padded, and the closing null fit well within 32 bytes.
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(qb::Fnv1a64(ws_real_)));
  return record_dir_ + "/grants/" + name + ".json";
}

void FsPolicy::SetPolicy(bool observe, bool read_limit) {
  quillo::base::MutexLock lock(&mu_);
  observe_ = observe;
  read_limit_ = read_limit;
}

// Reads both flags under one lock, so the pair never mixes two SetPolicy calls.
std::pair<bool, bool> FsPolicy::Limits() const {
  quillo::base::MutexLock lock(&mu_);
  return {observe_, read_limit_};
}

void FsPolicy::SetHost(std::shared_ptr<Host> host) {
  quillo::base::MutexLock lock(&mu_);
  host_ = std::move(host);
}

// An absolute path or one with ".." may lead outside the workspace; containment is judged later by
// InWorkspace. An empty path is joined to the workspace like a relative one.
std::string FsPolicy::Resolve(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  return JoinPath(workspace_, path);
}

std::string FsPolicy::Target(std::string_view path) const { return RealPath(Resolve(path)); }

bool FsPolicy::InWorkspace(std::string_view path) const {
  // Links are resolved before comparing, so a link inside the workspace that points out of it
  // counts as outside. A relative path is not joined to workspace_ here, which is why the checks
  // pass the result of Target.
  std::string real = RealPath(AbsOr(path));
  return PathWithin(real, workspace_) || PathWithin(real, ws_real_);
}

void FsPolicy::MarkRead(const std::string& resolved) {
  quillo::base::MutexLock lock(&mu_);
  read_.insert(resolved);
}

void FsPolicy::MarkWritten(const std::string& resolved) {
  quillo::base::MutexLock lock(&mu_);
  // Shares the set with MarkRead, so a file just created can be changed again without reading it.
  // The argument must be in Target's form, because CheckWrite looks it up that way.
  read_.insert(resolved);
}

qb::Result<std::string> FsPolicy::CheckRead(std::string_view path) const {
  std::string resolved = Target(path);
  bool limit;
  {
    // The flag is copied so that the lock is not held while InWorkspace resolves links.
    quillo::base::MutexLock lock(&mu_);
    limit = read_limit_;
  }
  if (!limit || InWorkspace(resolved)) return resolved;
  return qb::Fail("[read-policy: path " + qb::Quote(path) + " is outside the workspace " + qb::Quote(workspace_) +
                  "; reading outside the workspace is not permitted in this mode]");
}

bool FsPolicy::IsGrantsFile(const std::string& resolved) const {
  // Resolving both sides recognises the grants file under any linked name.
  return RealPath(resolved) == RealPath(GrantsPath());
}

// Grants compare with links resolved on both sides: a grant covers the files really in it.
bool FsPolicy::DirGranted(const std::string& target) const {
  std::set<std::string> grants;
  {
    // Works on a copy because RealPath below runs once per grant and should not hold up other
    // threads.
    quillo::base::MutexLock lock(&mu_);
    grants = grants_;
  }
  std::size_t slash = target.find_last_of('/');
  // For "/data/out/a.txt" the parent is "/data/out", so a grant of "/data" does not cover it. For
  // "/notes" the slash is at 0 and the parent must be "/", since substr would give an empty text.
  std::string parent = slash == 0 ? "/" : target.substr(0, slash);
  for (const std::string& g : grants) {
    if (g == parent || RealPath(g) == parent) return true;
  }
  return false;
}

qb::Result<std::string> FsPolicy::CheckWrite(std::string_view path, bool must_have_read) {
  std::string resolved = Target(path);
  bool observe;
  bool was_read;
  {
    quillo::base::MutexLock lock(&mu_);
    observe = observe_;
    was_read = read_.contains(resolved);
  }
  // With the flag off, neither the workspace limit nor the read-first rule applies.
  if (!observe) return resolved;
  bool inside = InWorkspace(resolved) && !IsGrantsFile(resolved);
  if (!inside && !DirGranted(resolved)) {
    {
      quillo::base::MutexLock lock(&mu_);
      // The key starts with "write:" whichever tool asked, since CheckWrite is not told the tool;
      // HasDenialLocked allows for that with "edit".
      denied_["write:" + resolved] = "write-workspace";
    }
    // Names the real target only when resolving links changed the path, so the user sees why a
    // path that looks inside was refused.
    std::string where = resolved == Resolve(path) ? "" : " (really " + qb::Quote(resolved) + ")";
    std::string unconfirmed;
    {
      quillo::base::MutexLock lock(&mu_);
      // The lower bound of 1 keeps "/" as the folder of a file such as "/notes". This lookup only
      // adds a hint to the message and does not affect the decision.
      if (unconfirmed_.contains(resolved.substr(0, std::max<std::size_t>(1, resolved.find_last_of('/'))))) {
        unconfirmed = " (the workspace's grants file names its folder, but this program did not record that grant)";
      }
    }
    return qb::Fail(std::string(kSandboxMarker) + " path " + qb::Quote(path) + where + " is outside the workspace " +
                    qb::Quote(workspace_) + unconfirmed +
                    "; to write it, user approval is required and was not granted (or no host is available) — this "
                    "is final for this file");
  }
  struct stat st;
  // A target that does not exist yet passes without a read, so new files can be created.
  if (must_have_read && !was_read && ::lstat(resolved.c_str(), &st) == 0) {
    return qb::Fail("refusing to modify " + qb::Quote(path) +
                    ": read it first with the read tool (the default fs-observation-policy requires it). If you just "
                    "created or edited it in this session, that already counts");
  }
  return resolved;
}

bool FsPolicy::HasDenialLocked(std::string_view tool, const std::string& resolved) const {
  if (denied_.contains(std::string(tool) + ":" + resolved)) return true;
  // An edit may rest on a denial stored under "write:", but not the other way round.
  return tool == "edit" && denied_.contains("write:" + resolved);
}

void FsPolicy::EraseDenialLocked(std::string_view tool, const std::string& resolved, bool with_write) {
  denied_.erase(std::string(tool) + ":" + resolved);
  if (with_write && tool == "edit") denied_.erase("write:" + resolved);
}

bool FsPolicy::AskAndEscalate(std::string_view tool, const std::string& resolved, std::string_view permission,
                              std::string_view reason) {
  // The local shared_ptr keeps the host alive during the question even if SetHost replaces it
  // meanwhile.
  std::shared_ptr<Host> host;
  {
    quillo::base::MutexLock lock(&mu_);
    host = host_;
    if (host == nullptr || !HasDenialLocked(tool, resolved)) return false;
  }
  EscalationDecision d = host->ApproveEscalation(qb::Context::Background(), tool, resolved, permission, reason);
  // GrantDir locks mu_ itself, so it must run while the lock is free.
  if (d.approved && !d.grant_dir.empty()) GrantDir(d.grant_dir);
  {
    quillo::base::MutexLock lock(&mu_);
    // The denial is dropped on refusal as well, so the same question is not put again until
    // CheckWrite denies the path anew.
    EraseDenialLocked(tool, resolved, true);
  }
  return d.approved;
}

qb::Status FsPolicy::Escalate(std::string_view tool, const std::string& resolved, std::string_view permission,
                              std::string_view justification) {
  // Checked first, so a blank justification fails without reaching the host.
  if (qb::TrimSpace(justification).empty()) return qb::Fail("sandbox_permissions requires a one-sentence justification");
  std::shared_ptr<Host> host;
  {
    quillo::base::MutexLock lock(&mu_);
    if (!HasDenialLocked(tool, resolved)) {
      return qb::Fail(
          "sandbox_permissions is only valid as a one-shot retry of an operation the sandbox just denied; there is "
          "no recorded denial for this exact " +
          std::string(tool) + " call — run it normally first and read the denial marker");
    }
    host = host_;
  }
  if (host == nullptr) return qb::Fail("no host available to approve the escalation");
  EscalationDecision d = host->ApproveEscalation(qb::Context::Background(), tool, resolved, permission, justification);
  if (!d.approved) {
    return qb::Fail("the user rejected the escalation for this " + std::string(tool) +
                    " call — stop and explain, never work around it (attempting or escalating other calls later is "
                    "still allowed)");
  }
  quillo::base::MutexLock lock(&mu_);
  EraseDenialLocked(tool, resolved, false);
  return qb::Ok();
}

void FsPolicy::GrantDir(std::string_view dir) {
  std::set<std::string> copy, unconfirmed;
  {
    quillo::base::MutexLock lock(&mu_);
    std::string g = AbsOr(dir);
    grants_.insert(g);
    // Moves a waiting folder over to the confirmed ones, keeping the two sets disjoint. The copies
    // taken next let SaveGrants write files without the lock.
    unconfirmed_.erase(g);
    copy = grants_;
    unconfirmed = unconfirmed_;
  }
  SaveGrants(copy, unconfirmed);
}

void FsPolicy::SaveGrants(const std::set<std::string>& grants, const std::set<std::string>& unconfirmed) const {
  auto encode = [](const std::set<std::string>& set) {
    qb::Json list = qb::Json::array();
    for (const auto& g : set) list.push_back(g);  // std::set: ascending byte order
    return qb::JsonIndent(list, "  ");
  };
  // The record receives confirmed grants alone; adding waiting ones here would make them count as
  // confirmed at the next start. A failed write is ignored, and the grant still holds in memory
  // for this run.
  if (!record_dir_.empty()) {
    std::string record = RecordPath();
    (void)WriteFileBeneath(record_dir_, record.substr(record_dir_.size() + 1), encode(grants), 0600, 0700);
  }
  // The workspace's file keeps the entries that are waiting for the user too.
  std::set<std::string> listed = grants;
  listed.insert(unconfirmed.begin(), unconfirmed.end());
  (void)WriteFileBeneath(ws_real_, ".yuq/grants.json", encode(listed), 0644, 0755);
}

std::vector<std::string> FsPolicy::KeptFolders() const {
  // No lock is needed, as both folders are fixed once the constructor ends.
  std::vector<std::string> kept = {ws_real_ + "/.yuq"};
  if (!record_dir_.empty()) kept.push_back(AbsOr(record_dir_));
  return kept;
}

std::vector<std::string> FsPolicy::Grants() const {
  quillo::base::MutexLock lock(&mu_);
  // A snapshot in byte order, without the folders still waiting for the user.
  return {grants_.begin(), grants_.end()};
}

}  // namespace harness::tools
