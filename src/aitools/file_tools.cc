// read_sftp, write_sftp and transfer_file: the remote host's files.
#include <vector>

#include "aitools/args.h"
#include "aitools/tool_set.h"
#include "base/clean_path.h"
#include "base/format.h"

namespace quillo::aitools {

namespace {

// Passed to TruncateOutput in place of its default of 16000. The description of read_sftp quotes
// this size, so change the two together.
constexpr std::size_t kReadLimit = 16384;

}  // namespace

// Expands "~" against the session's home directory. With home /home/u, both "" and "~" give
// /home/u, and "~/logs/a" gives CleanPath of /home/u/logs/a. Only a bare "~" or a leading "~/" is
// expanded; "~bob/x" is treated as an ordinary path. When the home is unknown, "" and "~" come
// back unchanged and "~/x" is only cleaned, so an empty result means there was neither a path nor
// a home.
std::string ResolveRemotePath(const std::string& path, const ToolContext& tc) {
  std::string home = tc.HomeDir();
  if (path.empty() || path == "~") return home.empty() ? path : home;
  if (path.starts_with("~/") && !home.empty()) return base::CleanPath(home + "/" + path.substr(2));
  return base::CleanPath(path);
}

// Returns `limit` lines from the 1-based line `offset`; a limit of 0 or less means up to the end.
// For "a\nb\nc" with offset 2 and limit 1 there are three pieces, start is 1, end is min(1 + 1, 3)
// = 2, and the result is "b".
std::string SliceLines(const std::string& text, std::int64_t offset, std::int64_t limit) {
  // Nothing to cut, so the text goes back untouched, without being split.
  if (offset <= 1 && limit <= 0) return text;
  // The pieces are views into `text`; their bytes are copied only when `out` is built.
  std::vector<std::string_view> pieces;
  std::string_view t = text;
  for (;;) {
    std::size_t nl = t.find('\n');
    if (nl == std::string_view::npos) {
      // The rest after the last newline counts as a piece even when empty. "a\n" gives "a" and "",
      // which is how a slice reaching the end keeps the final newline.
      pieces.push_back(t);
      break;
    }
    pieces.push_back(t.substr(0, nl));
    t.remove_prefix(nl + 1);
  }
  std::int64_t n = static_cast<std::int64_t>(pieces.size());
  std::int64_t start = std::max<std::int64_t>(offset - 1, 0);
  // Starting past the last line is an empty result, not an error.
  if (start >= n) return "";
  std::int64_t end = limit > 0 ? std::min(start + limit, n) : n;
  std::string out;
  for (std::int64_t k = start; k < end; ++k) {
    // Newlines go between lines only, so the first two lines of "a\nb\nc" come back as "a\nb".
    if (k > start) out += '\n';
    out += pieces[static_cast<std::size_t>(k)];
  }
  return out;
}

namespace {

// The file is read whole, then sliced by lines, then cut by bytes. Because the cut comes last, it
// counts from the requested offset, and a caller can reach later parts of a long file by raising
// `offset`.
base::Result<std::string> ReadSftp(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!tc.sftp) return base::Fail("read_sftp requires an SSH session with SFTP available");
  std::string path = ResolveRemotePath(Str(args, "file_path"), tc);
  // Fires only when the home is unknown too; otherwise an empty path has already become the home
  // directory.
  if (path.empty()) return base::Fail("file_path is required");
  auto text = tc.sftp->ReadText(path);
  if (!text) return base::Fail(base::Error::Wrap("read " + base::Quote(path), text.error()));
  std::string out = SliceLines(*text, IntField(args, "offset", 1), IntField(args, "limit", 0));
  return TruncateOutput(out, kReadLimit);
}

base::Result<std::string> WriteSftp(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!tc.sftp) return base::Fail("write_sftp requires an SSH session with SFTP available");
  std::string path = ResolveRemotePath(Str(args, "file_path"), tc);
  if (path.empty()) return base::Fail("file_path is required");
  // A missing or non-text content would truncate the file: refuse it rather than guess.
  auto content = args.find("content");
  // An empty string passes this check, so a file can still be emptied on purpose.
  if (content == args.end() || !content->is_string()) return base::Fail("content is required (a string)");
  std::string text = content->get<std::string>();
  if (auto st = tc.sftp->WriteText(path, text); !st) {
    return base::Fail(base::Error::Wrap("write " + base::Quote(path), st.error()));
  }
  // Reports bytes, not characters, and the resolved path, so the model learns where "~/x" ended
  // up.
  return "wrote " + std::to_string(text.size()) + " bytes to " + path;
}

// Checks the session kind rather than tc.sftp, because the copy is handed to tc.features and not
// done here. Both paths go on exactly as given; `remote` does not pass through ResolveRemotePath.
base::Result<std::string> TransferFile(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (tc.kind != "ssh") return base::Fail("transfer_file requires an SSH session");
  std::string direction = Str(args, "direction"), local = Str(args, "local"), remote = Str(args, "remote");
  if (direction != "download" && direction != "upload") {
    return base::Fail("direction must be 'download' or 'upload'");
  }
  if (local.empty() || remote.empty()) return base::Fail("local and remote paths are required");
  if (!tc.features) return base::Fail("file transfer is not wired");
  base::Json fargs = base::Json{{"direction", direction}, {"local", local}, {"remote", remote}, {"sessionId", tc.session_id}};
  // The reply or error of the call is returned as it is. The transfer runs asynchronously, so a
  // success here does not mean that the file has arrived.
  return tc.features->Invoke("transfer_file", fargs);
}

}  // namespace

std::shared_ptr<const Tool> ReadSftpTool() {
  return MakeTool({
      "read_sftp",
      "Read a text file from the remote host of the active SSH session over SFTP. Supports line-based offset/limit "
      "like the read tool. Remote files ONLY — for the local machine use the read tool. Output is capped to ~16KB.",
      [] {
        // Only the path is required; ReadSftp fills in offset 1 and limit 0, which together mean
        // the whole file.
        return Schema({{"file_path", PropStr("Path of the remote file to read.")},
                       {"offset", PropInt("1-based line number to start reading from.")},
                       {"limit", PropInt("Maximum number of lines to return.")}},
                      {"file_path"});
      },
      ReadSftp,
  });
}

std::shared_ptr<const Tool> WriteSftpTool() {
  return MakeTool({
      "write_sftp",
      "Write text content to a file on the remote host of the active SSH session over SFTP, creating or overwriting "
      "it. Destructive: overwrites existing files. Remote files ONLY — for the local machine use the write tool.",
      [] {
        return Schema({{"file_path", PropStr("Path of the remote file to write.")},
                       {"content", PropStr("Full text content to write.")}},
                      {"file_path", "content"});
      },
      WriteSftp,
  });
}

std::shared_ptr<const Tool> TransferFileTool() {
  return MakeTool({
      "transfer_file",
      "Transfer a file between the local machine and the remote (SSH) host. direction 'download' copies "
      "remote->local, 'upload' copies local->remote. Runs asynchronously; progress is reported on the "
      "sftp:<transferId>:* events. SSH sessions only.",
      [] {
        return Schema({{"direction", PropStr("'download' (remote->local) or 'upload' (local->remote).")},
                       {"local", PropStr("Local filesystem path.")},
                       {"remote", PropStr("Remote path on the SSH host.")}},
                      {"direction", "local", "remote"});
      },
      TransferFile,
  });
}

}  // namespace quillo::aitools
