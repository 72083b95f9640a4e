/*
 * Carries out the page's remote-file requests by decoding each path to bytes, finding the
 * session's SFTP client and handing both to the file operations. Quick operations answer directly,
 * while uploads and downloads only start here and report later through events. For those, the
 * checks made before the start come back as the call's own error, and what happens afterwards
 * reaches the page through the hooks. Folder polling and native dialogs are passed on without
 * needing an SFTP client here.
 */
#include "app/sftp/sftp_api.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/poller.h"
#include "app/sftp/remote_path.h"
#include "events/events.h"
#include "sftpops/ops.h"
#include "sshconn/errors.h"

namespace quillo::app {

// Defined outside the unnamed namespace so that it matches the extern declaration in the header; a
// const at namespace scope would otherwise be private to its source file.
const base::Error kInvalidArgument("invalid argument");

namespace {

framework::DialogOptions Titled(const std::string& title, const std::string& filename = "") {
  framework::DialogOptions o;
  o.title = title;
  o.filename = filename;
  return o;
}

// The shown name may have lost its exact bytes to escaping, so the encoded bytes travel beside it.
// They are empty for a UTF-8 name, where the shown name is already exact.
RemoteEntry ToRemote(const sftpops::Entry& e) {
  return RemoteEntry{.name = ShownRemoteName(e.name),
                     .is_dir = e.is_dir,
                     .is_link = e.is_link,
                     .broken = e.broken,
                     .size = e.size,
                     .mod_time = e.mod_time,
                     .name_bytes = RemoteNameBytes(e.name)};
}

}  // namespace

// Reads the digits from the left, multiplying by eight each time: "644" goes 6, 52, 420. Empty
// text, a sign, a space or an 8 or 9 is refused.
base::Result<std::uint32_t> ParseModeDigits(const std::string& digits) {
  if (digits.empty()) return base::Fail(kInvalidArgument);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return base::Fail(kInvalidArgument);
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::uint32_t>(value);
}

// Gives shared ownership of the client, which is what lets a transfer keep it after the page call
// has returned.
base::Result<std::shared_ptr<sshconn::SftpClient>> SftpAPI::Client(const std::string& session_id) {
  std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id);
  if (s == nullptr) return base::Fail(sshconn::kSessionNotFound);
  return s->SFTP();
}

// The path is decoded before the session is asked for its client, so a malformed path fails
// without opening one. The other path operations keep the same order.
base::Result<std::vector<RemoteEntry>> SftpAPI::List(const std::string& session_id, const std::string& path) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  std::string dir = *path_bytes;
  // An empty path means the session's starting folder. If the server cannot resolve it, the
  // listing still goes ahead with "." instead of failing.
  if (dir.empty()) {
    auto cwd = (*client)->RealPath(".");
    dir = cwd ? *cwd : ".";
  }
  auto entries = sftpops::ListSorted(**client, dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<RemoteEntry> out;
  out.reserve(entries->size());
  for (const sftpops::Entry& e : *entries) out.push_back(ToRemote(e));
  // The "sftp list" debug record waits for a debug level in the logger.
  return out;
}

// Unlike the listing, this reports a failed lookup, since the path itself is the answer.
base::Result<std::string> SftpAPI::Cwd(const std::string& session_id) {
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  auto cwd = (*client)->RealPath(".");
  if (!cwd) return base::Fail(cwd.error());
  return RemotePathToPage(*cwd);
}

// Joins and cleans as text, without asking the server whether the result exists. The client is
// fetched only so that a dead or unknown session fails here too.
base::Result<std::string> SftpAPI::Resolve(const std::string& session_id, const std::string& base,
                                           const std::string& name) {
  auto base_bytes = RemotePathFromPage(base);
  if (!base_bytes) return base::Fail(base_bytes.error());
  auto name_bytes = RemotePathFromPage(name);
  if (!name_bytes) return base::Fail(name_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  // Both parts are joined as bytes and encoded again only at the end, because either may have
  // arrived in the encoded form. An absolute name does not replace the base: "/srv" and "/etc" are
  // joined as "/srv//etc" before cleaning.
  return RemotePathToPage(sftpops::CleanSlashPath(*base_bytes + "/" + *name_bytes));
}

base::Status SftpAPI::Mkdir(const std::string& session_id, const std::string& path) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  return (*client)->Mkdir(*path_bytes);
}

base::Status SftpAPI::Remove(const std::string& session_id, const std::string& path) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  // Lstat looks at the link itself, so a link to a folder takes the plain removal below. With Stat
  // it would count as a folder and go to the recursive removal.
  auto attrs = (*client)->Lstat(*path_bytes);
  if (!attrs) return base::Fail(attrs.error());
  if (attrs->IsDir()) return sftpops::RemoveAll(**client, *path_bytes);
  return (*client)->Remove(*path_bytes);
}

base::Result<std::string> SftpAPI::ReadText(const std::string& session_id, const std::string& path) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  // The limit is 2,097,152 bytes and is handed to the reader, which has to apply it; nothing is
  // measured here.
  return sftpops::ReadText(**client, *path_bytes, kEditLimit);
}

base::Result<std::string> SftpAPI::ReadImageData(const std::string& session_id, const std::string& path) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  return sftpops::ReadImageData(**client, *path_bytes, kPreviewLimit);
}

base::Status SftpAPI::WriteText(const std::string& session_id, const std::string& path, const std::string& content) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  return sftpops::WriteText(**client, *path_bytes, content);
}

base::Status SftpAPI::Rename(const std::string& session_id, const std::string& old_path,
                             const std::string& new_path) {
  // Both paths are decoded before anything is sent, so a bad new path leaves the old file
  // untouched.
  auto old_path_bytes = RemotePathFromPage(old_path);
  if (!old_path_bytes) return base::Fail(old_path_bytes.error());
  auto new_path_bytes = RemotePathFromPage(new_path);
  if (!new_path_bytes) return base::Fail(new_path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  return sftpops::Rename(**client, *old_path_bytes, *new_path_bytes);
}

base::Status SftpAPI::Chmod(const std::string& session_id, const std::string& path, const std::string& mode) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  // The mode is parsed last, so a missing session is reported ahead of a bad mode. "755" is sent
  // as the number 493.
  auto bits = ParseModeDigits(mode);
  if (!bits) return base::Fail(bits.error());
  return (*client)->Chmod(*path_bytes, *bits);
}

base::Status SftpAPI::TouchFile(const std::string& session_id, const std::string& path) {
  auto path_bytes = RemotePathFromPage(path);
  if (!path_bytes) return base::Fail(path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  return sftpops::Touch(**client, *path_bytes);
}

// Builds a fresh set for each transfer, called on the transfer's own thread. Progress and done
// send objects, while error sends the bare message as a JSON string.
sftpops::Hooks SftpAPI::TransferHooks() {
  sftpops::Hooks h;
  h.Progress = [this](const std::string& id, std::int64_t bytes, std::int64_t total) {
    front_.EmitData(events::SftpProgress(id), base::Json{{"bytes", bytes}, {"total", total}});
  };
  // Entries a tree left out go with its end, so the page can tell the user.
  auto skipped = std::make_shared<base::Json>(base::Json::array());
  h.Skipped = [skipped](const std::string&, const std::string& path, const std::string& why) {
    skipped->push_back(base::Json{{"path", path}, {"reason", why}});
  };
  h.Done = [this, skipped](const std::string& id, std::int64_t bytes) {
    base::Json done{{"bytes", bytes}};
    // The field is present only when something was left out, so its absence means a complete tree.
    if (!skipped->empty()) done["skipped"] = *skipped;
    front_.EmitData(events::SftpDone(id), done);
  };
  h.Error = [this](const std::string& id, const base::Error& err) {
    front_.EmitData(events::SftpError(id), base::Json(err.message()));
  };
  return h;
}

// Moves the client and the work into the background run, which then owns them until it ends. The
// hooks are built inside it and the work receives the run's context, through which a cancel
// reaches it.
void SftpAPI::StartTransfer(const std::string& transfer_id, std::shared_ptr<sshconn::SftpClient> client,
                            TransferRun run) {
  transfers_.Start(transfer_id, [this, client = std::move(client), run = std::move(run)](const base::Context& ctx) {
    run(ctx, *client, TransferHooks());
  });
}

base::Status SftpAPI::DownloadToFile(const std::string& session_id, const std::string& remote_path,
                                     const std::string& local_path, const std::string& transfer_id) {
  auto remote_path_bytes = RemotePathFromPage(remote_path);
  if (!remote_path_bytes) return base::Fail(remote_path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  // Asks for the remote file first, so a missing one fails this call directly instead of starting
  // a transfer that must report it by event.
  if (auto a = (*client)->Stat(*remote_path_bytes); !a) return base::Fail(a.error());
  // Captures by value, because the arguments are references that are gone once the call returns.
  // The captured path result was checked above, so reading it inside is valid.
  StartTransfer(transfer_id, *client, [=, this](const base::Context& ctx, sshconn::SftpClient& c,
                                                const sftpops::Hooks& h) {
    // A whole file goes on to the save dialog that named it (the headless host's download);
    // a failed or cancelled one does not.
    sftpops::Hooks hooks = h;
    // Only the done hook is replaced; progress and error stay as given. The dialog side is told
    // before the page gets its done event, and without a desktop that step is skipped.
    hooks.Done = [this, h, local_path](const std::string& id, std::int64_t total) {
      if (framework::Application* desktop = front_.desktop()) desktop->dialogs().Saved(local_path);
      if (h.Done) h.Done(id, total);
    };
    sftpops::DownloadFile(ctx, c, *remote_path_bytes, local_path, transfer_id, hooks);
  });
  return base::Ok();
}

// The local file is not checked here, so a path that cannot be read shows up through the transfer
// and not in the returned status.
base::Status SftpAPI::UploadFromFile(const std::string& session_id, const std::string& local_path,
                                     const std::string& remote_path, const std::string& transfer_id) {
  auto remote_path_bytes = RemotePathFromPage(remote_path);
  if (!remote_path_bytes) return base::Fail(remote_path_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  StartTransfer(transfer_id, *client, [=](const base::Context& ctx, sshconn::SftpClient& c, const sftpops::Hooks& h) {
    sftpops::UploadFile(ctx, c, local_path, *remote_path_bytes, transfer_id, h);
  });
  return base::Ok();
}

// Takes a file or a folder and picks the matching transfer by looking at the local path first.
base::Status SftpAPI::UploadPaths(const std::string& session_id, const std::string& local_path,
                                  const std::string& remote_dir, const std::string& transfer_id) {
  auto remote_dir_bytes = RemotePathFromPage(remote_dir);
  if (!remote_dir_bytes) return base::Fail(remote_dir_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  struct stat st;
  // This stat follows links, so a link to a folder is uploaded as a tree. A missing path fails
  // here, before any transfer exists.
  if (::stat(local_path.c_str(), &st) != 0) {
    return base::Fail("stat " + local_path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    StartTransfer(transfer_id, *client, [=](const base::Context& ctx, sshconn::SftpClient& c, const sftpops::Hooks& h) {
      sftpops::UploadTree(ctx, c, local_path, *remote_dir_bytes, transfer_id, h);
    });
    return base::Ok();
  }
  // A single file keeps its own name under the target folder: "/tmp/a.txt" sent to "/srv" becomes
  // "/srv/a.txt". The tree upload gets the folder itself and works out the names below it.
  std::string remote = *remote_dir_bytes + "/" + std::filesystem::path(local_path).filename().string();
  StartTransfer(transfer_id, *client, [=](const base::Context& ctx, sshconn::SftpClient& c, const sftpops::Hooks& h) {
    sftpops::UploadFile(ctx, c, local_path, remote, transfer_id, h);
  });
  return base::Ok();
}

// Does not look at the remote folder beforehand, unlike the single-file download, so a missing one
// is left to the transfer to report.
base::Status SftpAPI::DownloadDir(const std::string& session_id, const std::string& remote_dir,
                                  const std::string& local_dir, const std::string& transfer_id) {
  auto remote_dir_bytes = RemotePathFromPage(remote_dir);
  if (!remote_dir_bytes) return base::Fail(remote_dir_bytes.error());
  auto client = Client(session_id);
  if (!client) return base::Fail(client.error());
  StartTransfer(transfer_id, *client, [=](const base::Context& ctx, sshconn::SftpClient& c, const sftpops::Hooks& h) {
    sftpops::DownloadTree(ctx, c, *remote_dir_bytes, local_dir, transfer_id, h);
  });
  return base::Ok();
}

base::Status SftpAPI::CancelTransfer(const std::string& transfer_id) {
  // Success means the request was passed on, not that the transfer has ended or that the id was
  // known.
  transfers_.Cancel(transfer_id);
  return base::Ok();
}

base::Status SftpAPI::StartPoll(const std::string& session_id, const std::string& path) {
  // The session is not looked up here, so an unknown one gives no error from this call.
  poller_.StartFilePoll(session_id, path);
  return base::Ok();
}

base::Status SftpAPI::StopPoll(const std::string& session_id) {
  poller_.StopFilePoll(session_id);
  return base::Ok();
}

// No desktop, a cancelled dialog and a failed one all give an empty string, so the caller needs a
// single test for "nothing chosen". The folder and save pickers do the same.
base::Result<std::string> SftpAPI::PickOpenFile(const std::string& title) {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return std::string();
  auto chosen = desktop->dialogs().OpenFile(Titled(title));
  return chosen ? *chosen : std::string();
}

base::Result<std::optional<std::vector<std::string>>> SftpAPI::PickOpenPaths(const std::string& title) {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return std::nullopt;
  auto chosen = desktop->dialogs().OpenFiles(Titled(title));
  // An empty selection is folded into "none", so a list that is present has at least one path.
  if (!chosen || chosen->empty()) return std::nullopt;
  return std::optional(*chosen);
}

base::Result<std::string> SftpAPI::PickOpenDir(const std::string& title) {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return std::string();
  auto chosen = desktop->dialogs().OpenFolder(Titled(title));
  return chosen ? *chosen : std::string();
}

base::Result<std::string> SftpAPI::PickSaveFile(const std::string& message, const std::string& filename) {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return std::string();
  // The message becomes the dialog's title, and the file name is passed along in the dialog's
  // options.
  auto chosen = desktop->dialogs().SaveFile(Titled(message, filename));
  return chosen ? *chosen : std::string();
}

base::Result<std::optional<std::vector<std::string>>> SftpAPI::ClipboardFiles() { return std::nullopt; }

}  // namespace quillo::app
