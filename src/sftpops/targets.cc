#include "sftpops/targets.h"

#include <unistd.h>

#include "base/ids.h"
#include "sftpops/ops.h"

namespace quillo::sftpops {
namespace {

constexpr std::uint32_t kModeBits = 07777;

class LocalTarget : public Target {
 public:
  LocalTarget(std::unique_ptr<LocalFile> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  base::Status Write(std::string_view data) override { return file_->Write(data); }
  base::Status Close() override { return file_->Close(); }
  base::Status Place() override { return base::Ok(); }
  void Abandon(bool cancelled) override {
    (void)file_->Close();
    if (!cancelled) ::unlink(path_.c_str());
  }

 private:
  std::unique_ptr<LocalFile> file_;
  std::string path_;
};

class RemoteTarget : public Target {
 public:
  RemoteTarget(sshconn::SftpClient& client, std::unique_ptr<sshconn::SftpFile> file, std::string part, std::string path)
      : client_(client), file_(std::move(file)), part_(std::move(part)), path_(std::move(path)) {}
  ~RemoteTarget() override { (void)file_.Close(); }

  base::Status Write(std::string_view data) override { return file_.Write(data); }
  base::Status Close() override { return file_.Close(); }

  base::Status Place() override {
    // The file replaced keeps its mode; a new one gets the server's default.
    if (auto old = client_.Stat(path_); old && (old->flags & sshconn::sftp::Attrs::kPermissions) != 0) {
      (void)client_.Chmod(part_, old->permissions & kModeBits);
    }
    base::Status moved = Rename(client_, part_, path_);
    if (!moved && !client_.HasExtension("posix-rename@openssh.com") && client_.Stat(path_)) {
      // A plain rename does not replace: the old file goes first.
      if (client_.Remove(path_)) moved = client_.Rename(part_, path_);
    }
    if (!moved) (void)client_.Remove(part_);
    return moved;
  }

  void Abandon(bool cancelled) override {
    (void)file_.Close();
    // A cancel waits for nothing: the rename goes if it can go at once (the server handles
    // it after the close), else the part keeps its temporary name.
    if (cancelled) return client_.RenameSoon(part_, path_);
    (void)client_.Remove(part_);
  }

 private:
  sshconn::SftpClient& client_;
  RemoteFile file_;
  const std::string part_;
  const std::string path_;
};

}  // namespace

std::string PartName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".quillo-" + base::NewUuid().substr(0, 8) + ".part";
}

base::Result<std::unique_ptr<Target>> CreateLocalTarget(const std::string& path) {
  auto file = LocalFile::Create(path);
  if (!file) return base::Fail(file.error());
  return std::unique_ptr<Target>(new LocalTarget(std::move(*file), path));
}

base::Result<std::unique_ptr<Target>> CreateRemoteTarget(sshconn::SftpClient& client, const std::string& path,
                                                        const base::Context& ctx) {
  std::string part = PartName(path);
  // Exclusive: a name that exists already is never written over.
  auto file = client.Open(
      part, sshconn::sftp::kOpenRead | sshconn::sftp::kOpenWrite | sshconn::sftp::kOpenCreate | sshconn::sftp::kOpenExclusive,
      {}, ctx);
  if (!file) {
    // Told about the target, not the name the user never chose.
    std::string text = file.error().message();
    const std::string said = "open " + part + ": ";
    if (text.starts_with(said)) text = "open " + path + ": " + text.substr(said.size());
    return base::Fail(base::Error::Wrapping(std::move(text), file.error()));
  }
  return std::unique_ptr<Target>(new RemoteTarget(client, std::move(*file), std::move(part), path));
}

}  // namespace quillo::sftpops
