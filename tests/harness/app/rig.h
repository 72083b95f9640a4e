// A harness on a fresh workspace, talking to the scripted model endpoint, with its agent
// events recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/llm_server.h"
#include "harness/app/harness.h"
#include "harness/tools/testutil.h"
#include "testing/wait.h"

namespace harness::app::testing {

using quillo::testing::HangReply;
using quillo::testing::LlmReply;
using quillo::testing::LlmRequest;
using quillo::testing::LlmServer;
using quillo::testing::TextStream;
using quillo::testing::ToolCallStream;
using quillo::testing::ToolReply;
using quillo::testing::WaitFor;

inline std::shared_ptr<llm::Client> TestClient(const LlmServer& server, std::string model = "m1") {
  auto c = llm::NewClient("", server.BaseUrl(), "test-key", std::move(model));
  c->SetSleeper([](std::chrono::milliseconds) {});
  return c;
}

struct Rig {
  explicit Rig(BuildOptions opts = {}) {
    if (opts.workspace.empty()) opts.workspace = ws.path();
    if (!opts.client) opts.client = TestClient(server);
    if (!opts.settings) opts.settings = config::Settings{};
    if (!opts.plugins) opts.no_plugins = true;
    auto built = Harness::Build(std::move(opts));
    if (!built) {
      ADD_FAILURE() << built.error().message();
      std::abort();
    }
    h = std::move(*built);
    h->Root().SetOnEvent([this](std::string_view kind, std::string_view text) {
      std::lock_guard lock(mu);
      events.emplace_back(kind, text);
    });
  }

  std::vector<std::string> EventsOf(std::string_view kind) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [k, t] : events) {
      if (k == kind) out.push_back(t);
    }
    return out;
  }

  // Runs one tool of the root directly, as its turn would.
  tools::Result Exec(std::string_view tool, std::string_view args) {
    return h->Root().Reg().Execute(quillo::base::Context::Background(), tool, args);
  }

  // The chat requests one agent made ("" for the root).
  std::vector<LlmRequest> RequestsOf(std::string_view label) {
    std::vector<LlmRequest> out;
    for (auto& r : server.ChatRequests()) {
      if (r.AgentLabel() == label) out.push_back(std::move(r));
    }
    return out;
  }

  tools::testing::TempDir ws;
  LlmServer server;
  std::unique_ptr<Harness> h;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// The JSON text of the messages of a request.
inline std::string MessagesOf(const LlmRequest& r) { return r.json["messages"].dump(); }

}  // namespace harness::app::testing
