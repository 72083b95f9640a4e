/*
 * Moves a transfer's bytes in one pull loop: Copy asks its Reader for a buffer, hands it to the
 * Writer and repeats until a read gives 0. Readers nest, so cancellation and progress are added by
 * wrapping the source, and the loop knows of neither. Copy does not close the target; its caller
 * must, and must check that result as well.
 */
#include "sftpops/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillo::sftpops {

const base::Error kTransferCancelled("transfer cancelled");

namespace {

// One buffer per copy: several remote requests' worth, so a read rarely waits twice.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// Takes the error number as an argument because building the message could itself change errno.
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

base::Result<std::unique_ptr<LocalFile>> LocalFile::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  return std::unique_ptr<LocalFile>(new LocalFile(fd, path));
}

base::Result<std::unique_ptr<LocalFile>> LocalFile::Create(const std::string& path) {
  // Truncation happens at the open, so an existing file's content is lost before the first write.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  return std::unique_ptr<LocalFile>(new LocalFile(fd, path));
}

LocalFile::~LocalFile() { (void)Close(); }

base::Status LocalFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // its errors are not the transfer's
  // Makes a second Close, such as the destructor's, do nothing; otherwise it could close a
  // descriptor number reused elsewhere in the process.
  fd_ = -1;
  return base::Ok();
}

base::Result<std::size_t> LocalFile::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(Errno("read", path_, errno));
  }
}

base::Status LocalFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("write", path_, errno));
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return base::Ok();
}

base::Result<std::size_t> CtxReader::Read(char* buf, std::size_t n) {
  // Checked once per read, so a cancel takes effect at the next buffer and does not interrupt a
  // read under way.
  if (ctx_.Done()) return base::Fail(kTransferCancelled);
  return inner_.Read(buf, n);
}

ProgressReader::ProgressReader(Reader& inner, std::int64_t total, std::int64_t written,
                               std::function<void(std::int64_t)> emit, NowFunc now)
    : inner_(inner), total_(total), written_(written), emit_(std::move(emit)), now_(now ? std::move(now) : Clock::now) {}

base::Result<std::size_t> ProgressReader::Read(char* buf, std::size_t n) {
  auto got = inner_.Read(buf, n);
  if (!got || *got == 0) return got;
  written_ += static_cast<std::int64_t>(*got);
  Clock::time_point now = now_();
  // The gap must exceed 100 ms: reads at 0, 40, 100 and 101 ms report at 0 and 101. Reaching the
  // total reports regardless of time.
  if (!last_ || now - *last_ > kProgressEvery || written_ >= total_) {
    if (emit_) emit_(written_);
    last_ = now;
  }
  return got;
}

CopyResult Copy(Writer& to, Reader& from) {
  CopyResult out;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto got = from.Read(buf.data(), buf.size());
    if (!got) {
      out.status = base::Fail(got.error());
      return out;
    }
    if (*got == 0) return out;
    if (auto st = to.Write(std::string_view(buf.data(), *got)); !st) {
      out.status = st;
      return out;
    }
    // Counted only after the write was accepted, so a failed buffer is not included.
    out.bytes += static_cast<std::int64_t>(*got);
  }
}

}  // namespace quillo::sftpops
