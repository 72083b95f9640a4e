/*
 * Turns blocking dialog calls into questions to the page. Ask files an entry in waiting_, sends
 * the question and sleeps until Answer or CancelAll marks the entry done; meanwhile UploadPath
 * adds files to it. SaveFile asks nothing: it returns a path at once, Saved later offers the
 * written file, and TakeDownload hands it over once. mu_ guards this state but is not held during
 * ask_ and offer_, so both may call back into the object. Dialogs and downloads draw their ids
 * from one counter.
 */
#include "framework/page_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace quillo::framework {

using base::Json;

namespace {

Json FiltersOf(const DialogOptions& o) {
  Json list = Json::array();
  for (const auto& f : o.filters) list.push_back(Json{{"name", f.name}, {"pattern", f.pattern}});
  return list;
}

}  // namespace

PageDialogs::PageDialogs(std::function<void(std::uint64_t, Json)> ask, std::function<void(const Download&)> offer)
    : ask_(std::move(ask)), offer_(std::move(offer)) {}

PageDialogs::~PageDialogs() { RemoveFolder(); }

// Backslashes count as separators too, so "C:\docs\a.txt" gives "a.txt". The dot names are tested
// after the characters are dropped, since dropping can create them: a dot, a newline and a dot
// become ".." and yield the fallback.
std::string PageDialogs::SafeName(std::string_view name, std::string_view fallback) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) {
    if (c != '\0' && c != '\n' && c != '\r') out.push_back(c);
  }
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

// Made on first use. mkdtemp writes the chosen name over the X's in `pattern`, and an empty TMPDIR
// counts as unset.
base::Result<std::string> PageDialogs::Folder() {
  if (!folder_.empty()) return folder_;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillo-serve-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail("make the private folder for dialogs: " + std::string(std::strerror(errno)));
  folder_ = pattern;  // mkdtemp makes it 0700
  return folder_;
}

base::Result<std::string> PageDialogs::SubFolder(std::string_view prefix, std::uint64_t id) {
  auto root = Folder();
  if (!root) return root;
  std::string dir = *root + "/" + std::string(prefix) + std::to_string(id);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail("make " + dir + ": " + std::strerror(errno));
  return dir;
}

base::Result<PageDialogs::Waiting> PageDialogs::Ask(const char* kind, const DialogOptions& o) {
  std::uint64_t id;
  {
    base::MutexLock lock(&mu_);
    id = next_id_++;
    // The entry must exist before ask_ runs, as the answer may come before the wait starts or from
    // within ask_ itself; Answer drops ids it cannot find, and the wait would then miss it.
    waiting_[id] = Waiting{};
  }
  Json q = {{"t", "dialog"}, {"id", id}, {"kind", kind}, {"title", o.title}, {"filters", FiltersOf(o)}};
  ask_(id, std::move(q));
  base::MutexLock lock(&mu_);
  cv_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return waiting_[id].done;
  });
  Waiting got = std::move(waiting_[id]);
  waiting_.erase(id);
  return got;
}

base::Result<std::string> PageDialogs::OpenFile(const DialogOptions& o) {
  auto files = OpenFiles(o, "open-file");
  if (!files) return base::Fail(files.error());
  return files->empty() ? std::string() : files->front();
}

base::Result<std::vector<std::string>> PageDialogs::OpenFiles(const DialogOptions& o) { return OpenFiles(o, "open-files"); }

base::Result<std::vector<std::string>> PageDialogs::OpenFiles(const DialogOptions& o, const char* kind) {
  auto got = Ask(kind, o);
  if (!got) return base::Fail(got.error());
  if (!got->ok) {
    // A cancelled dialog returns no paths, so nobody would learn of the copies already uploaded.
    for (const auto& p : got->uploads) std::filesystem::remove(p);
    return std::vector<std::string>{};
  }
  return got->uploads;
}

base::Result<std::string> PageDialogs::OpenFolder(const DialogOptions& o) {
  auto got = Ask("open-folder", o);
  if (!got) return base::Fail(got.error());
  return got->ok ? got->path : std::string();
}

base::Result<std::string> PageDialogs::SaveFile(const DialogOptions& o) {
  Download d;
  {
    base::MutexLock lock(&mu_);
    d.id = next_id_++;
    // A folder per download lets two saves share a name and keeps each path unique for the lookup
    // in Saved.
    auto dir = SubFolder("save-", d.id);
    if (!dir) return base::Fail(dir.error());
    d.name = SafeName(o.filename, "download");
    d.path = *dir + "/" + d.name;
    downloads_[d.id] = d;
  }
  return d.path;
}

void PageDialogs::Saved(const std::string& path) {
  std::optional<Download> found;
  {
    base::MutexLock lock(&mu_);
    for (const auto& [id, d] : downloads_) {
      // Each save dialog's path is offered once; a path of no save dialog is not ours.
      if (d.path == path && saved_.insert(id).second) found = d;
    }
  }
  if (found && offer_) offer_(*found);
}

void PageDialogs::Answer(std::uint64_t id, const Json& answer) {
  base::MutexLock lock(&mu_);
  auto it = waiting_.find(id);
  // The first answer wins; a late or repeated one changes nothing.
  if (it == waiting_.end() || it->second.done) return;
  it->second.done = true;
  it->second.ok = answer.is_object() && answer.value("ok", false);
  if (answer.is_object()) {
    if (const Json* p = base::JsonField(answer, "path"); p && p->is_string()) it->second.path = p->get<std::string>();
  }
  // All dialogs share cv_, so every waiter wakes and checks its own entry.
  cv_.SignalAll();
}

void PageDialogs::CancelAll() {
  base::MutexLock lock(&mu_);
  for (auto& [id, w] : waiting_) w.done = true;  // ok stays false
  cv_.SignalAll();
}

base::Result<std::string> PageDialogs::UploadPath(std::uint64_t id, std::string_view name) {
  base::MutexLock lock(&mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end() || it->second.done) return base::Fail("no open dialog waits for a file");
  // The count so far gives each file its own folder: the second file of dialog 3 goes into
  // "open-3-1", so equal names do not clash.
  std::size_t n = it->second.uploads.size();
  auto dir = SubFolder("open-" + std::to_string(id) + "-", n);
  if (!dir) return base::Fail(dir.error());
  std::string path = *dir + "/" + SafeName(name, "file");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("create " + path + ": " + std::strerror(errno));
  ::close(fd);
  it->second.uploads.push_back(path);
  return path;
}

std::optional<PageDialogs::Download> PageDialogs::TakeDownload(std::uint64_t id) {
  base::MutexLock lock(&mu_);
  auto it = downloads_.find(id);
  // An id not yet saved keeps its entry, so a later call can still succeed.
  if (it == downloads_.end() || !saved_.contains(id)) return std::nullopt;
  Download d = std::move(it->second);
  downloads_.erase(it);
  saved_.erase(id);
  return d;
}

void PageDialogs::RemoveFolder() {
  base::MutexLock lock(&mu_);
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  // Lets a repeated call return early and the next dialog make a new folder.
  folder_.clear();
}

}  // namespace quillo::framework
