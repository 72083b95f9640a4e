// The real MCP peers of the plug-in tests and benchmarks, pinned in tests/mcp (npm ci there):
// server-everything and server-filesystem over standard streams, our SDK server over HTTP
// (tests/mcp/http_server.mjs) and the scripted stdio server (tests/mcp/scripted_stdio.mjs).
//
// McpPeers::Find() locates node and the package folder (QUILLO_SOURCE_DIR, else the source
// tree this file was built from); QUILLO_REQUIRE_MCP skips a test without them, or fails it
// under CI=true. SdkHttpServer runs http_server.mjs and waits (bounded) for its port; it
// stops when its standard input closes, so it never outlives the test.
//
// Thread safety: plain helpers for one test thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "testing/child_output.h"
#include "testing/servers.h"

namespace quillo::testing {

struct McpPeers {
  std::string node;
  std::string dir;  // tests/mcp

  std::vector<std::string> Everything() const {
    return {node, dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"};
  }
  std::vector<std::string> Filesystem(const std::string& root) const {
    return {node, dir + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", root};
  }
  std::vector<std::string> Scripted(const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> cmd = {node, dir + "/scripted_stdio.mjs"};
    cmd.insert(cmd.end(), flags.begin(), flags.end());
    return cmd;
  }

  // Why the peers cannot be used, or empty when they can.
  static std::string Find(McpPeers& out) {
    auto node = base::LookPath("node");
    if (!node) return "node is not installed";
    std::string src = EnvOr("QUILLO_SOURCE_DIR", QUILLO_TESTS_SOURCE_DIR);  // set by the build
    out.node = *node;
    out.dir = src + "/tests/mcp";
    for (const char* need : {"/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                             "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js",
                             "/node_modules/@modelcontextprotocol/sdk/package.json"}) {
      if (!base::PathExists(out.dir + need)) return out.dir + need + " is missing: run npm ci in tests/mcp";
    }
    return "";
  }
};

// The SDK server of http_server.mjs on a loopback port.
class SdkHttpServer {
 public:
  // mode: "stateless" or "stateful"; an empty string on failure is in error().
  SdkHttpServer(const McpPeers& peers, const std::string& mode, const std::string& token = "") {
    base::SpawnOptions opts;
    opts.argv = {peers.node, peers.dir + "/http_server.mjs", mode};
    if (!token.empty()) {
      opts.argv.push_back("--token");
      opts.argv.push_back(token);
    }
    opts.stdin_pipe = true;
    auto proc = base::Process::Spawn(opts);
    if (!proc) {
      error_ = proc.error().message();
      return;
    }
    proc_ = std::move(*proc);
    std::string got = ReadUntil(proc_->stdout_fd(), [](std::string_view s) { return s.find('\n') != s.npos; },
                                std::chrono::seconds(30));
    if (!got.starts_with("PORT ")) {
      error_ = "http_server.mjs did not start: " + got;
      return;
    }
    url_ = "http://127.0.0.1:" + got.substr(5, got.find('\n') - 5) + "/mcp";
  }
  ~SdkHttpServer() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<base::Process> proc_;
  std::string url_;
  std::string error_;
};

}  // namespace quillo::testing

#define QUILLO_REQUIRE_MCP(peers)                                                      \
  ::quillo::testing::McpPeers peers;                                                   \
  if (std::string why = ::quillo::testing::McpPeers::Find(peers); !why.empty()) {      \
    if (::quillo::testing::UnderCI()) FAIL() << "MCP peers missing: " << why;          \
    GTEST_SKIP() << "MCP peers missing: " << why;                                      \
  }
