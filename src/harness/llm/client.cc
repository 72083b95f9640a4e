/*
 * Builds the JSON requests for a chat endpoint and turns its whole replies into a message, a list
 * of model ids or an error. Chat and Models take the same path: make the request, fetch the body
 * under a size cap, turn a status other than 200 into an error, then decode. The request body is
 * built from the configuration, cache key and effort held at the time of the call, so a later
 * setter changes only later requests. Failures come back as a Result, and those found while
 * decoding carry the prefix "decode response".
 */
#include "harness/llm/client.h"

#include <algorithm>

#include "harness/llm/extract.h"
#include "harness/llm/transport.h"

namespace harness::llm {

using quillo::base::Context;
using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Json;
using quillo::base::Result;

Client::Client(Config cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<Client> NewClient(Config cfg) { return std::make_shared<Client>(std::move(cfg)); }

// The braces fill Config by position, so the arguments must stay in the order of its fields: all
// four are strings, and a swap would still compile. The header timeout keeps its default.
std::shared_ptr<Client> NewClient(std::string provider, std::string base_url, std::string api_key, std::string model) {
  return NewClient(Config{std::move(provider), std::move(base_url), std::move(api_key), std::move(model)});
}

std::string Client::ModelRef() const {
  // A provider without a model gives an empty string, not "provider/".
  if (!cfg_.provider.empty() && !cfg_.model.empty()) return cfg_.provider + "/" + cfg_.model;
  return cfg_.model;
}

// The path brings its own leading slash, so one trailing slash of the base is dropped: "host/v1/"
// and "/models" give "host/v1/models".
std::string Client::Url(std::string_view path) const {
  std::string base = cfg_.base_url;
  if (!base.empty() && base.back() == '/') base.pop_back();
  base.append(path);
  return base;
}

std::string Client::RequestBody(const std::vector<Message>& messages, const std::vector<Tool>& tools, bool stream,
                                bool stream_options) const {
  Json body = Json::object();
  body["model"] = cfg_.model;
  Json msgs = Json::array();
  for (const auto& m : messages) msgs.push_back(WireJson(m));
  body["messages"] = std::move(msgs);
  // Optional settings are left out of the body when unset, rather than sent as empty values or
  // false.
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      Json entry = Json::object();
      entry["type"] = "function";
      entry["function"] = ToJson(t);
      list.push_back(std::move(entry));
    }
    body["tools"] = std::move(list);
  }
  if (stream) body["stream"] = true;
  if (stream_options) body["stream_options"] = Json{{"include_usage", true}};
  if (!cache_key_.empty()) body["prompt_cache_key"] = cache_key_;
  if (!effort_.empty()) body["reasoning_effort"] = effort_;
  return quillo::base::JsonCompact(body);
}

// The limit counts bytes of the text alone, so a cut result is n + 3 bytes long: 2003 for a limit
// of 2000.
std::string Truncate(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string out(text.substr(0, n));
  out += "...";
  return out;
}

Result<WholeReply> ParseWhole(std::string_view body) {
  auto parsed = quillo::base::JsonParse(body);
  if (!parsed) return Fail(Error::Wrap("decode response", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Error::Wrap("decode response", Error("json: reply is not an object")));
  WholeReply out;
  // A usage value of another type counts as absent, but an object with an unreadable count fails
  // the whole reply.
  if (const Json* usage = quillo::base::JsonField(j, "usage"); usage != nullptr && usage->is_object()) {
    Usage u;
    if (auto st = quillo::base::JsonGet(*usage, "prompt_tokens", u.prompt_tokens); !st) {
      return Fail(Error::Wrap("decode response", st.error()));
    }
    if (auto st = quillo::base::JsonGet(*usage, "completion_tokens", u.completion_tokens); !st) {
      return Fail(Error::Wrap("decode response", st.error()));
    }
    if (const Json* d = quillo::base::JsonField(*usage, "prompt_tokens_details"); d != nullptr && d->is_object()) {
      std::int64_t cached = 0;
      if (auto st = quillo::base::JsonGet(*d, "cached_tokens", cached); !st) {
        return Fail(Error::Wrap("decode response", st.error()));
      }
      u.cached_tokens = cached;
    }
    out.usage = u;
  }
  // The two lists grow in step, so their front elements belong to the same choice.
  std::vector<Message> choices;
  std::vector<std::string> reasons;
  if (const Json* list = quillo::base::JsonField(j, "choices"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Fail(Error::Wrap("decode response", Error("json: field \"choices\": want array")));
    // Every choice is decoded although only the first is returned, so a malformed second one fails
    // the reply too.
    for (const auto& c : *list) {
      if (!c.is_object()) return Fail(Error::Wrap("decode response", Error("json: choice is not an object")));
      Message m;
      // A choice with a missing or null message still counts, as an empty message.
      if (const Json* msg = quillo::base::JsonField(c, "message"); msg != nullptr && !msg->is_null()) {
        auto read = ReadWireMessage(*msg);
        if (!read) return Fail(Error::Wrap("decode response", read.error()));
        m = std::move(*read);
      }
      std::string reason;
      if (auto st = quillo::base::JsonGet(c, "finish_reason", reason); !st) {
        return Fail(Error::Wrap("decode response", st.error()));
      }
      choices.push_back(std::move(m));
      reasons.push_back(std::move(reason));
    }
  }
  // Looked at after the choices: an error wins over readable choices, while a malformed choice is
  // reported before it.
  if (const Json* err = quillo::base::JsonField(j, "error"); err != nullptr && !err->is_null()) {
    std::string message;
    if (err->is_object()) {
      if (auto st = quillo::base::JsonGet(*err, "message", message); !st) {
        return Fail(Error::Wrap("decode response", st.error()));
      }
    }
    return Fail("api error: " + message);
  }
  if (choices.empty()) return Fail("api returned no choices");
  out.message = std::move(choices.front());
  out.message.finish_reason = std::move(reasons.front());
  return out;
}

Result<Message> Client::Chat(const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools) {
  auto req = internal::NewRequest("POST", Url("/chat/completions"), cfg_.api_key, cfg_.header_timeout);
  if (!req) return Fail(req.error());
  req->headers.emplace_back("Content-Type", "application/json");
  req->body = RequestBody(messages, tools, false, false);
  auto got = internal::FetchCapped(ctx, *req, internal::kMaxWholeBody);
  if (!got) return Fail(got.error());
  // Checked before decoding, since the body is then quoted as plain text and need not be JSON.
  if (got->status != 200) {
    return Fail("api error " + std::to_string(got->status) + ": " + Truncate(got->body, 2000));
  }
  auto whole = ParseWhole(got->body);
  if (!whole) return Fail(whole.error());
  // Some models write tool calls as markup in their text. This moves them into tool_calls and can
  // alter content and reasoning, so it must run before the message is handed out.
  FallbackContentToolCalls(whole->message);
  // The message is a member of the Result, not a local variable, so without the explicit move it
  // would be copied.
  return std::move(whole->message);
}

Result<std::vector<std::string>> Client::Models(const Context& ctx) {
  auto req = internal::NewRequest("GET", Url("/models"), cfg_.api_key, cfg_.header_timeout);
  if (!req) return Fail(req.error());
  auto got = internal::FetchCapped(ctx, *req, internal::kMaxModelsBody);
  if (!got) return Fail(got.error());
  if (got->status != 200) {
    return Fail("api error " + std::to_string(got->status) + ": " + Truncate(got->body, 2000));
  }
  auto parsed = quillo::base::JsonParse(got->body);
  if (!parsed) return Fail(Error::Wrap("decode response", parsed.error()));
  std::vector<std::string> ids;
  if (!parsed->is_object()) return Fail(Error::Wrap("decode response", Error("json: reply is not an object")));
  // Missing or null data gives an empty list, not an error, whereas one malformed entry fails the
  // whole call.
  if (const Json* data = quillo::base::JsonField(*parsed, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_array()) return Fail(Error::Wrap("decode response", Error("json: field \"data\": want array")));
    for (const auto& entry : *data) {
      if (!entry.is_object()) return Fail(Error::Wrap("decode response", Error("json: model entry is not an object")));
      std::string id;
      if (auto st = quillo::base::JsonGet(entry, "id", id); !st) return Fail(Error::Wrap("decode response", st.error()));
      ids.push_back(std::move(id));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace harness::llm
