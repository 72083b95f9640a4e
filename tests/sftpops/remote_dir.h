// A scratch folder that the test sshd's user owns, for the SFTP tests. The server runs on
// this machine, so its remote path is a local path too: tests lay out trees with the local
// file system (as root, handing each entry to the test user) and check what the client did.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/ids.h"

namespace quillo::sftpops::testing {

class RemoteDir {
 public:
  explicit RemoteDir(const std::string& user) {
    const passwd* pw = getpwnam(user.c_str());
    if (pw != nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    root_ = "/tmp/quillo-sftp-" + base::NewUuid().substr(0, 8);
    Dir("");
  }
  ~RemoteDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  RemoteDir(const RemoteDir&) = delete;
  RemoteDir& operator=(const RemoteDir&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  void Dir(const std::string& rel, mode_t mode = 0755) const {
    std::filesystem::create_directories(Path(rel));
    // Every folder made on the way belongs to the test user too.
    std::string at = root_;
    Own(at);
    for (const auto& part : std::filesystem::path(rel)) {
      at += "/" + part.string();
      Own(at);
    }
    ::chmod(Path(rel).c_str(), mode);
  }
  void File(const std::string& rel, const std::string& content) const {
    (void)base::WriteFileAtomic(Path(rel), content, 0644);
    Own(Path(rel));
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Path(rel));
    (void)::lchown(Path(rel).c_str(), uid_, gid_);
  }
  void Fifo(const std::string& rel) const {
    ::mkfifo(Path(rel).c_str(), 0644);
    Own(Path(rel));
  }
  std::string Read(const std::string& rel) const {
    auto text = base::ReadFile(Path(rel));
    return text ? *text : "<missing>";
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::symlink_status(Path(rel), ec).type() != std::filesystem::file_type::not_found;
  }

 private:
  void Own(const std::string& path) const { (void)::chown(path.c_str(), uid_, gid_); }

  std::string root_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace quillo::sftpops::testing
