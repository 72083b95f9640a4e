// Streamed completions: the event-stream reader, fragment merging and the retry policy.
#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "base/format.h"
#include "harness/llm/client.h"
#include "harness/llm/extract.h"
#include "harness/llm/transport.h"

namespace harness::llm {

using quillo::base::Context;
using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::HttpRequest;
using quillo::base::HttpResponse;
using quillo::base::Json;
using quillo::base::Result;
using quillo::base::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxLine = 8u << 20;  // 8,388,608 bytes
constexpr int kMaxAttempt = 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string StringMember(const Json& obj, std::string_view key) {
  const Json* v = quillo::base::JsonField(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<Usage> ReadUsage(const Json& u) {
  if (!u.is_object()) return std::nullopt;
  Usage out;
  if (!quillo::base::JsonGet(u, "prompt_tokens", out.prompt_tokens)) return std::nullopt;
  if (!quillo::base::JsonGet(u, "completion_tokens", out.completion_tokens)) return std::nullopt;
  if (const Json* d = quillo::base::JsonField(u, "prompt_tokens_details"); d != nullptr && d->is_object()) {
    std::int64_t cached = 0;
    if (!quillo::base::JsonGet(*d, "cached_tokens", cached)) return std::nullopt;
    out.cached_tokens = cached;
  }
  return out;
}

}  // namespace

// The state of one attempt's event stream.
struct Client::Attempt {
  const StreamHooks& hooks;
  Clock::time_point start;
  Message reply;
  std::map<int, ToolCall> calls;
  DisplayFilter content_filter;
  DisplayFilter reasoning_filter;
  std::optional<Usage> usage;
  std::optional<Clock::duration> first_output;
  std::int64_t completion_estimate = 0;
  bool output_seen = false;
  bool done = false;
  std::optional<Error> api_error;  // an "error" chunk
  std::string pending;             // an unfinished line

  void Output() {
    if (!first_output) first_output = Clock::now() - start;
    output_seen = true;
  }

  void Chunk(std::string_view data) {
    auto parsed = quillo::base::JsonParse(data);
    if (!parsed || !parsed->is_object()) return;
    const Json& chunk = *parsed;
    if (const Json* u = quillo::base::JsonField(chunk, "usage"); u != nullptr && !u->is_null()) {
      if (auto read = ReadUsage(*u); read) usage = read;
    }
    const Json* choices = quillo::base::JsonField(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) {
      // A chunk that only reports an error ends the stream with that error.
      if (const Json* err = quillo::base::JsonField(chunk, "error"); err != nullptr && !err->is_null()) {
        std::string message = err->is_object() ? StringMember(*err, "message") : std::string();
        if (message.empty()) message = err->is_string() ? err->get<std::string>() : quillo::base::JsonCompact(*err);
        api_error = Error("api error: " + message);
      }
      return;
    }
    const Json& choice = choices->front();
    if (!choice.is_object()) return;
    if (std::string reason = StringMember(choice, "finish_reason"); !reason.empty()) reply.finish_reason = reason;
    const Json* delta = quillo::base::JsonField(choice, "delta");
    if (delta == nullptr || !delta->is_object()) return;
    std::string reasoning = StringMember(*delta, "reasoning_content") + StringMember(*delta, "reasoning");
    std::string content = StringMember(*delta, "content");
    if (!reasoning.empty() || !content.empty()) {
      Output();
      completion_estimate += EstimateTokens(reasoning + content);
    }
    const Json* frags = quillo::base::JsonField(*delta, "tool_calls");
    if (frags != nullptr && frags->is_array()) {
      for (const auto& f : *frags) {
        if (!f.is_object()) continue;
        const Json* fn = quillo::base::JsonField(f, "function");
        std::string name = fn != nullptr && fn->is_object() ? StringMember(*fn, "name") : std::string();
        std::string args = fn != nullptr && fn->is_object() ? StringMember(*fn, "arguments") : std::string();
        if (!name.empty() || !args.empty()) {
          Output();
          completion_estimate += EstimateTokens(name) + EstimateTokens(args);
        }
      }
    }
    if (!reasoning.empty()) {
      reply.reasoning += reasoning;
      if (hooks.reasoning) {
        if (std::string piece = reasoning_filter.Delta(reply.reasoning); !piece.empty()) hooks.reasoning(piece);
      }
    }
    if (!content.empty()) {
      reply.content += content;
      if (hooks.content) {
        if (std::string piece = content_filter.Delta(reply.content); !piece.empty()) hooks.content(piece);
      }
    }
    if (frags != nullptr && frags->is_array()) {
      for (const auto& f : *frags) {
        if (!f.is_object()) continue;
        std::int64_t index = 0;
        if (!quillo::base::JsonGet(f, "index", index)) continue;
        auto [it, fresh] = calls.try_emplace(static_cast<int>(index));
        if (fresh) it->second.type = "function";
        ToolCall& call = it->second;
        std::string id = StringMember(f, "id");
        if (!id.empty()) call.id = id;
        const Json* fn = quillo::base::JsonField(f, "function");
        std::string name = fn != nullptr && fn->is_object() ? StringMember(*fn, "name") : std::string();
        std::string args = fn != nullptr && fn->is_object() ? StringMember(*fn, "arguments") : std::string();
        call.function.name += name;
        call.function.arguments += args;
        if (hooks.tool_args && (!id.empty() || !name.empty() || !args.empty())) {
          hooks.tool_args(static_cast<int>(index), call.id, call.function.name, args);
        }
      }
    }
  }

  // Handles one line; false once reading should stop.
  bool Line(std::string_view line) {
    line = quillo::base::TrimSpace(line);
    if (!line.starts_with("data:")) return true;
    line = quillo::base::TrimSpace(line.substr(5));
    if (line == "[DONE]") {
      done = true;
      return false;
    }
    Chunk(line);
    return !api_error;
  }

  Status Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + bytes.size() > kMaxLine) return Fail("token too long");
        pending.append(bytes);
        return {};
      }
      bool go_on;
      if (pending.empty()) {
        if (nl > kMaxLine) return Fail("token too long");
        go_on = Line(bytes.substr(0, nl));
      } else {
        if (pending.size() + nl > kMaxLine) return Fail("token too long");
        pending.append(bytes.substr(0, nl));
        go_on = Line(pending);
        pending.clear();
      }
      bytes.remove_prefix(nl + 1);
      if (!go_on) return std::unexpected(internal::kStopReading);
    }
    return {};
  }
};

Result<Message> Client::ChatStream(const Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools, const StreamHooks& hooks) {
  for (int attempt = 0;; ++attempt) {
    bool output_seen = false;
    auto r = StreamOnce(ctx, messages, tools, hooks, output_seen);
    if (r) return r;
    if (ctx.Done() || output_seen || attempt == kMaxAttempt || r.error().message().starts_with("api error")) return r;
    auto pause = std::chrono::milliseconds(500 * (attempt + 1));
    if (sleeper_) {
      sleeper_(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

Result<Message> Client::StreamOnce(const Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools, const StreamHooks& hooks, bool& output_seen) {
  Attempt a{.hooks = hooks, .start = Clock::now(), .reply = {}, .calls = {}, .content_filter = {},
            .reasoning_filter = {}, .usage = {}, .first_output = {}, .completion_estimate = 0,
            .output_seen = false, .done = false, .api_error = {}, .pending = {}};
  a.reply.role = "assistant";
  const std::int64_t prompt_estimate = EstimateMessagesTokens(messages);

  auto req = internal::NewRequest("POST", Url("/chat/completions"), cfg_.api_key);
  if (!req) return Fail(req.error());
  req->headers.emplace_back("Content-Type", "application/json");
  req->headers.emplace_back("Accept", "text/event-stream");
  req->body = RequestBody(messages, tools, true, true);

  // Mode of the response being read: an event stream, a whole body, or an error status.
  enum class Mode { kUnknown, kStream, kWhole, kStatus };
  Mode mode = Mode::kUnknown;
  bool any_status = false;  // the stream_options retry reads any status
  std::string collected;
  long status = 0;

  auto send = [&](const HttpRequest& r) -> Status {
    mode = Mode::kUnknown;
    collected.clear();
    bool headers_seen = false;
    auto res = quillo::base::HttpStream(
        ctx, r,
        [&](const HttpResponse& resp) -> Status {
          headers_seen = true;
          status = resp.status;
          if (status != 200 && !any_status) {
            mode = Mode::kStatus;
          } else if (resp.Header("content-type").find("text/event-stream") != std::string::npos) {
            mode = Mode::kStream;
          } else {
            mode = Mode::kWhole;
          }
          return {};
        },
        [&](std::string_view chunk) -> Status {
          if (mode == Mode::kStream) return a.Feed(chunk);
          std::size_t room = internal::kMaxWholeBody - collected.size();
          collected.append(chunk.substr(0, room));
          if (collected.size() >= internal::kMaxWholeBody) return std::unexpected(internal::kStopReading);
          return {};
        });
    if (res || res.error().Is(internal::kStopReading)) return {};
    if (!headers_seen) return Fail(Error::Wrap("call api", res.error()));
    if (ctx.Done()) return Fail(*ctx.Err());
    if (mode == Mode::kStream) return Fail(Error::Wrap("read stream", res.error()));
    return Fail(Error::Wrap("read response", res.error()));
  };

  if (auto st = send(*req); !st) {
    output_seen = a.output_seen;
    return Fail(st.error());
  }
  if (mode == Mode::kStatus) {
    if (status >= 400 && status <= 499 && Lower(collected).find("stream_options") != std::string::npos) {
      req->body = RequestBody(messages, tools, true, false);
      any_status = true;
      if (auto st = send(*req); !st) {
        output_seen = a.output_seen;
        return Fail(st.error());
      }
    } else {
      return Fail("api error " + std::to_string(status) + ": " + Truncate(collected, 2000));
    }
  }

  if (mode == Mode::kWhole) {
    a.first_output = Clock::now() - a.start;
    auto whole = ParseWhole(collected);
    if (!whole) return Fail(whole.error());
    a.usage = whole->usage;
    a.reply = std::move(whole->message);
    FallbackContentToolCalls(a.reply);
    a.completion_estimate = EstimateTokens(a.reply.content) + EstimateTokens(a.reply.reasoning);
    if (hooks.content && !a.reply.content.empty()) hooks.content(a.reply.content);
    if (hooks.reasoning && !a.reply.reasoning.empty()) hooks.reasoning(a.reply.reasoning);
  } else {
    if (a.api_error) {
      output_seen = a.output_seen;
      return Fail(*a.api_error);
    }
    // A last line without its line end still counts.
    if (!a.done && !a.pending.empty()) {
      std::string last = std::move(a.pending);
      a.Line(last);
      if (a.api_error) {
        output_seen = a.output_seen;
        return Fail(*a.api_error);
      }
    }
    for (auto& [index, call] : a.calls) a.reply.tool_calls.push_back(std::move(call));
    FallbackContentToolCalls(a.reply);
  }
  output_seen = true;
  auto total = Clock::now() - a.start;
  stats_.AddRound(total, a.first_output.value_or(total), a.usage, prompt_estimate, a.completion_estimate);
  return std::move(a.reply);
}

}  // namespace harness::llm
