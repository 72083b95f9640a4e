// The copy operations between this machine and a remote host: one file down or up, and a
// folder tree up or down. Each runs to its end on the caller's thread, watches `ctx`
// (cancellation is seen at the next read or before the next file, and is always reported
// as "transfer cancelled") and reports only through its hooks: Progress (throttled to one
// report per 100 ms within a file, plus the one that reaches the total and, in trees, one
// after every finished file), then exactly one Done or Error. Nothing is undone on failure.
//
// DownloadTree never writes outside the chosen local folder: a name from the server that
// could climb out is refused, and every target is checked to lie below the local root.
//
// Thread safety: several transfers may run at once, also over one client; the hooks run on
// the transfer's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sftpops/streams.h"
#include "sshconn/sftp_client.h"

namespace quillo::sftpops {

struct Hooks {
  std::function<void(const std::string& id, std::int64_t done, std::int64_t total)> Progress;
  std::function<void(const std::string& id, std::int64_t bytes)> Done;
  std::function<void(const std::string& id, const base::Error& err)> Error;
  // The clock of the progress throttle; tests set their own.
  NowFunc Now;
};

void DownloadFile(const base::Context& ctx, sshconn::SftpClient& client, const std::string& remote,
                  const std::string& local, const std::string& id, const Hooks& hooks);
void UploadFile(const base::Context& ctx, sshconn::SftpClient& client, const std::string& local,
                const std::string& remote, const std::string& id, const Hooks& hooks);
// The local folder arrives as remote folder + "/" + its base name.
void UploadTree(const base::Context& ctx, sshconn::SftpClient& client, const std::string& local_dir,
                const std::string& remote_dir, const std::string& id, const Hooks& hooks);
// The remote folder arrives as local folder + "/" + its last name element.
void DownloadTree(const base::Context& ctx, sshconn::SftpClient& client, const std::string& remote_dir,
                  const std::string& local_dir, const std::string& id, const Hooks& hooks);

}  // namespace quillo::sftpops
