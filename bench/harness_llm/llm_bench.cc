// Streaming intake of the model client against a plain libcurl download of the same event
// stream, and the cost of tool-call extraction and display filtering by reply size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/llm_server.h"
#include "harness/llm/client.h"
#include "harness/llm/extract.h"

namespace {

using quillo::testing::LlmReply;
using quillo::testing::LlmServer;

// About 50 MB of small content deltas (QUILLO_BENCH_STREAM_MB to change it, e.g. for a
// run under callgrind).
const LlmReply& BigStream() {
  static const LlmReply* reply = [] {
    std::size_t mb = 50;
    if (const char* env = std::getenv("QUILLO_BENCH_STREAM_MB"); env != nullptr && std::atoi(env) > 0) mb = std::atoi(env);
    std::vector<std::string> events;
    std::size_t total = 0;
    for (int i = 0; total < (mb << 20); ++i) {
      events.push_back(quillo::testing::sse::Content("word" + std::to_string(i % 1000) + " of a delta "));
      total += events.back().size();
    }
    events.push_back(quillo::testing::sse::Finish("stop"));
    events.push_back(quillo::testing::sse::Done());
    return new LlmReply(quillo::testing::StreamReply(events));
  }();
  return *reply;
}

void BM_ChatStreamIntake(benchmark::State& state) {
  BigStream();  // built outside the timed runs
  LlmServer server(std::chrono::minutes(10));
  server.SetHandler([](const quillo::testing::LlmRequest&) { return BigStream(); });
  harness::llm::Client client(harness::llm::Config{"", server.BaseUrl(), "", "m"});
  std::size_t shown = 0;
  harness::llm::StreamHooks hooks{.content = [&](std::string_view s) { shown += s.size(); }};
  for (auto _ : state) {
    auto r = client.ChatStream(quillo::base::Context::Background(), {harness::llm::Message{.role = "user", .content = "go"}},
                               {}, hooks);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigStream().body.size()));
}
BENCHMARK(BM_ChatStreamIntake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::size_t Sink(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

void BM_PlainCurlDownload(benchmark::State& state) {
  BigStream();
  LlmServer server(std::chrono::minutes(10));
  server.SetHandler([](const quillo::testing::LlmRequest&) { return BigStream(); });
  std::string url = server.BaseUrl() + "/chat/completions";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    std::size_t total = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || total != BigStream().body.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigStream().body.size()));
}
BENCHMARK(BM_PlainCurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A reply of about `size` bytes: prose with code and a tool call every ~2 KB, alternating
// the tag and DSML forms.
std::string Reply(std::size_t size) {
  const std::string m(harness::llm::kDsmlMarker);
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    for (int k = 0; k < 20; ++k) text += "Line " + std::to_string(k) + ": if (a < b && c > d) { v.push_back(x); }\n";
    if (i % 2 == 0) {
      text += "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"src/f" + std::to_string(i) + ".cc\"}}</tool_call>\n";
    } else {
      text += "<" + m + "tool_calls><" + m + "invoke name=\"bash\"><" + m + "parameter name=\"command\" string=\"true\">ls " +
              std::to_string(i) + "</" + m + "parameter></" + m + "invoke></" + m + "tool_calls>\n";
    }
  }
  return text;
}

void BM_Extraction(benchmark::State& state) {
  std::string text = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    harness::llm::Message m{.role = "assistant", .content = text};
    harness::llm::FallbackContentToolCalls(m);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Extraction)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Text of `size` bytes made of one repeated kind of line, as a model streams it.
std::string Repeated(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text.append(unit);
  return text;
}

constexpr std::string_view kPlainLine = "Plain words of an answer, with commas, digits 12345 and a | bar.\n";

// The kinds of text whose cost must stay linear: markup (tool calls written as text), plain
// prose, HTML, code dense with comparisons, many beginnings of markup that never finish,
// markers that never close, and a marker that never closes followed by characters that end
// constructs (">", "/", "}", "/>", "</").
std::string FilterInput(int kind, std::size_t size) {
  switch (kind) {
    case 0: return Reply(size);
    case 1: return Repeated(kPlainLine, size);
    case 2: return Repeated("<li><a href=\"/docs/page.html\">A page</a> <em>of</em> <b>docs</b></li>\n", size);
    case 3: return Repeated("a < b x; if (i<n && v[i] <= m) { j <<= 1; } ", size);
    case 4: return Repeated("<tool_ca <| |DS <\xEF\xBD\x9C </tool x ", size);
    // A marker written in prose that never closes, once and then in every line.
    case 5: return "Models write <tool_call in prose. " + Repeated(kPlainLine, size);
    case 6: return Repeated("Step: a <tool_call that never closes, a < b and the word DSML | bar.\n", size);
    case 7: return "Models write <tool_call in prose. " + Repeated("a > b / c } d /> e >> f // g }} ", size);
    case 8: return "An object never closes: <tool_call>{\"name\":\"x\", " + Repeated("\"k\": [1, {\"v\": 2}], ", size);
    case 9: return "Then <tool_call in prose, and HTML: " + Repeated("<li><a href=\"/p.html\">page</a></li> a > b\n", size);
    // A file's content streamed inside a DSML block of calls that closes only at the end.
    case 10: {
      const std::string m(harness::llm::kDsmlMarker);
      return "<" + m + "tool_calls><" + m + "invoke name=\"write\"><" + m + "parameter name=\"content\">" +
             Repeated("if (a < b) { x = y / 2; } // c > d </li>\n", size);
    }
    // Tags that end without being calls while an earlier one stays open.
    case 11: return "<tool_call x " + Repeated("<tool_call a> b ", size);
    // Words that DSML markup could still take in while a tag stays open: each is read again
    // with the held text, which is taken as text once it is 16 KiB long.
    default: return "<tool_call " + Repeated("a <b DSML ", size);
  }
}

// Pieces of 1 to 40 bytes, as a model streams them (a fixed sequence, the same every run).
std::vector<std::size_t> PieceEnds(std::size_t size) {
  std::vector<std::size_t> ends;
  std::uint32_t x = 12345;
  for (std::size_t n = 0; n < size;) {
    x = x * 1103515245u + 12345u;
    n = std::min(size, n + 1 + (x >> 16) % 40);
    ends.push_back(n);
  }
  return ends;
}

void BM_DisplayFilter(benchmark::State& state) {
  static const char* const kNames[] = {"markup", "plain", "html", "comparisons", "partial-openers", "unclosed-marker",
                                       "unclosed-markers", "unclosed-then-enders", "unclosed-object",
                                       "unclosed-then-html", "open-dsml-block", "tags-ending-while-held",
                                       "dsml-while-held"};
  std::string text = FilterInput(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::size_t> ends = PieceEnds(text.size());
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    harness::llm::DisplayFilter f;
    std::size_t shown = 0;
    for (std::size_t n : ends) shown += f.Delta(std::string_view(text).substr(0, n)).size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Two sizes a kind: the same throughput at both is linear cost.
BENCHMARK(BM_DisplayFilter)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {100 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayFilter)->ArgsProduct({{12}, {100 << 10, 400 << 10}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
