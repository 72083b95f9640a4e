// Tool-call round trips to real MCP servers: ours to server-everything over standard
// streams and to the SDK's HTTP server (JSON and event-stream answers), each beside the
// SDK's own client doing the same calls in the same run (tests/mcp/sdk_client_bench.mjs).
// Needs the pinned peers: npm ci in tests/mcp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "base/process.h"
#include "harness/mcp/http_transport.h"
#include "harness/mcp/stdio_transport.h"
#include "testing/mcp_peers.h"

namespace {

namespace qb = quillo::base;
namespace mcp = harness::mcp;
using quillo::testing::McpPeers;
using quillo::testing::SdkHttpServer;

// Reaches the script as text in both SDK client benchmarks, so the two transports are measured
// over the same number of calls.
constexpr int kSdkCalls = 2000;

// The lookup runs once, on the first call, and its outcome is kept: a non-empty `why` makes this
// and every later call return null. `peers` is declared first because `Find` fills it while `why`
// is being initialised.
const McpPeers* Peers() {
  static McpPeers peers;
  static std::string why = McpPeers::Find(peers);
  return why.empty() ? &peers : nullptr;
}

// Starts one server per mode on first use and shares it between our benchmark and the SDK's. A
// failed start stays in the map, so later calls return null without trying again. Callers must
// check `Peers()` first, since it is dereferenced here.
SdkHttpServer* Server(const std::string& mode) {
  static std::map<std::string, std::unique_ptr<SdkHttpServer>> servers;
  auto& s = servers[mode];
  if (!s) s = std::make_unique<SdkHttpServer>(*Peers(), mode);
  return s->error().empty() ? s.get() : nullptr;
}

void CallEcho(benchmark::State& state, const mcp::Client& client) {
  qb::Context ctx = qb::Context::Background();
  // Warm-up outside the timed loop; errors are dropped here because a lasting one shows up in the
  // first timed call.
  for (int i = 0; i < 20; ++i) (void)client.CallTool(ctx, "echo", R"({"message":"benchmark"})");
  for (auto _ : state) {
    auto r = client.CallTool(ctx, "echo", R"({"message":"benchmark"})");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      // `SkipWithError` does not leave the loop by itself, and `r` holds no content to read below.
      return;
    }
    benchmark::DoNotOptimize(r->content);
  }
}

void BM_OursStdioEverything(benchmark::State& state) {
  if (!Peers()) return state.SkipWithError("MCP peers missing: npm ci in tests/mcp");
  // The library may call this function several times while it settles the iteration count; each
  // call dials afresh, before timing starts.
  auto client = mcp::DialStdio(qb::Context::Background().WithTimeout(std::chrono::seconds(30)), Peers()->Everything(), {});
  if (!client) return state.SkipWithError(client.error().message().c_str());
  CallEcho(state, **client);
}

void BM_OursHttpSdk(benchmark::State& state, const std::string& mode) {
  if (!Peers()) return state.SkipWithError("MCP peers missing: npm ci in tests/mcp");
  SdkHttpServer* server = Server(mode);
  if (!server) return state.SkipWithError("SDK server did not start");
  auto client = mcp::DialHTTP(qb::Context::Background().WithTimeout(std::chrono::seconds(30)), server->url(), "");
  if (!client) return state.SkipWithError(client.error().message().c_str());
  CallEcho(state, **client);
}

// The SDK client's figure, measured inside node; reported as the time of one call.
void RunSdkClient(benchmark::State& state, std::vector<std::string> args) {
  if (!Peers()) return state.SkipWithError("MCP peers missing: npm ci in tests/mcp");
  std::vector<std::string> argv = {Peers()->node, Peers()->dir + "/sdk_client_bench.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = qb::RunProcess(qb::Context::Background().WithTimeout(std::chrono::minutes(5)),
                            {.argv = argv, .env = std::nullopt, .dir = "", .merge_stderr = false, .stdin_pipe = false});
  // A process that ran but failed is reported by its error output; one that could not be run, by
  // the `RunProcess` error.
  if (!run || run->exit.code != 0) return state.SkipWithError(run ? run->err.c_str() : run.error().message().c_str());
  auto parsed = qb::JsonParse(run->out);
  if (!parsed) return state.SkipWithError(run->out.c_str());
  double us = (*parsed)["us_per_call"].get<double>();
  // Manual time is in seconds: 250 us per call is set as 0.00025 and printed as 250 us. Starting
  // node and connecting therefore stay out of the figure.
  for (auto _ : state) state.SetIterationTime(us / 1e6);
}

void BM_SdkClientStdioEverything(benchmark::State& state) {
  if (!Peers()) return state.SkipWithError("MCP peers missing: npm ci in tests/mcp");
  // Gives `stdio 2000 --` followed by the server's own command line, one argument per part.
  std::vector<std::string> args = {"stdio", std::to_string(kSdkCalls), "--"};
  for (const auto& part : Peers()->Everything()) args.push_back(part);
  RunSdkClient(state, args);
}

void BM_SdkClientHttpSdk(benchmark::State& state, const std::string& mode) {
  if (!Peers()) return state.SkipWithError("MCP peers missing: npm ci in tests/mcp");
  SdkHttpServer* server = Server(mode);
  if (!server) return state.SkipWithError("SDK server did not start");
  RunSdkClient(state, {"http", std::to_string(kSdkCalls), server->url()});
}

}  // namespace

BENCHMARK(BM_OursStdioEverything)->Unit(benchmark::kMicrosecond);
// One iteration is enough, as the script has already averaged its calls; more would only repeat
// the same number.
BENCHMARK(BM_SdkClientStdioEverything)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_OursHttpSdk, stateless_json, std::string("stateless"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClientHttpSdk, stateless_json, std::string("stateless"))
    ->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_OursHttpSdk, stateful_sse, std::string("stateful"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClientHttpSdk, stateful_sse, std::string("stateful"))
    ->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
