// SftpAPI: everything about the remote files of an SSH terminal session, for the page and
// for the assistant. It finds a session's SFTP client (opened by the session on first
// use), runs the remote-file operations, starts and cancels background transfers (keyed
// by the caller's transfer id, reported as "sftp:<id>:progress/done/error", exactly one
// done or error each), hands folder polling to the panel poller and opens the native file
// dialogs.
//
// Thread safety: every method may run concurrently from the framework's workers. Each
// transfer runs on a thread of its own and emits from there; the registry's lock covers
// only its table. Transfers outlive the page call that started them; destroying the
// service cancels the ones still running and waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/SftpAPI.h"
#include "app/background_runs.h"
#include "app/frontend.h"
#include "app/poller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "sftpops/transfer.h"
#include "sshconn/manager.h"
#include "sshconn/sftp_client.h"

namespace quillo::app {

inline constexpr std::int64_t kEditLimit = 2 * 1024 * 1024;     // ReadText
inline constexpr std::int64_t kPreviewLimit = 8 * 1024 * 1024;  // ReadImageData

extern const base::Error kInvalidArgument;  // "invalid argument"

// Mode digits as an octal number: "644", "0644" and "4755"; anything else is refused.
base::Result<std::uint32_t> ParseModeDigits(const std::string& digits);

class SftpAPI {
 public:
  SftpAPI(Frontend& front, sshconn::SessionManager& ssh, Poller& poller) : front_(front), ssh_(ssh), poller_(poller) {}
  // Cancels every running transfer and waits (bounded) until they have ended.
  void CancelAll() { transfers_.CancelAll(); }
  SftpAPI(const SftpAPI&) = delete;
  SftpAPI& operator=(const SftpAPI&) = delete;

  base::Result<std::vector<RemoteEntry>> List(const std::string& session_id, const std::string& path);
  base::Result<std::string> Cwd(const std::string& session_id);
  base::Result<std::string> Resolve(const std::string& session_id, const std::string& base, const std::string& name);
  base::Status Mkdir(const std::string& session_id, const std::string& path);
  base::Status Remove(const std::string& session_id, const std::string& path);
  base::Result<std::string> ReadText(const std::string& session_id, const std::string& path);
  base::Result<std::string> ReadImageData(const std::string& session_id, const std::string& path);
  base::Status WriteText(const std::string& session_id, const std::string& path, const std::string& content);
  base::Status Rename(const std::string& session_id, const std::string& old_path, const std::string& new_path);
  base::Status Chmod(const std::string& session_id, const std::string& path, const std::string& mode);
  base::Status TouchFile(const std::string& session_id, const std::string& path);
  base::Status DownloadToFile(const std::string& session_id, const std::string& remote_path,
                              const std::string& local_path, const std::string& transfer_id);
  base::Status UploadFromFile(const std::string& session_id, const std::string& local_path,
                              const std::string& remote_path, const std::string& transfer_id);
  base::Status UploadPaths(const std::string& session_id, const std::string& local_path,
                           const std::string& remote_dir, const std::string& transfer_id);
  base::Status DownloadDir(const std::string& session_id, const std::string& remote_dir,
                           const std::string& local_dir, const std::string& transfer_id);
  base::Status CancelTransfer(const std::string& transfer_id);
  base::Status StartPoll(const std::string& session_id, const std::string& path);
  base::Status StopPoll(const std::string& session_id);
  base::Result<std::string> PickOpenFile(const std::string& title);
  // Files only: the desktop's dialog cannot offer files and folders at once; folders come
  // through PickOpenDir.
  base::Result<std::optional<std::vector<std::string>>> PickOpenPaths(const std::string& title);
  base::Result<std::string> PickOpenDir(const std::string& title);
  base::Result<std::string> PickSaveFile(const std::string& message, const std::string& filename);
  // The system clipboard's files are not read: always none.
  base::Result<std::optional<std::vector<std::string>>> ClipboardFiles();

 private:
  using TransferRun = std::function<void(const base::Context& ctx, sshconn::SftpClient& client,
                                         const sftpops::Hooks& hooks)>;
  // "session not found", or the session's own failure to give its client.
  base::Result<std::shared_ptr<sshconn::SftpClient>> Client(const std::string& session_id);
  void StartTransfer(const std::string& transfer_id, std::shared_ptr<sshconn::SftpClient> client, TransferRun run);
  sftpops::Hooks TransferHooks();

  Frontend& front_;
  sshconn::SessionManager& ssh_;
  Poller& poller_;
  // Last, so destroying the service cancels the transfers and waits for them first.
  BackgroundRuns transfers_;
};

}  // namespace quillo::app
