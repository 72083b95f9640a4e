/*
 * Turns the handshake, the tool listing and a tool call into requests on a shared transport. Dial,
 * ListTools and CallTool build a params object and hand it to CallInto, which sends it, picks the
 * Decode overload from the target's type and names the method in decoding errors. Dial stores the
 * server's answer before it returns the client, and later calls only read the members, so no lock
 * is needed here.
 */
#include "harness/mcp/client.h"

#include "base/format.h"

namespace harness::mcp {

namespace qb = quillo::base;

namespace {

// The common request step: calls `method` and decodes the raw result into `target` (a null
// result leaves it empty; an absent one fails like empty input).
template <typename T>
qb::Status CallInto(const qb::Context& ctx, Transport& tr, std::string_view method, const qb::Json& params,
                    T* target) {
  auto raw = tr.Call(ctx, method, params);
  if (!raw) return qb::Fail(raw.error());
  if (target == nullptr) return qb::Ok();
  auto failed = [&](const qb::Error& cause) {
    return qb::Fail(qb::Error::Wrapping("解析 " + std::string(method) + " 结果: " + cause.message(), cause));
  };
  if (!raw->has_value()) return failed(qb::Error("unexpected end of JSON input"));
  if ((*raw)->is_null()) return qb::Ok();
  if (auto st = Decode(**raw, *target); !st) return failed(st.error());
  return qb::Ok();
}

}  // namespace

qb::Result<std::unique_ptr<Client>> Client::Dial(const qb::Context& ctx, std::shared_ptr<Transport> transport) {
  std::unique_ptr<Client> c(new Client(std::move(transport)));
  qb::Json params = qb::Json::object();
  params["protocolVersion"] = std::string(kProtocolVersion);
  params["capabilities"] = qb::Json::object();
  params["clientInfo"] = qb::Json{{"name", "yuq-harness"}, {"version", "1.0"}};
  InitializeResult info;
  if (auto st = CallInto(ctx, *c->tr_, "initialize", params, &info); !st) {
    (void)c->tr_->Close();
    return qb::Fail(qb::Error::Wrapping("initialize 握手失败: " + st.error().message(), st.error()));
  }
  // An answer without a version decodes to an empty string and is accepted; a version that is
  // named must be on the accepted list. The check comes before the initialized notification, so a
  // refused server is closed without receiving it.
  if (!info.protocol_version.empty() && !AcceptedServerVersion(info.protocol_version)) {
    (void)c->tr_->Close();
    return qb::Fail("initialize 握手失败: 服务端协议版本 " + qb::Quote(info.protocol_version) + " 不受支持");
  }
  c->info_ = std::move(info);
  // A lost notification does not fail the handshake: the server may not need it.
  (void)c->tr_->Notify(ctx, "notifications/initialized", qb::Json());
  return c;
}

qb::Result<std::vector<Tool>> Client::ListTools(const qb::Context& ctx) const {
  std::vector<Tool> tools;
  std::string cursor;
  for (;;) {
    qb::Json params = qb::Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    ListToolsResult page;
    if (auto st = CallInto(ctx, *tr_, "tools/list", params, &page); !st) return qb::Fail(st.error());
    for (Tool& t : page.tools) tools.push_back(std::move(t));
    // An empty cursor marks the last page. When a page fails, the tools gathered so far are
    // dropped, so the caller gets the whole list or an error.
    if (page.next_cursor.empty()) return tools;
    cursor = std::move(page.next_cursor);
  }
}

qb::Result<CallResult> Client::CallTool(const qb::Context& ctx, std::string_view name, std::string_view args) const {
  qb::Json params = qb::Json::object();
  params["name"] = std::string(name);
  if (!args.empty()) {
    // Parsing makes the text nest as JSON instead of as a quoted string: {"a":1} is sent as
    // "arguments":{"a":1}. Text that does not parse fails before a request goes out.
    auto parsed = qb::JsonParse(args);
    if (!parsed) return qb::Fail(qb::Error::Wrap("json: invalid tool arguments", parsed.error()));
    params["arguments"] = std::move(*parsed);
  }
  CallResult result;
  if (auto st = CallInto(ctx, *tr_, "tools/call", params, &result); !st) return qb::Fail(st.error());
  return result;
}

}  // namespace harness::mcp
