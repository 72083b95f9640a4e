// FolderServer: python3 -m http.server over a folder on a loopback port, the plain
// directory listings a release server publishes. url() is empty when it did not start
// (REQUIRE_FOLDER_SERVER skips, or fails under CI).
//
// Thread safety: one owner.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/process.h"
#include "testing/child_output.h"
#include "testing/servers.h"

namespace quillo::testing {

// python3 -m http.server over a folder, on a loopback port.
class FolderServer {
 public:
  explicit FolderServer(const std::string& root) {
    auto proc = ::quillo::base::Process::Spawn({.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root},
                                    .env = std::nullopt, .dir = "", .merge_stderr = true, .stdin_pipe = false});
    if (!proc) return;
    proc_ = std::move(*proc);
    // "Serving HTTP on 127.0.0.1 port 43567 (http://127.0.0.1:43567/) ..."
    std::string got = ReadUntil(proc_->stdout_fd(), [](std::string_view s) { return s.find(" (http") != s.npos; }, std::chrono::seconds(20));
    if (got.find(" port ") == std::string::npos || got.find(" (http") == std::string::npos) return;
    std::size_t at = got.find(" port ") + 6;
    url_ = "http://127.0.0.1:" + got.substr(at, got.find(' ', at) - at);
  }
  ~FolderServer() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<::quillo::base::Process> proc_;
  std::string url_;
};

#define REQUIRE_FOLDER_SERVER(server)                                             \
  if ((server).url().empty()) {                                                   \
    if (::quillo::testing::UnderCI()) FAIL() << "python3 -m http.server did not start"; \
    GTEST_SKIP() << "python3 -m http.server did not start";                      \
  }

}  // namespace quillo::testing
