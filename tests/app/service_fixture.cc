/*
 * Builds the App and scripted desktop that service tests run against, and reads results back from
 * them. The constructor makes a temporary folder, points the environment at it and only then
 * starts the App, since the App takes its folders from there. Calls go through the desktop's
 * bindings, and the event helpers parse the desktop's recorded list afresh each time.
 */
#include "service_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/api/product_services.h"
#include "base/ids.h"
#include "base/json.h"
#include "framework/method_id.h"

namespace quillo::app::testing {
namespace {

std::string MakeTempDir() {
  char tmpl[] = "/tmp/quillo-services-test.XXXXXX";
  const char* made = mkdtemp(tmpl);
  return made ? made : "/tmp/quillo-services-test";
}

}  // namespace

ServiceTest::ServiceTest()
    : dir_(MakeTempDir()) {
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  // A home of its own: local login shells then read none of the user's start-up files, whose
  // work (and any lock they leave behind) would stall them.
  const std::string home = dir_ + "/home";
  mkdir(home.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  StartApp();
}

void ServiceTest::StartApp(sshconn::SessionOptions ssh) {
  App::Options opts;
  opts.log_sink = [](std::string_view) {};
  opts.ssh = ssh;
  app_ = std::make_unique<App>(ProductServices(), opts);
  framework::ApplicationOptions fw;
  // The services must be bound before the options are moved into the desktop, which owns the
  // bindings from then on.
  EXPECT_TRUE(app_->Bind(fw.bindings));
  desktop_ = std::make_unique<ScriptedDesktop>(std::move(fw));
  framework::WindowOptions main;
  main.name = "main";
  main.title = "quillo";
  desktop_->CreateWindow(main);
  app_->Attach(desktop_.get());
}

// Shutdown comes first, while the desktop the App is attached to still exists. The folder goes
// last, once the App that writes to it is gone.
ServiceTest::~ServiceTest() {
  app_->Shutdown();
  desktop_.reset();
  app_.reset();
  std::filesystem::remove_all(dir_);
}

std::string ServiceTest::Call(std::string_view service, std::string_view method, const std::string& args) {
  auto r = desktop_->bindings().Call(framework::MethodId(service, method), args);
  // The exclamation mark lets a test tell an error from a JSON result, since no JSON text starts
  // with one.
  return r ? *r : "!" + r.error().message();
}

std::string ServiceTest::Base64Payloads(const std::string& name) const {
  std::string out;
  for (const auto& e : Events()) {
    auto j = base::JsonParse(e);
    if (!j || !j->is_array() || j->size() != 2 || (*j)[0] != name || !(*j)[1].is_string()) continue;
    // Each payload is decoded on its own before joining, because padding may end every piece.
    // Payloads that do not decode are skipped.
    if (auto bytes = base::Base64Decode((*j)[1].get<std::string>())) out += *bytes;
  }
  return out;
}

std::vector<base::Json> ServiceTest::Payloads(const std::string& name) const {
  std::vector<base::Json> out;
  for (const auto& e : Events()) {
    auto j = base::JsonParse(e);
    if (j && j->is_array() && j->size() == 2 && (*j)[0] == name) out.push_back((*j)[1]);
  }
  return out;
}

int ServiceTest::EventCount(const std::string& name) const {
  int n = 0;
  for (const auto& e : Events()) {
    auto j = base::JsonParse(e);
    // The whole condition is a bool and adds 0 or 1. Unlike Payloads, it does not require a second
    // element.
    n += j && j->is_array() && !j->empty() && (*j)[0] == name;
  }
  return n;
}

void ServiceTest::WriteDataFile(const std::string& name, const std::string& text) const {
  std::filesystem::create_directories(app_->data_dir());
  // The stream is a temporary, so it is flushed and closed by the end of this statement and the
  // file can be read on return.
  std::ofstream(DataFile(name), std::ios::binary) << text;
}

}  // namespace quillo::app::testing
