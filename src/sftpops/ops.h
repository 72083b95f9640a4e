// The remote-file operations the SFTP service offers: a sorted folder listing with its
// links resolved, recursive removal, bounded reads of a text file and of an image, writing
// a text file, renaming and creating an empty file. Each takes an open client and remote
// slash-separated paths and keeps no state between calls; errors other than the texts
// below are the client's, unchanged.
//
// Thread safety: free functions; several may run at once on one client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshconn/sftp_client.h"

namespace quillo::sftpops {

struct Entry {
  std::string name;
  bool is_dir = false;   // for a link that resolves, its target's
  bool is_link = false;  // the entry itself is a symbolic link
  bool broken = false;   // a link whose target does not exist
  std::int64_t size = 0;
  std::string mod_time;  // RFC 3339, whole seconds, this machine's zone

  bool operator==(const Entry&) const = default;
};

extern const base::Error kNotAFile;            // "not a file"
extern const base::Error kNotPreviewable;      // "not a previewable image"

// Folders first, then by name byte by byte; a link to a folder sorts as a folder.
base::Result<std::vector<Entry>> ListSorted(sshconn::SftpClient& client, const std::string& dir);
// The folder and everything below it; links are removed, never followed.
base::Status RemoveAll(sshconn::SftpClient& client, const std::string& path);
// The whole file when it is not larger than `limit` bytes.
base::Result<std::string> ReadText(sshconn::SftpClient& client, const std::string& path, std::int64_t limit);
// The MIME type for the path's extension, or "" when it is no known image type.
std::string ImageMime(std::string_view path);
// The whole image as a "data:" address.
base::Result<std::string> ReadImageData(sshconn::SftpClient& client, const std::string& path, std::int64_t limit);
base::Status WriteText(sshconn::SftpClient& client, const std::string& path, std::string_view content);
// POSIX rename (replaces the target), else the plain rename.
base::Status Rename(sshconn::SftpClient& client, const std::string& from, const std::string& to);
// A new empty file; fails when the path exists, leaving it untouched.
base::Status Touch(sshconn::SftpClient& client, const std::string& path);

// Lexical cleaning of a slash path: doubled slashes and "." dropped, ".." resolved, no
// trailing slash; "" is ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace quillo::sftpops
