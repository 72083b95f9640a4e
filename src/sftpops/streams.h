// The byte streams a transfer copies through: a reader and writer interface, this
// machine's files and remote files behind them, the cancellation and progress readers of
// the transfers, and the copy loop with its one fixed buffer.
//
// Thread safety: each stream object belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sshconn/sftp_client.h"

namespace quillo::sftpops {

extern const base::Error kTransferCancelled;  // "transfer cancelled"

using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `n` bytes; 0 at the end.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
  // Ends the stream. A remote file's writes are pipelined, so their failures may only
  // show here; this machine's files report none.
  virtual base::Status Close() = 0;
};

// A file of this machine.
class LocalFile : public Reader, public Writer {
 public:
  static base::Result<std::unique_ptr<LocalFile>> OpenRead(const std::string& path);
  // Read and write, created (0666 before the umask) or truncated.
  static base::Result<std::unique_ptr<LocalFile>> Create(const std::string& path);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;

 private:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A remote file as a stream; the file is closed when this ends.
class RemoteFile : public Reader, public Writer {
 public:
  explicit RemoteFile(std::unique_ptr<sshconn::SftpFile> file) : file_(std::move(file)) {}
  ~RemoteFile() override { (void)file_->Close(); }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return file_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return file_->Write(data); }
  base::Status Close() override { return file_->Close(); }
  sshconn::SftpFile& file() { return *file_; }

 private:
  std::unique_ptr<sshconn::SftpFile> file_;
};

// Before each read: once `ctx` is done, fails with kTransferCancelled without reading.
class CtxReader : public Reader {
 public:
  CtxReader(const base::Context& ctx, Reader& inner) : ctx_(ctx), inner_(inner) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  base::Context ctx_;
  Reader& inner_;
};

// Counts what passes and reports the running count: after the first read, then at most once
// per 100 ms, and when the count reaches `total`. A read of nothing reports nothing.
class ProgressReader : public Reader {
 public:
  ProgressReader(Reader& inner, std::int64_t total, std::int64_t written, std::function<void(std::int64_t)> emit,
                 NowFunc now);
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::int64_t written() const { return written_; }

 private:
  Reader& inner_;
  const std::int64_t total_;
  std::int64_t written_;
  std::optional<Clock::time_point> last_;
  std::function<void(std::int64_t)> emit_;
  NowFunc now_;
};

// Copies `from` to its end into `to`; the bytes copied, and the first failure.
struct CopyResult {
  std::int64_t bytes = 0;
  base::Status status;
};
CopyResult Copy(Writer& to, Reader& from);

}  // namespace quillo::sftpops
