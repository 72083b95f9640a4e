// An MCP client over one transport: the opening handshake, the paged tool listing and tool
// calls. A Client exists only after a successful handshake (Dial) and never reconnects;
// once its transport fails, every later call fails with the transport's error.
//
// Thread safety: ListTools and CallTool may run on several threads at once (the transports
// match answers by id); server_info() is fixed before the client is handed out. Close may
// be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/mcp/protocol.h"

namespace harness::mcp {

class Client {
 public:
  // Runs the handshake over an open transport. On failure the transport has been closed:
  // "initialize 握手失败: %w", or the refusal of an unsupported protocol version.
  static quillo::base::Result<std::unique_ptr<Client>> Dial(const quillo::base::Context& ctx,
                                                             std::shared_ptr<Transport> transport);

  // Every tool the server offers, in its order, all pages joined.
  quillo::base::Result<std::vector<Tool>> ListTools(const quillo::base::Context& ctx) const;
  // One "tools/call"; `args` is JSON text passed on as it is (empty: no "arguments").
  quillo::base::Result<CallResult> CallTool(const quillo::base::Context& ctx, std::string_view name,
                                            std::string_view args) const;
  const ServerInfo& server_info() const { return info_.server_info; }
  quillo::base::Status Close() const { return tr_->Close(); }

 private:
  explicit Client(std::shared_ptr<Transport> tr) : tr_(std::move(tr)) {}

  std::shared_ptr<Transport> tr_;
  InitializeResult info_;
};

}  // namespace harness::mcp
