/*
 * Forwards the assistant's file requests to the SFTP service, adding the stored session id. Text
 * reads and writes hand back the service's result as it is, while a transfer is only started here
 * and its progress must be followed under the returned id.
 */
#include "app/sftp/sftp_assistant.h"

#include "app/sftp/sftp_api.h"
#include "base/ids.h"

namespace quillo::app {

base::Result<std::string> SftpReader::ReadText(const std::string& path) {
  return sftp_.ReadText(session_id_, path);
}

base::Status SftpReader::WriteText(const std::string& path, const std::string& content) {
  return sftp_.WriteText(session_id_, path, content);
}

base::Result<std::string> SftpTransferFeature::Run(const std::string& direction, const std::string& local,
                                                   const std::string& remote) const {
  std::string id = base::NewUuid();
  base::Status started;
  if (direction == "download") {
    started = sftp_.DownloadToFile(session_id_, remote, local, id);
  } else if (direction == "upload") {
    // Both calls put the source path before the target, so local and remote swap places between
    // them.
    started = sftp_.UploadFromFile(session_id_, local, remote, id);
  } else {
    return base::Fail("direction must be download or upload");
  }
  if (!started) return base::Fail(started.error());
  return "started " + direction + " (" + local + " <-> " + remote + "), transfer id " + id + "; progress via sftp:" +
         id + ":*";
}

}  // namespace quillo::app
