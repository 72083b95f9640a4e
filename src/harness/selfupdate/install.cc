#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/http.h"
#include "harness/selfupdate/listing.h"

namespace harness::selfupdate {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kChunk = 64 << 10;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 10; ++i) out += kDigits[rd() % 36];
  return out;
}

// The temporary file beside the target, removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    std::filesystem::path t(target);
    for (int tries = 0; tries < 16 && fd_ < 0; ++tries) {
      path_ = (t.parent_path() / ("." + t.filename().string() + ".new-" + RandomSuffix())).string();
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) err_ = errno;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  int err() const { return err_; }
  const std::string& path() const { return path_; }
  qb::Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return qb::Fail("write " + path_ + ": " + ErrnoText(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return qb::Ok();
  }
  qb::Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) return qb::Fail("close " + path_ + ": " + ErrnoText(errno));
    return qb::Ok();
  }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool kept_ = false;
};

}  // namespace

qb::Status Install(const qb::Context& ctx, const std::string& url, const std::string& target,
                   const InstallProgress& progress) {
  mode_t mode = 0755;
  struct stat st{};
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  std::optional<TempFile> tmp;
  std::int64_t done = 0, total = -1;
  qb::HttpRequest req;
  req.url = url;
  req.connect_timeout = std::chrono::milliseconds(30000);
  auto on_headers = [&](const qb::HttpResponse& r) -> qb::Status {
    if (r.status != 200) return qb::Fail(url + ": HTTP " + std::to_string(r.status));
    if (std::string len = r.Header("content-length"); !len.empty()) total = std::strtoll(len.c_str(), nullptr, 10);
    tmp.emplace(target);
    if (tmp->fd() < 0) return qb::Fail("create temporary file for " + target + ": " + ErrnoText(tmp->err()));
    return qb::Ok();
  };
  auto on_data = [&](std::string_view chunk) -> qb::Status {
    while (!chunk.empty()) {
      std::string_view piece = chunk.substr(0, kChunk);
      if (auto w = tmp->Write(piece); !w) return w;
      done += static_cast<std::int64_t>(piece.size());
      if (progress) progress(done, total);
      chunk.remove_prefix(piece.size());
    }
    return qb::Ok();
  };
  auto got = qb::HttpStream(ctx, req, on_headers, on_data);
  if (!got) return qb::Fail(got.error());
  if (!tmp) return qb::Fail(url + ": HTTP " + std::to_string(got->status));
  if (auto c = tmp->Close(); !c) return c;
  if (::chmod(tmp->path().c_str(), mode) != 0) return qb::Fail("chmod " + tmp->path() + ": " + ErrnoText(errno));

  std::string old = target + ".old";
  ::unlink(old.c_str());
  if (existed && ::rename(target.c_str(), old.c_str()) != 0) {
    return qb::Fail("rename " + target + " " + old + ": " + ErrnoText(errno));
  }
  if (::rename(tmp->path().c_str(), target.c_str()) != 0) {
    int err = errno;
    if (existed) ::rename(old.c_str(), target.c_str());
    return qb::Fail("rename " + tmp->path() + " " + target + ": " + ErrnoText(err));
  }
  tmp->Keep();
  ::unlink(old.c_str());
  return qb::Ok();
}

}  // namespace harness::selfupdate
