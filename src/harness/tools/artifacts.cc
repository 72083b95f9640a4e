/*
 * Keeps long tool output in files of one folder per store. NewArtifacts makes the folder, the
 * store opens it once, and Create makes files relative to that descriptor, so the path is not
 * looked up again. Save is Create plus one Write; a caller whose output arrives in pieces holds
 * the ArtifactFile and writes to it itself. Each file borrows the folder's descriptor for Discard,
 * so the store must outlive it.
 */
#include "harness/tools/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

ArtifactFile::~ArtifactFile() {
  if (fd_ >= 0) ::close(fd_);
}

qb::Status ArtifactFile::Write(std::string_view data) {
  if (fd_ < 0) return qb::Fail("write " + path_ + ": file is closed");
  // written_ never passes the limit, so the subtraction cannot wrap. With 4 bytes of room a
  // 10-byte piece is cut to 4; later pieces shrink to nothing and still succeed.
  if (data.size() > kArtifactMaxBytes - written_) {
    data = data.substr(0, kArtifactMaxBytes - written_);
    cut_ = true;
  }
  written_ += data.size();
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return qb::Fail(ErrnoText("write", path_, errno));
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
  // Keeps the destructor from closing the descriptor number again, and makes a later Write fail.
  fd_ = -1;
  ::unlinkat(dir_, name_.c_str(), 0);
}

Artifacts::Artifacts(std::string dir)
    : dir_(std::move(dir)),
      fd_(dir_.empty() ? -1 : ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Artifacts::~Artifacts() {
  if (fd_ >= 0) ::close(fd_);
}

qb::Result<std::string> Artifacts::Save(std::string_view kind, std::string_view text) {
  qb::Result<ArtifactFile> file = Create(kind);
  if (!file) return qb::Fail(file.error());
  if (auto st = file->Write(text); !st) {
    file->Discard();
    return qb::Fail(st.error());
  }
  return file->path();
}

qb::Result<ArtifactFile> Artifacts::Create(std::string_view kind) {
  if (fd_ < 0) return qb::Fail("artifacts store unavailable");
  // fetch_add gives the old value, so the first file is 1. A failed call still uses up its number.
  std::uint64_t n = seq_.fetch_add(1) + 1;
  // A name taken already is never opened: another random part is tried.
  constexpr int kNameAttempts = 8;
  int err = 0;
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = std::string(kind) + "-" + std::to_string(n) + "-" + RandomName() + ".txt";
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // the umask may have narrowed it
      return ArtifactFile(fd, fd_, name, dir_ + "/" + name);
    }
    err = errno;
    // Only a taken name is worth another try; other errors end the loop and are reported.
    if (err != EEXIST) break;
  }
  return qb::Fail(ErrnoText("create", dir_ + "/" + std::string(kind) + "-" + std::to_string(n) + "-*.txt", err));
}

void Artifacts::Cleanup() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

qb::Result<std::shared_ptr<Artifacts>> NewArtifacts(const std::string& base) {
  if (auto st = qb::MakeDirs(base, 0700); !st) return qb::Fail(qb::Error::Wrap("create artifacts folder", st.error()));
  std::string templ = base + "/run-XXXXXX";
  // mkdtemp replaces the six X's in place, so afterwards templ holds the real folder name.
  if (::mkdtemp(templ.data()) == nullptr) return qb::Fail(ErrnoText("create artifacts folder in", base, errno));
  return std::make_shared<Artifacts>(templ);
}

qb::Result<std::string> SaveArtifact(Artifacts* store, std::string_view kind, std::string_view text) {
  if (store == nullptr) return qb::Fail("artifacts store unavailable");
  return store->Save(kind, text);
}

}  // namespace harness::tools
