// The MCP records this client speaks (JSON-RPC 2.0 messages, the handshake, tool listing and
// tool calls) and the transport interface both carriers implement.
//
// Only the tools feature is used: the client announces no capabilities, never answers the
// server's own requests and knows nothing of resources, prompts or sampling. Encoding
// writes members in record order and leaves optional ones out when empty; decoding matches
// keys as the project's JSON reader does (exact, then without regard to case) and ignores
// members it does not know.
//
// Thread safety: the records are plain values. A Transport's Call and Notify may be called
// from many threads at once (answers are matched by id); Close from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace harness::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// Versions a server may answer the handshake with.
bool AcceptedServerVersion(std::string_view version);

// The compact text of one request (id > 0) or notification (id 0); `params` is left out
// when it is null.
std::string EncodeRequest(std::int64_t id, std::string_view method, const quillo::base::Json& params);

// A server's error answer. Its text is "mcp: jsonrpc error %d: %s", then " (data)" when
// the answer carried a "data" member.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON text, empty when absent
  quillo::base::Error ToError() const;
};

// One message from the server.
struct RpcResponse {
  std::int64_t id = 0;                      // 0 when absent or null
  std::optional<quillo::base::Json> result;  // nullopt when the member is absent
  std::optional<RpcError> error;
  std::string method;  // set on the server's own requests and notifications
};
// Fails when the text is not one JSON object or its id is not a whole number.
quillo::base::Result<RpcResponse> DecodeResponse(std::string_view text);
// The answer's outcome: its error as an Error, else its raw result (nullopt when absent).
quillo::base::Result<std::optional<quillo::base::Json>> Outcome(RpcResponse&& response);

struct ServerInfo {
  std::string name;
  std::string version;
};

struct InitializeResult {
  std::string protocol_version;
  ServerInfo server_info;
};

struct ToolAnnotations {
  std::string title;
  bool read_only_hint = false;
  std::optional<bool> destructive_hint;
};

// The protocol's description of one tool (not the registry's definition record).
struct Tool {
  std::string name;
  std::string description;
  quillo::base::Json input_schema;  // null when absent
  std::optional<ToolAnnotations> annotations;
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;
};

// One part of a tool's answer ("text", "image", ...); images carry base64 in `data`.
struct Content {
  std::string type;
  std::string text;
  std::string mime_type;
  std::string data;
};

struct CallResult {
  std::vector<Content> content;
  bool is_error = false;
};

quillo::base::Status Decode(const quillo::base::Json& j, InitializeResult& out);
quillo::base::Status Decode(const quillo::base::Json& j, ListToolsResult& out);
quillo::base::Status Decode(const quillo::base::Json& j, CallResult& out);

// What carries the messages: a child's standard streams or HTTP.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a request with a fresh id and waits for its answer: the raw result (nullopt when
  // the answer had none) or the answer's error.
  virtual quillo::base::Result<std::optional<quillo::base::Json>> Call(const quillo::base::Context& ctx,
                                                                       std::string_view method,
                                                                       const quillo::base::Json& params) = 0;
  virtual quillo::base::Status Close() = 0;
  // Sends a notification; no answer is awaited.
  virtual quillo::base::Status Notify(const quillo::base::Context& ctx, std::string_view method,
                                      const quillo::base::Json& params) = 0;
};

}  // namespace harness::mcp
