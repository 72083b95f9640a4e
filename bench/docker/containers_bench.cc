// Figures of the container service:
//  - parsing 10,000 "docker ps" JSON lines into rows, beside the time "docker ps" itself
//    takes on the test engine;
//  - a pull's progress through the line throttle: thousands of docker-style progress lines
//    from a local stream, how many reach the page and how late the last one is; and a real
//    pull from the loopback registry the same way;
//  - one container listing over SSH (ListContainers of the service) beside
//    "ssh host docker ps --format '{{json .}}'" over an OpenSSH control master.
//
// Needs the test engine and sshd (scripts/servers/docker.sh and sshd.sh); run through
// bench/docker/run.sh, which starts them when the environment lacks them.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/api/product_services.h"
#include "app/app.h"
#include "app/containers/containers_api.h"
#include "app/line_throttle.h"
#include "base/process.h"
#include "bench_env.h"
#include "localshell/run_local.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace b = quillo::base;
using quillo::bench::Env;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A "docker ps" line as the engine prints it, with its own id and name.
std::string PsLine(int i) {
  char id[13];
  std::snprintf(id, sizeof id, "%012x", 0xabc000 + i);
  return std::string(R"j({"Command":"\"sleep 600\"","CreatedAt":"2026-12-15 21:01:38 +0000 UTC","ID":")j") + id +
         R"j(","Image":"quillo-test/busybox","Labels":"com.example.team=web,com.example.tier=front","LocalVolumes":"0","Mounts":"","Names":"web-)j" +
         std::to_string(i) +
         R"j(","Networks":"bridge","Ports":"0.0.0.0:8080->80/tcp, :::8080->80/tcp","RunningFor":"2 hours ago","Size":"0B (virtual 1.98MB)","State":"running","Status":"Up 2 hours"})j" +
         "\n";
}

void ParseFigures() {
  std::string output;
  for (int i = 0; i < 10000; i++) output += PsLine(i);
  std::vector<double> parse_ms;
  std::size_t rows = 0;
  for (int r = 0; r < 15; r++) {
    auto start = Clock::now();
    rows = quillo::app::ParseContainerLines(output).size();
    parse_ms.push_back(Ms(Clock::now() - start));
  }
  std::vector<double> ps_ms;
  for (int r = 0; r < 15; r++) {
    auto start = Clock::now();
    auto out = quillo::localshell::RunLocal("docker ps -a --format '{{json .}}'", 15s);
    if (out) ps_ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("parse %zu docker ps lines (%.1f MB): median %.1f ms (%.2f us a line)\n", rows,
              static_cast<double>(output.size()) / 1e6, Median(parse_ms), Median(parse_ms) * 1000 / 10000);
  std::printf("docker ps -a on the test engine itself: median %.1f ms (%zu ok)\n", Median(ps_ms), ps_ms.size());
}

// Runs `command` through RunStream into a line throttle; lines in, events out, and how long
// after the stream's end the last line left.
void ThrottleFigures(const char* what, const std::string& command) {
  std::atomic<int> in{0};
  std::mutex mu;
  int out = 0;
  Clock::time_point last_out{};
  std::string last_line;
  auto start = Clock::now();
  quillo::app::LineThrottle throttle([&](const std::string& line) {
    std::lock_guard lock(mu);
    ++out;
    last_out = Clock::now();
    last_line = line;
  });
  auto st = quillo::localshell::RunStream(b::Context::Background(), command, [&](std::string_view line) {
    ++in;
    throttle.Offer(std::string(line));
  });
  auto ended = Clock::now();
  throttle.Close();
  std::lock_guard lock(mu);
  std::printf("%s: %d lines in %.0f ms -> %d events (%.1f a second), last line %s, %.1f ms after the end%s\n", what,
              in.load(), Ms(ended - start), out, out / std::max(0.001, Ms(ended - start) / 1000),
              last_line.empty() ? "-" : "kept", Ms(last_out - ended), st ? "" : " (command failed)");
}

void SshFigures() {
  setenv("XDG_CONFIG_HOME", "/tmp/quillo-bench-docker-config", 1);
  setenv("XDG_DATA_HOME", "/tmp/quillo-bench-docker-data", 1);
  quillo::app::App::Options opts;
  opts.log_sink = [](std::string_view) {};
  quillo::app::App app(quillo::app::ProductServices(), opts);
  auto session = app.ssh().Connect(b::Context::Background(), quillo::bench::KeySpec(), 80, 24, [](auto, auto) {});
  if (!session) {
    std::printf("ssh connect failed: %s\n", session.error().message().c_str());
    return;
  }
  auto* api = app.Service<quillo::app::ContainersAPI>();
  const int runs = 30;
  std::vector<double> ours, theirs;
  std::size_t rows = 0;
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    auto list = api->ListContainers((*session)->id());
    if (list) {
      ours.push_back(Ms(Clock::now() - start));
      rows = list->size();
    }
  }
  const std::string control = "/tmp/quillo-bench-docker-cm-" + std::to_string(getpid());
  auto ssh = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                     "-i", Env("QUILLO_TEST_SSH_KEY"), "-p", Env("QUILLO_TEST_SSH_PORT")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  const std::string target = Env("QUILLO_TEST_SSH_USER") + "@" + Env("QUILLO_TEST_SSH_HOST");
  b::SpawnOptions master;
  master.argv = ssh({"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control, target});
  auto cm = b::Process::Spawn(master);
  for (int i = 0; i < 100 && access(control.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(50ms);
  for (int i = 0; cm && i < runs; i++) {
    b::SpawnOptions one;
    one.argv = ssh({"-o", "ControlMaster=no", "-o", "ControlPath=" + control, target,
                    "docker ps -a --format '{{json .}}'"});
    auto start = Clock::now();
    auto r = b::RunProcess(b::Context::Background(), one);
    if (r && r->exit.code == 0) theirs.push_back(Ms(Clock::now() - start));
  }
  if (cm) (*cm)->Terminate(500ms);
  std::printf("one container listing over SSH (%zu rows), median of %d:\n", rows, runs);
  std::printf("  ListContainers:                         %.1f ms (%zu ok)\n", Median(ours), ours.size());
  std::printf("  ssh host docker ps, control master:     %.1f ms (%zu ok)\n", Median(theirs), theirs.size());
  (void)app.ssh().Disconnect((*session)->id());
  app.Shutdown();
}

}  // namespace

int main() {
  if (Env("QUILLO_TEST_DOCKER_HOST").empty() || Env("QUILLO_TEST_SSH_HOST").empty()) {
    std::fprintf(stderr, "needs the test engine and sshd: run bench/docker/run.sh\n");
    return 1;
  }
  ParseFigures();
  ThrottleFigures("synthetic pull, 5000 progress lines",
                  "i=0; while [ $i -lt 5000 ]; do echo \"layer$((i % 40)): Downloading [=====>   ] $i/5000\"; "
                  "i=$((i+1)); done; echo 'Status: Downloaded newer image'");
  ThrottleFigures("synthetic pull, 5000 lines over ~2 s",
                  "i=0; while [ $i -lt 5000 ]; do echo \"layer$((i % 40)): Downloading $i/5000\"; "
                  "[ $((i % 25)) -eq 0 ] && sleep 0.01; i=$((i+1)); done; echo 'Status: done'");
  std::string pull = Env("QUILLO_TEST_DOCKER_PULL_IMAGE");
  (void)quillo::localshell::RunLocal("docker rmi -f '" + pull + "' >/dev/null 2>&1", 30s);
  ThrottleFigures("real pull from the loopback registry", "docker pull '" + pull + "'");
  SshFigures();
  return 0;
}
