/*
 * Builds a file's replacement under a temporary name in the same folder, then renames it into
 * place. The calls must run in the order constructor, Opened, Write, Finish, SwapIn: Write needs
 * the descriptor that Finish gives up, and SwapIn renames whatever the path holds by then. The
 * destructor reads the same fields to decide what is left to close or remove.
 */
#include "harness/selfupdate/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/errno_text.h"

namespace harness::selfupdate {

namespace qb = quillo::base;

namespace {

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 10; ++i) out += kDigits[rd() % 36];
  return out;
}

}  // namespace

StagedFile::StagedFile(const std::string& target) : target_(target) {
  std::filesystem::path t(target);
  for (int tries = 0; tries < 16 && fd_ < 0; ++tries) {
    path_ = (t.parent_path() / ("." + t.filename().string() + ".new-" + RandomSuffix())).string();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means the random name is taken, so another is drawn; a new name would not help with
    // other errors.
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) err_ = errno;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  // With err_ set, path_ may name a file that this object did not create.
  if (!swapped_ && err_ == 0) ::unlink(path_.c_str());
}

qb::Status StagedFile::Opened() const {
  if (err_ != 0) return qb::Fail("create temporary file for " + target_ + ": " + qb::ErrnoText(err_));
  return qb::Ok();
}

qb::Status StagedFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return qb::Fail("write " + path_ + ": " + qb::ErrnoText(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return qb::Ok();
}

qb::Status StagedFile::Finish(unsigned mode) {
  int fd = fd_;
  // Cleared first so the destructor cannot close a number that may by then belong to another file.
  fd_ = -1;
  if (::fsync(fd) != 0 || ::close(fd) != 0) return qb::Fail("close " + path_ + ": " + qb::ErrnoText(errno));
  if (::chmod(path_.c_str(), mode) != 0) return qb::Fail("chmod " + path_ + ": " + qb::ErrnoText(errno));
  return qb::Ok();
}

qb::Status StagedFile::SwapIn(bool keep_old) {
  std::string old = target_ + ".old";
  struct stat st{};
  // lstat also counts a dangling link as existing.
  bool existed = ::lstat(target_.c_str(), &st) == 0;
  ::unlink(old.c_str());
  if (existed && ::rename(target_.c_str(), old.c_str()) != 0) {
    return qb::Fail("rename " + target_ + " " + old + ": " + qb::ErrnoText(errno));
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    // Kept because the rename back can overwrite errno.
    int err = errno;
    if (existed) ::rename(old.c_str(), target_.c_str());
    return qb::Fail("rename " + path_ + " " + target_ + ": " + qb::ErrnoText(err));
  }
  swapped_ = true;
  if (!keep_old) ::unlink(old.c_str());
  return qb::Ok();
}

}  // namespace harness::selfupdate
