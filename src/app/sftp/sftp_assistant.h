// The assistant's two ways into the SFTP service for the SSH session its conversation
// works on: a reader (whole-file text reads and writes, with the service's limits and
// errors) and the "transfer_file" feature (a background download or upload under a fresh
// random transfer id, reported through the usual "sftp:<id>:…" events). Both hold the
// session id only and look the session up again on every call.
//
// Thread safety: immutable after construction; every method may be called from any thread.
#pragma once

#include <string>

#include "aitools/tool.h"
#include "base/error.h"

namespace quillo::app {

class SftpAPI;

class SftpReader : public aitools::SFTPReader {
 public:
  SftpReader(SftpAPI& sftp, std::string session_id) : sftp_(sftp), session_id_(std::move(session_id)) {}
  base::Result<std::string> ReadText(const std::string& path) override;
  base::Status WriteText(const std::string& path, const std::string& content) override;

 private:
  SftpAPI& sftp_;
  const std::string session_id_;
};

class SftpTransferFeature {
 public:
  SftpTransferFeature(SftpAPI& sftp, std::string session_id) : sftp_(sftp), session_id_(std::move(session_id)) {}
  // `direction` is "download" or "upload"; the reply names the new transfer id.
  base::Result<std::string> Run(const std::string& direction, const std::string& local,
                                const std::string& remote) const;

 private:
  SftpAPI& sftp_;
  const std::string session_id_;
};

}  // namespace quillo::app
