// Streamed completions: the event-stream reader, fragment merging and the retry policy.
#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "base/format.h"
#include "harness/llm/chunk.h"
#include "harness/llm/client.h"
#include "harness/llm/extract.h"
#include "harness/llm/transport.h"

namespace harness::llm {

using quillo::base::Context;
using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::HttpRequest;
using quillo::base::HttpResponse;
using quillo::base::Result;
using quillo::base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Longest stream line accepted, without its line end. It also bounds how far the pending buffer
// can grow when no newline arrives.
constexpr std::size_t kMaxLine = 8u << 20;  // 8,388,608 bytes
// Attempts are numbered from 0, so ChatStream makes up to 11 of them, with 10 pauses between.
constexpr int kMaxAttempt = 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes from 0x80 up have where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The state of one attempt's event stream.
struct Client::Attempt {
  // A reference, so the caller's hooks must outlive the attempt.
  const StreamHooks& hooks;
  Clock::time_point start;
  Message reply;
  // Calls under construction, keyed by the index in the fragments. The map's order puts them in
  // ascending index when StreamOnce copies them out, whatever order they arrived in.
  std::map<int, ToolCall> calls;
  DisplayFilter content_filter;
  DisplayFilter reasoning_filter;
  std::optional<Usage> usage;
  // Time from start to the first text or tool-call output; set once and left empty if nothing
  // came.
  std::optional<Clock::duration> first_output;
  std::int64_t completion_estimate = 0;
  // Tells ChatStream that part of the reply has arrived, which rules out a retry.
  bool output_seen = false;
  // Set by "[DONE]"; an unfinished line left after it is then ignored.
  bool done = false;
  std::optional<Error> api_error;  // an "error" chunk
  std::string pending;             // an unfinished line
  StreamChunk chunk;               // the event being read, reused for its storage

  void Output() {
    if (!first_output) first_output = Clock::now() - start;
    output_seen = true;
  }

  // Merges one event into the reply. Usage and errors are taken before the choice is tested, so a
  // chunk with usage and no choice still counts, and a later usage record replaces an earlier one.
  void Chunk(std::string_view data) {
    ReadChunk(data, chunk);
    const StreamChunk& c = chunk;
    if (!c.object) return;
    if (c.usage) usage = c.usage;
    // A chunk that only reports an error ends the stream with that error.
    if (c.error) api_error = Error("api error: " + *c.error);
    if (!c.has_choice) return;
    if (!c.finish_reason.empty()) reply.finish_reason = c.finish_reason;
    if (!c.has_delta) return;
    const bool has_reasoning = !c.reasoning_content.empty() || !c.reasoning.empty();
    if (has_reasoning || !c.content.empty()) {
      Output();
      // The three texts are counted together before dividing by four: two letters of reasoning and
      // two of content give 1, not 0 + 0.
      completion_estimate += EstimateTokens({c.reasoning_content, c.reasoning, c.content});
    }
    for (const auto& f : c.fragments) {
      // A fragment with just an id or an index is not output, so a failure right after it can
      // still be retried.
      if (!f.name.empty() || !f.arguments.empty()) {
        Output();
        completion_estimate += EstimateTokens(f.name) + EstimateTokens(f.arguments);
      }
    }
    if (has_reasoning) {
      reply.reasoning.append(c.reasoning_content).append(c.reasoning);
      if (hooks.reasoning) {
        // The filter is handed the whole text so far, not the new piece, so the append must come
        // first. The reply keeps the full text; the hook sees what the filter lets through.
        if (std::string_view piece = reasoning_filter.Delta(reply.reasoning); !piece.empty()) hooks.reasoning(piece);
      }
    }
    if (!c.content.empty()) {
      reply.content.append(c.content);
      if (hooks.content) {
        if (std::string_view piece = content_filter.Delta(reply.content); !piece.empty()) hooks.content(piece);
      }
    }
    for (const auto& f : c.fragments) {
      if (!f.has_index) continue;
      // The first fragment of an index creates the call and later ones extend it: arguments {"a"
      // followed by :1} join to {"a":1}. The id is replaced rather than joined.
      auto [it, fresh] = calls.try_emplace(static_cast<int>(f.index));
      if (fresh) it->second.type = "function";
      ToolCall& call = it->second;
      if (!f.id.empty()) call.id = f.id;
      call.function.name += f.name;
      call.function.arguments += f.arguments;
      if (hooks.tool_args && (!f.id.empty() || !f.name.empty() || !f.arguments.empty())) {
        // The hook gets the id and name gathered so far, but only the new piece of the arguments.
        hooks.tool_args(static_cast<int>(f.index), call.id, call.function.name, f.arguments);
      }
    }
  }

  // Handles one line; false once reading should stop.
  bool Line(std::string_view line) {
    line = quillo::base::TrimSpace(line);
    // Blank separators and other event-stream fields are skipped. Each "data:" line is handled as
    // a complete event.
    if (!line.starts_with("data:")) return true;
    line = quillo::base::TrimSpace(line.substr(5));
    if (line == "[DONE]") {
      done = true;
      return false;
    }
    Chunk(line);
    return !api_error;
  }

  // Network chunks can break anywhere, so bytes without a newline wait in pending until a later
  // chunk completes the line. A stop requested by Line is returned as kStopReading, and the bytes
  // after that line are dropped.
  Status Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + bytes.size() > kMaxLine) return Fail("token too long");
        pending.append(bytes);
        return {};
      }
      bool go_on;
      // A line lying wholly inside this chunk is read in place, without a copy.
      if (pending.empty()) {
        if (nl > kMaxLine) return Fail("token too long");
        go_on = Line(bytes.substr(0, nl));
      } else {
        if (pending.size() + nl > kMaxLine) return Fail("token too long");
        pending.append(bytes.substr(0, nl));
        go_on = Line(pending);
        // Line reads through a view of pending, so the buffer may be cleared only after it
        // returns.
        pending.clear();
      }
      bytes.remove_prefix(nl + 1);
      if (!go_on) return std::unexpected(internal::kStopReading);
    }
    return {};
  }
};

// Retries just those failures that left nothing visible behind; each attempt starts with a fresh
// Attempt and an empty reply.
Result<Message> Client::ChatStream(const Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools, const StreamHooks& hooks) {
  for (int attempt = 0;; ++attempt) {
    bool output_seen = false;
    auto r = StreamOnce(ctx, messages, tools, hooks, output_seen);
    if (r) return r;
    // After output the hooks have already received text, and a new attempt would deliver it again.
    // The prefix matches both "api error: …" from the stream and "api error 500: …" from the
    // status.
    if (ctx.Done() || output_seen || attempt == kMaxAttempt || r.error().message().starts_with("api error")) return r;
    // The pause grows by half a second each time: 0.5 s, 1 s, up to 5 s, or 27.5 s in total if all
    // attempts are used.
    auto pause = std::chrono::milliseconds(500 * (attempt + 1));
    if (sleeper_) {
      sleeper_(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

// Runs one attempt: send, sort the response by mode, then build the reply. The output_seen
// argument is what ChatStream consults when this fails.
Result<Message> Client::StreamOnce(const Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools, const StreamHooks& hooks, bool& output_seen) {
  Attempt a{.hooks = hooks, .start = Clock::now(), .reply = {}, .calls = {}, .content_filter = {},
            .reasoning_filter = {}, .usage = {}, .first_output = {}, .completion_estimate = 0,
            .output_seen = false, .done = false, .api_error = {}, .pending = {}, .chunk = {}};
  // Chunk does not read a role from the stream, so it is set here.
  a.reply.role = "assistant";
  const std::int64_t prompt_estimate = EstimateMessagesTokens(messages);

  auto req = internal::NewRequest("POST", Url("/chat/completions"), cfg_.api_key, cfg_.header_timeout);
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

  // May run twice, so it resets mode and collected. The Attempt needs no reset: a second send
  // follows only a kStatus response, whose body goes to collected and never to Feed.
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
          // Cannot wrap around, because reading stops as soon as collected reaches the cap.
          std::size_t room = internal::kMaxWholeBody - collected.size();
          collected.append(chunk.substr(0, room));
          if (collected.size() >= internal::kMaxWholeBody) return std::unexpected(internal::kStopReading);
          return {};
        });
    // "[DONE]", an error chunk and a full buffer all end here as success, so the code after send
    // must look at a.api_error itself.
    if (res || res.error().Is(internal::kStopReading)) return {};
    // Without headers the call itself failed; after them, a cancelled context takes precedence
    // over the read error it causes.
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
    // A client error that mentions stream_options, in any letter case, is answered by one resend
    // with that request flag off. Other error statuses end the attempt.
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
    // The whole body arrives at once, so the first output is timed at its end and the round adds
    // almost nothing to generation time.
    a.first_output = Clock::now() - a.start;
    auto whole = ParseWhole(collected);
    if (!whole) return Fail(whole.error());
    a.usage = whole->usage;
    a.reply = std::move(whole->message);
    FallbackContentToolCalls(a.reply);
    a.completion_estimate = EstimateTokens(a.reply.content) + EstimateTokens(a.reply.reasoning);
    // Hooks run once with the complete text, after FallbackContentToolCalls has had its chance to
    // change the reply.
    if (hooks.content && !a.reply.content.empty()) hooks.content(a.reply.content);
    if (hooks.reasoning && !a.reply.reasoning.empty()) hooks.reasoning(a.reply.reasoning);
  } else {
    if (a.api_error) {
      output_seen = a.output_seen;
      return Fail(*a.api_error);
    }
    // A last line without its line end still counts.
    if (!a.done && !a.pending.empty()) {
      // The line is moved to a local, so pending no longer holds it while Line runs.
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
  // Failed attempts return earlier and add no round. With no output, the first-output time equals
  // the total, which leaves zero generation time.
  stats_.AddRound(total, a.first_output.value_or(total), a.usage, prompt_estimate, a.completion_estimate);
  // The explicit move is needed because reply is a member of a local, which is not moved
  // implicitly.
  return std::move(a.reply);
}

}  // namespace harness::llm
