// Where a transfer writes each file, and what becomes of it at the end: placed once whole,
// or abandoned after a failure or a cancel.
//
// A remote file is written under a temporary name beside its target ("." + name +
// ".quillo-XXXXXXXX.part") and renamed into place once whole, keeping the mode of a file it
// replaces; so an upload that fails, however it fails, leaves the target as it was (the
// part is removed when the server can still be reached). A cancelled upload keeps what was
// written, under the target's name, as a cancelled download does (cancels leave the part):
// the rename is sent without waiting, so on a server that stopped reading the part keeps
// its temporary name instead of holding up the cancel.
// A local file is written in place and removed after a failure.
//
// Thread safety: each target belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sftpops/streams.h"
#include "sshconn/sftp_client.h"

namespace quillo::sftpops {

class Target : public Writer {
 public:
  // After a successful copy and Close: the file takes its place.
  virtual base::Status Place() = 0;
  // After a failed or cancelled copy.
  virtual void Abandon(bool cancelled) = 0;
};

// This machine's file at `path`, created (0666 before the umask) or truncated.
base::Result<std::unique_ptr<Target>> CreateLocalTarget(const std::string& path);
// The remote file `path`, through a temporary name.
base::Result<std::unique_ptr<Target>> CreateRemoteTarget(sshconn::SftpClient& client, const std::string& path,
                                                        const base::Context& ctx);
// The temporary name an upload to `path` writes first.
std::string PartName(const std::string& path);

}  // namespace quillo::sftpops
