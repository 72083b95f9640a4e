#include "harness/tools/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

ArtifactFile::~ArtifactFile() {
  if (fd_ >= 0) ::close(fd_);
}

qb::Status ArtifactFile::Write(std::string_view data) {
  if (fd_ < 0) return qb::Fail("write " + path_ + ": file is closed");
  if (data.size() > kArtifactMaxBytes - written_) {
    data = data.substr(0, kArtifactMaxBytes - written_);
    cut_ = true;
  }
  written_ += data.size();
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return qb::Fail(Errno("write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return qb::Ok();
}

std::string ArtifactFile::CutNote() const {
  return cut_ ? " (cut at " + std::to_string(kArtifactMaxBytes >> 20) + " MiB)" : "";
}

void ArtifactFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

qb::Result<std::string> Artifacts::Save(std::string_view kind, std::string_view text) {
  if (dir_.empty()) return qb::Fail("artifacts store unavailable");
  std::uint64_t n = seq_.fetch_add(1) + 1;
  std::string path = dir_ + "/" + std::string(kind) + "-" + std::to_string(n) + ".txt";
  if (auto st = qb::WriteFileAtomic(path, text.substr(0, kArtifactMaxBytes), 0644); !st) return qb::Fail(st.error());
  return path;
}

qb::Result<ArtifactFile> Artifacts::Create(std::string_view kind) {
  if (dir_.empty()) return qb::Fail("artifacts store unavailable");
  std::uint64_t n = seq_.fetch_add(1) + 1;
  std::string path = dir_ + "/" + std::string(kind) + "-" + std::to_string(n) + ".txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return qb::Fail(Errno("open", path));
  ::fchmod(fd, 0644);  // the umask may have narrowed it
  return ArtifactFile(fd, path);
}

void Artifacts::Cleanup() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

qb::Result<std::shared_ptr<Artifacts>> NewArtifacts() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/yuq-artifacts-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return qb::Fail(Errno("create artifacts dir in", base));
  return std::make_shared<Artifacts>(templ);
}

qb::Result<std::string> SaveArtifact(Artifacts* store, std::string_view kind, std::string_view text) {
  if (store == nullptr) return qb::Fail("artifacts store unavailable");
  return store->Save(kind, text);
}

}  // namespace harness::tools
