// A fixture with one SSH session connected to the test sshd, for the tests of the work
// that rides a session's connection (commands, exec sessions, tunnels).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sshconn/manager.h"
#include "ssh_env.h"

namespace quillo::sshconn::testing {

class ConnectedTest : public ::testing::Test {
 protected:
  // Call first in each test, after QUILLO_SSH_ENV.
  void Connect(const SshEnv& env, SessionOptions options = {}) {
    setenv("HOME", TempDir("home").c_str(), 1);
    manager_ = std::make_unique<SessionManager>(nullptr, options);
    manager_->ConfigureHostKeys(TempDir("data") + "/known_hosts", "tofu");
    auto s = manager_->PrepareSession(env.KeySpec(), 80, 24, log_.Func());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    base::Status st = manager_->Dial((*s)->id());
    ASSERT_TRUE(st) << st.error().message();
    session_ = *s;
  }
  void TearDown() override {
    session_.reset();
    manager_.reset();
  }

  // True once no process's command line holds `text` (pgrep -f); bounded by `timeout`.
  static bool ProcessGone(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // "[x]yz" matches "xyz" but not the shell running pgrep, whose line holds "[x]yz".
    const std::string pattern = "[" + text.substr(0, 1) + "]" + text.substr(1);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Shell("pgrep -f '" + pattern + "' || true").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  EventLog log_;  // first, so it outlives the sessions' events
  std::unique_ptr<SessionManager> manager_;
  std::shared_ptr<Session> session_;
};

}  // namespace quillo::sshconn::testing
