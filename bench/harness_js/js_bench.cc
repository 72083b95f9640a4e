// The script interpreter beside Node.js on the same workloads, in the same run: fib(25),
// map/filter/reduce over 100,000 elements, and a JSON round trip of a 5 MB document.
//
// Node runs each workload in one process after a warm-up and times it with hrtime (its
// start-up is not counted); the figures appear as the counters node_ms and ratio (this
// interpreter's time over Node's) beside each benchmark. Without node on PATH the
// counters are left out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "harness/js/interp.h"
#include "harness/js/json.h"

namespace {

using harness::js::Interp;
using harness::js::Value;

const char* kFib = "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\nreturn fib(25)";
const char* kMapFilterReduce =
    "const xs = 'x'.repeat(100000).split('').map((c, i) => i)\n"
    "const ys = xs.map(x => x * 2).filter(x => x % 3 == 0)\n"
    "let sum = 0\nfor (const y of ys) { sum += y }\nreturn sum";
const char* kJsonRoundTrip = "return JSON.stringify(JSON.parse(doc)).length";

// About 5 MB of records, keys already in sorted order so both engines write the same text.
const std::string& Document() {
  static const std::string doc = [] {
    std::string out = "[";
    for (int i = 0; out.size() < 5 * 1024 * 1024; ++i) {
      if (i > 0) out += ',';
      out += "{\"active\":" + std::string(i % 2 ? "true" : "false") + ",\"id\":" + std::to_string(i) +
             ",\"name\":\"record number " + std::to_string(i) + " with some text\",\"nested\":{\"a\":[1,2,3],\"b\":\"x\\ny\"}," +
             "\"score\":" + std::to_string(i % 1000) + ".5,\"tags\":[\"alpha\",\"beta\",\"gamma\"]}";
    }
    return out + "]";
  }();
  return doc;
}

// Node's milliseconds per run of each workload, measured once.
const std::map<std::string, double>& NodeTimes() {
  static const std::map<std::string, double> times = [] {
    std::map<std::string, double> t;
    auto node = quillo::base::LookPath("node");
    if (!node) return t;
    auto dir = std::filesystem::temp_directory_path() / ("qjs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "doc.json") << Document();
    std::ofstream script(dir / "bench.js");
    auto body = [](const char* src) { return std::string("() => {\n") + src + "\n}"; };
    script << "const doc = require('fs').readFileSync(" << *harness::js::JSONStringify(Value::String((dir / "doc.json").string()))
           << ", 'utf8');\n"
           << "const work = {fib: " << body(kFib) << ", mfr: " << body(kMapFilterReduce) << ", json: " << body(kJsonRoundTrip)
           << "};\n"
           << "const out = {};\n"
           << "for (const [k, fn] of Object.entries(work)) {\n"
           << "  for (let i = 0; i < 3; i++) fn();\n"
           << "  const n = 10, t0 = process.hrtime.bigint();\n"
           << "  for (let i = 0; i < n; i++) fn();\n"
           << "  out[k] = Number(process.hrtime.bigint() - t0) / n / 1e6;\n"
           << "}\nconsole.log(JSON.stringify(out));\n";
    script.close();
    quillo::base::SpawnOptions spawn;
    spawn.argv = {*node, (dir / "bench.js").string()};
    auto run = quillo::base::RunProcess(quillo::base::Context::Background(), spawn);
    std::filesystem::remove_all(dir);
    if (!run) return t;
    auto parsed = harness::js::JSONParse(run->out);
    if (!parsed || !parsed->is(harness::js::Kind::kObject)) return t;
    for (const auto& [k, v] : parsed->object().members) t[k] = v.number();
    return t;
  }();
  return times;
}

void Run(benchmark::State& state, const char* src, const char* node_key) {
  auto in = Interp::New();
  in->Global()->Declare("doc", Value::String(Document()));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = in->RunEval(src);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  double ours_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  auto it = NodeTimes().find(node_key);
  if (it != NodeTimes().end()) {
    state.counters["node_ms"] = it->second;
    state.counters["ratio"] = ours_ms / it->second;  // wall time per run, this interpreter over Node
  }
}

void BM_Fib25(benchmark::State& state) { Run(state, kFib, "fib"); }
void BM_MapFilterReduce100k(benchmark::State& state) { Run(state, kMapFilterReduce, "mfr"); }
void BM_JsonRoundTrip5MB(benchmark::State& state) { Run(state, kJsonRoundTrip, "json"); }

BENCHMARK(BM_Fib25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFilterReduce100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRoundTrip5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
