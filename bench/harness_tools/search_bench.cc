// grep and glob over a tree of 20,000 files (about 200 MB, a few of them binary), beside
// GNU grep -rn and find -name on the same tree in the same run; and glob's matcher on a
// pattern of many "**", beside find -path.
//
// The tree is made once under $HTOOLS_BENCH_TREE (default /tmp/htools-bench-tree) and kept
// for later runs. GNU grep writes to a file, not /dev/null, where it would stop at the
// first match of each file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <re2/re2.h>

#include "harness/tools/fs_tools.h"

namespace {

namespace fs = std::filesystem;
using harness::tools::GlobFiles;
using harness::tools::GrepFiles;
using harness::tools::LineMatcher;

constexpr int kFiles = 20000;
constexpr int kBinaryEvery = 2000;  // 10 binary files

std::string TreeRoot() {
  const char* env = std::getenv("HTOOLS_BENCH_TREE");
  return env != nullptr && *env != '\0' ? env : "/tmp/htools-bench-tree";
}

// ~10 KB of source-like lines; a few lines carry the searched words.
std::string FileBody(std::mt19937& rng, int index) {
  static const char* words[] = {"value", "return", "config", "buffer", "status", "handler", "index", "result",
                                "stream", "parse",  "client", "server", "update", "record",  "offset", "length"};
  std::string out;
  std::uniform_int_distribution<int> word(0, 15), len(4, 12), rare(0, 399);
  int line = 0;
  while (out.size() < 10 * 1024) {
    ++line;
    int n = len(rng);
    for (int k = 0; k < n; ++k) {
      out += words[word(rng)];
      out += k + 1 < n ? ' ' : '\n';
    }
    if (rare(rng) == 0) out += "  throw needle_literal(" + std::to_string(index) + ");\n";
    if (rare(rng) == 1) out += "  log(\"error_" + std::to_string(100 + (line % 900)) + "\");\n";
  }
  return out;
}

const std::string& Tree() {
  static const std::string root = [] {
    std::string r = TreeRoot();
    if (fs::exists(r + "/.complete")) return r;
    fs::remove_all(r);
    std::mt19937 rng(42);
    for (int i = 0; i < kFiles; ++i) {
      std::string dir = r + "/d" + std::to_string(i % 50) + "/s" + std::to_string((i / 50) % 20);
      fs::create_directories(dir);
      bool binary = i % kBinaryEvery == 0;
      std::string name = dir + "/f" + std::to_string(i) + (binary ? ".bin" : i % 3 == 0 ? ".txt" : ".cc");
      std::string body = FileBody(rng, i);
      if (binary) body[body.size() / 2] = '\0';
      std::ofstream(name, std::ios::binary) << body;
    }
    std::ofstream(r + "/.complete") << "ok";
    return r;
  }();
  return root;
}

void Shell(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
  }
}

std::size_t CountLines(const std::string& path) {
  std::ifstream f(path);
  std::size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

void GrepOurs(benchmark::State& state, const std::string& pattern) {
  const std::string& root = Tree();
  auto re = LineMatcher::Compile(pattern);
  std::size_t lines = 0;
  for (auto _ : state) {
    std::vector<std::string> out = GrepFiles(*re, root, nullptr, 0);
    lines = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_lines"] = static_cast<double>(lines);
}

void GrepGnu(benchmark::State& state, const std::string& pattern) {
  const std::string& root = Tree();
  std::string out = root + ".grep-out";
  Shell(state, "grep -rn -E '" + pattern + "' '" + root + "' > '" + out + "' 2>/dev/null");
  state.counters["out_lines"] = static_cast<double>(CountLines(out));
}

void BM_GrepLiteral(benchmark::State& s) { GrepOurs(s, "needle_literal"); }
void BM_GnuGrepLiteral(benchmark::State& s) { GrepGnu(s, "needle_literal"); }
void BM_GrepRegex(benchmark::State& s) { GrepOurs(s, "error_[0-9]{3}|thr[o0]w +needle"); }
void BM_GnuGrepRegex(benchmark::State& s) { GrepGnu(s, "error_[0-9]{3}|thr[o0]w +needle"); }

void BM_Glob(benchmark::State& state) {
  const std::string& root = Tree();
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> out = GlobFiles("*.txt", root);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["paths"] = static_cast<double>(n);
}

void BM_FindName(benchmark::State& state) {
  const std::string& root = Tree();
  std::string out = root + ".find-out";
  Shell(state, "find '" + root + "' -name '*.txt' > '" + out + "'");
  state.counters["paths"] = static_cast<double>(CountLines(out));
}

// Ten "**" against a 60-deep path that does not match: the case that was exponential.
void BM_MatchGlobManyDoubleStars(benchmark::State& state) {
  std::string pattern, path;
  for (int i = 0; i < 10; ++i) pattern += "**/";
  pattern += "nomatch";
  for (int i = 0; i < 60; ++i) path += "d" + std::to_string(i) + "/";
  path += "file";
  for (auto _ : state) benchmark::DoNotOptimize(harness::tools::MatchGlob(pattern, path));
}

// The same question asked of find over one such path, as the peer.
void BM_FindPathManyDoubleStars(benchmark::State& state) {
  std::string dir = TreeRoot() + ".deep";
  for (int i = 0; i < 60; ++i) dir += "/d" + std::to_string(i);
  fs::create_directories(dir);
  std::ofstream(dir + "/file") << "x";
  std::string pat;
  for (int i = 0; i < 10; ++i) pat += "*/";
  Shell(state, "find '" + TreeRoot() + ".deep' -path '" + pat + "nomatch' > /dev/null");
}

BENCHMARK(BM_MatchGlobManyDoubleStars)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPathManyDoubleStars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GnuGrepLiteral)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GnuGrepRegex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Glob)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
