// The copy operations between this machine and a remote host: one file down or up, and a
// folder tree up or down. Each runs to its end on the caller's thread, watches `ctx`
// (cancellation is seen at the next read or before the next file, and is always reported
// as "transfer cancelled", also while a request waits for the server) and reports only
// through its hooks: Progress (throttled to one report per 100 ms within a file, plus the one
// that reaches the total and, in trees, one after every finished file), Skipped for each
// entry a tree leaves out, then exactly one Done or Error. A file whose copy failed is
// removed again, so no partial or empty file is left where a whole one was meant; an
// upload writes under a temporary name and renames into place once whole, so a failure the
// server never hears of (a lost link) leaves its target as it was too (targets.h). A
// cancelled file keeps what was written, and files already copied stay.
//
// Trees copy a link as what it points to, a link to a folder as that folder (as a
// recursive copy that follows links would); a broken link, or a link back to a folder
// already open on the way down, is skipped and reported through Skipped, not followed.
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
  // An entry of a tree left out, with why.
  std::function<void(const std::string& id, const std::string& path, const std::string& why)> Skipped;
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
