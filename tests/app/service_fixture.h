// A product App for service tests: its data folder and secret key under a fresh temporary
// folder (XDG_CONFIG_HOME and XDG_DATA_HOME are set and left set: restoring them at the end
// would race threads of the closed sessions that still read the environment), attached to an
// in-process desktop whose dialogs answer from a script, with every product service bound so a
// test can call them by method id as the page does. One test thread drives it; events and quits
// may arrive from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "framework/fake_desktop.h"
#include "framework/scripted_dialogs.h"
#include "testing/wait.h"

namespace quillo::app::testing {

using framework::ScriptedDialogs;

class ScriptedDesktop : public framework::testing::FakeDesktop {
 public:
  using FakeDesktop::FakeDesktop;
  framework::Dialogs& dialogs() override { return dialogs_; }
  ScriptedDialogs& script() { return dialogs_; }
  // Counts quits and leaves the App running, so a test can look at what a quit left behind.
  void Quit() override { ++quits; }

  std::atomic<int> quits{0};

 private:
  ScriptedDialogs dialogs_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest();
  ~ServiceTest() override;

  // A new App on the data folder, attached to a new desktop: first at construction, again to
  // act out a restart of the program (after the old one has been shut down), or to run with
  // other SSH settings.
  void StartApp(sshconn::SessionOptions ssh = {});

  // Calls a bound operation with a JSON argument list; the JSON result, or "!" + error.
  std::string Call(std::string_view service, std::string_view method, const std::string& args);
  // The page events received so far, each as ["name",data].
  std::vector<std::string> Events() const { return desktop_->Events(); }
  // Decoded bytes of every "term:<id>:output" event so far.
  std::string TermOutput(const std::string& id) const { return Base64Payloads("term:" + id + ":output"); }
  // Decoded bytes of every "exec:<id>:output" event so far.
  std::string ExecOutput(const std::string& id) const { return Base64Payloads("exec:" + id + ":output"); }
  // The payloads of the events named `name`, in order.
  std::vector<base::Json> Payloads(const std::string& name) const;
  // The base64 payloads of every event named `name`, decoded and joined.
  std::string Base64Payloads(const std::string& name) const;
  // Polls `done` until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ::quillo::testing::WaitFor(done, timeout);
  }
  bool WaitOutput(const std::string& id, const std::string& needle) const {
    return WaitFor([&] { return TermOutput(id).find(needle) != std::string::npos; });
  }
  // How many events named `name` arrived.
  int EventCount(const std::string& name) const;
  std::string DataFile(const std::string& name) const { return app_->data_dir() + "/" + name; }
  // Writes `text` as a file of the data folder (made when missing).
  void WriteDataFile(const std::string& name, const std::string& text) const;

  std::string dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ScriptedDesktop> desktop_;
};

}  // namespace quillo::app::testing
