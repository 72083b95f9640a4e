/*
 * Translates between JSON text and the protocol records, without any state of its own.
 * EncodeRequest writes outgoing messages; DecodeResponse reads the outer message, Outcome reduces
 * it to a result or an error, and a Decode overload then reads the result into its record. Wrong
 * types stop decoding at the first failure, and the target may then be partly filled, so callers
 * must discard it.
 */
#include "harness/mcp/protocol.h"

#include <array>

#include "base/format.h"

namespace harness::mcp {

namespace qb = quillo::base;

namespace {

// Versions are compared as exact text. The version the client announces has to be in this list, or
// Dial would refuse a server that simply agrees to it.
constexpr std::array<std::string_view, 3> kAcceptedVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

qb::Status WantObject(const qb::Json& j, std::string_view what) {
  if (j.is_object()) return qb::Ok();
  return qb::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into " + std::string(what));
}

// The list member `key` (absent or null: empty), each element read by `read`.
template <typename T, typename Fn>
qb::Status ReadList(const qb::Json& obj, std::string_view key, std::vector<T>& out, Fn read) {
  const qb::Json* list = qb::JsonField(obj, key);
  if (list == nullptr || list->is_null()) return qb::Ok();
  if (!list->is_array()) {
    return qb::Fail("json: field " + qb::Quote(key) + ": want array, got " + std::string(list->type_name()));
  }
  // Elements keep the server's order, and one bad element fails the whole list instead of being
  // skipped.
  for (const qb::Json& item : *list) {
    T value;
    if (auto st = read(item, value); !st) return st;
    out.push_back(std::move(value));
  }
  return qb::Ok();
}

qb::Status DecodeTool(const qb::Json& j, Tool& t) {
  if (auto st = WantObject(j, "tool"); !st) return st;
  if (auto st = qb::JsonGet(j, "name", t.name); !st) return st;
  if (auto st = qb::JsonGet(j, "description", t.description); !st) return st;
  if (const qb::Json* schema = qb::JsonField(j, "inputSchema"); schema != nullptr && !schema->is_null()) {
    if (!schema->is_object()) return qb::Fail("json: field \"inputSchema\": want object");
    t.input_schema = *schema;
  }
  if (const qb::Json* ann = qb::JsonField(j, "annotations"); ann != nullptr && !ann->is_null()) {
    if (auto st = WantObject(*ann, "annotations"); !st) return st;
    ToolAnnotations a;
    if (auto st = qb::JsonGet(*ann, "title", a.title); !st) return st;
    if (auto st = qb::JsonGet(*ann, "readOnlyHint", a.read_only_hint); !st) return st;
    // The presence test keeps "not stated" apart from false: a missing or null hint leaves the
    // optional empty, while an explicit false is stored as false.
    if (const qb::Json* d = qb::JsonField(*ann, "destructiveHint"); d != nullptr && !d->is_null()) {
      bool v = false;
      if (auto st = qb::JsonGet(*ann, "destructiveHint", v); !st) return st;
      a.destructive_hint = v;
    }
    t.annotations = std::move(a);
  }
  return qb::Ok();
}

qb::Status DecodeContent(const qb::Json& j, Content& c) {
  if (auto st = WantObject(j, "content"); !st) return st;
  // The first entry spells out std::pair so that the list's element type can be deduced; the bare
  // braces after it depend on that. The type's text is not checked, so unfamiliar kinds of content
  // are kept.
  for (auto [key, field] : {std::pair{"type", &c.type}, {"text", &c.text}, {"mimeType", &c.mime_type}, {"data", &c.data}}) {
    if (auto st = qb::JsonGet(j, key, *field); !st) return st;
  }
  return qb::Ok();
}

}  // namespace

bool AcceptedServerVersion(std::string_view version) {
  for (std::string_view v : kAcceptedVersions) {
    if (v == version) return true;
  }
  return false;
}

std::string EncodeRequest(std::int64_t id, std::string_view method, const qb::Json& params) {
  qb::Json j = qb::Json::object();
  j["jsonrpc"] = "2.0";
  // Leaving out the id is what makes the message a notification, so real requests must never use
  // 0. Both transports raise their counter before using it.
  if (id != 0) j["id"] = id;
  j["method"] = std::string(method);
  if (!params.is_null()) j["params"] = params;
  return qb::JsonCompact(j);
}

// Code -32000 with message "gone" and data {"a":1} gives: mcp: jsonrpc error -32000: gone
// ({"a":1}).
qb::Error RpcError::ToError() const {
  std::string text = "mcp: jsonrpc error " + std::to_string(code) + ": " + message;
  if (!data.empty()) text += " (" + data + ")";
  return qb::Error(std::move(text));
}

qb::Result<RpcResponse> DecodeResponse(std::string_view text) {
  auto parsed = qb::JsonParse(text);
  if (!parsed) return qb::Fail(parsed.error());
  const qb::Json& j = *parsed;
  if (auto st = WantObject(j, "response"); !st) return qb::Fail(st.error());
  RpcResponse r;
  if (auto st = qb::JsonGet(j, "id", r.id); !st) return qb::Fail(st.error());
  if (auto st = qb::JsonGet(j, "method", r.method); !st) return qb::Fail(st.error());
  // A null result is stored as a JSON null, not as a missing one. CallInto depends on the
  // difference: null leaves its target at the defaults, while an absent result is an error.
  if (const qb::Json* result = qb::JsonField(j, "result")) r.result = *result;
  if (const qb::Json* err = qb::JsonField(j, "error"); err != nullptr && !err->is_null()) {
    if (auto st = WantObject(*err, "error"); !st) return qb::Fail(st.error());
    RpcError e;
    if (auto st = qb::JsonGet(*err, "code", e.code); !st) return qb::Fail(st.error());
    if (auto st = qb::JsonGet(*err, "message", e.message); !st) return qb::Fail(st.error());
    if (const qb::Json* data = qb::JsonField(*err, "data"); data != nullptr && !data->is_null()) {
      e.data = qb::JsonCompact(*data);
    }
    r.error = std::move(e);
  }
  return r;
}

// The error wins if a message carries both members. The response is moved from, so it must not be
// used afterwards.
qb::Result<std::optional<qb::Json>> Outcome(RpcResponse&& response) {
  if (response.error) return qb::Fail(response.error->ToError());
  return std::move(response.result);
}

qb::Status Decode(const qb::Json& j, InitializeResult& out) {
  if (auto st = WantObject(j, "initialize result"); !st) return st;
  if (auto st = qb::JsonGet(j, "protocolVersion", out.protocol_version); !st) return st;
  if (const qb::Json* info = qb::JsonField(j, "serverInfo"); info != nullptr && !info->is_null()) {
    if (auto st = WantObject(*info, "serverInfo"); !st) return st;
    if (auto st = qb::JsonGet(*info, "name", out.server_info.name); !st) return st;
    if (auto st = qb::JsonGet(*info, "version", out.server_info.version); !st) return st;
  }
  return qb::Ok();
}

qb::Status Decode(const qb::Json& j, ListToolsResult& out) {
  if (auto st = WantObject(j, "tools/list result"); !st) return st;
  if (auto st = ReadList(j, "tools", out.tools, DecodeTool); !st) return st;
  // The last page has no cursor; the field then stays empty, which ends the loop in ListTools.
  return qb::JsonGet(j, "nextCursor", out.next_cursor);
}

qb::Status Decode(const qb::Json& j, CallResult& out) {
  if (auto st = WantObject(j, "tools/call result"); !st) return st;
  if (auto st = ReadList(j, "content", out.content, DecodeContent); !st) return st;
  // A tool that reports its own failure still decodes successfully. Callers must look at is_error
  // as well as at the status.
  return qb::JsonGet(j, "isError", out.is_error);
}

}  // namespace harness::mcp
