// Terminal throughput and keystroke echo latency through a session, beside OpenSSH's own
// client doing the same against the same sshd with the same cipher. The throughput runs
// QUILLO_BENCH_ROUNDS times (default 3), each client going first every other round, each
// pair printed with the processor time both clients took (ours: this process; OpenSSH's:
// ssh and the shell and sshpass that start it, less a connection that runs `true`).
//
// Needs the test sshd (scripts/servers/sshd.sh start DIR; source DIR/env). Run through
// bench/ssh/run.sh, which does that.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/process.h"
#include "bench_env.h"
#include "sshconn/manager.h"
#include "termstream/flow.h"
#include "termstream/pieces.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace b = quillo::base;
namespace s = quillo::sshconn;

using quillo::bench::CpuSeconds;
using quillo::bench::Env;
using quillo::bench::EnvOr;

// Counts the bytes of the output events; keeps their text only while asked to.
// Acknowledges each piece at once, as a page that draws instantly would: the fast path.
// Wakes the waiting thread only when what it waits for has come, as a host wakes once a
// read: a wake for each piece would cost the connection's thread more than the piece.
class Sink {
 public:
  // The table the sessions list their flows in, as the application's.
  const std::shared_ptr<quillo::termstream::FlowTable> flows = std::make_shared<quillo::termstream::FlowTable>();

  s::EmitFunc Func() {
    return [this](std::string_view name, const b::Json& payload) {
      if (name.size() < 7 || name.substr(name.size() - 7) != ":output") return;
      std::string_view bytes = quillo::termstream::StreamBytes(payload);
      const std::size_t raw = bytes.size();
      bool wake;
      {
        std::lock_guard lock(mu_);
        bytes_ += raw;
        if (keep_) text_ += bytes;
        wake = keep_ || bytes_ >= want_;
      }
      // "term:<id>:output"
      flows->Ack(name.substr(5, name.size() - 12), raw);
      if (wake) cv_.notify_all();
    };
  }
  std::size_t Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  bool WaitBytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    want_ = n;
    bool got = cv_.wait_for(lock, timeout, [&] { return bytes_ >= n; });
    want_ = SIZE_MAX;
    return got;
  }
  void Keep(bool on) {
    std::lock_guard lock(mu_);
    keep_ = on;
    text_.clear();
  }
  // Waits for `needle` in the kept text; returns the text after it up to the line end.
  std::string WaitText(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::string rest;
    cv_.wait_for(lock, timeout, [&] {
      // The command's own echo holds the needle too; take the last match, whole line.
      std::size_t at = text_.rfind(needle);
      if (at == std::string::npos) return false;
      std::size_t end = text_.find_first_of("\r\n", at);
      if (end == std::string::npos) return false;
      rest = text_.substr(at + needle.size(), end - at - needle.size());
      return !rest.empty() && rest.find('$') == std::string::npos;
    });
    return rest;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t want_ = SIZE_MAX;  // what WaitBytes waits for
  bool keep_ = true;
  std::string text_;
};


double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Percentiles {
  double median_ms, p99_ms;
};
Percentiles Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

std::vector<std::string> OpensshArgv(const std::string& cipher, const std::string& command) {
  return {"sshpass", "-p", Env("QUILLO_TEST_SSH_PASSWORD"), "ssh", "-tt", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "-c", cipher, "-p",
          Env("QUILLO_TEST_SSH_PORT"), Env("QUILLO_TEST_SSH_USER") + "@" + Env("QUILLO_TEST_SSH_HOST"), command};
}

struct Run {
  double wall, cpu;
};

// Wall and processor time of an OpenSSH run whose output goes to /dev/null.
Run TimeOpenssh(const std::string& cipher, const std::string& command) {
  std::string line;
  for (const auto& a : OpensshArgv(cipher, command)) line += "'" + a + "' ";
  b::SpawnOptions so;
  so.argv = {"bash", "-c", line + "> /dev/null 2>&1"};
  double cpu = CpuSeconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  auto r = b::RunProcess(b::Context::Background(), so);
  double t = Seconds(Clock::now() - start);
  if (!r || r->exit.code != 0) std::fprintf(stderr, "openssh run failed\n");
  return {t, CpuSeconds(RUSAGE_CHILDREN) - cpu};
}

// Echo latency through OpenSSH's client: one byte in, its echo out.
std::vector<double> OpensshEcho(const std::string& cipher, int n) {
  b::SpawnOptions so;
  so.argv = OpensshArgv(cipher, "stty -icanon; cat > /dev/null");
  so.stdin_pipe = true;
  so.merge_stderr = true;
  auto p = b::Process::Spawn(so);
  std::vector<double> out;
  if (!p) return out;
  int in = (*p)->stdin_fd(), fd = (*p)->stdout_fd();
  char buf[4096];
  auto drain = [&](std::chrono::milliseconds quiet) {
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(quiet.count())) <= 0) return;
      if (read(fd, buf, sizeof buf) <= 0) return;
    }
  };
  drain(1500ms);  // login and stty settle
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (write(in, "x", 1) != 1) break;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0 || read(fd, buf, 1) != 1) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  (*p)->Terminate(500ms);
  return out;
}

}  // namespace

int main() {
  if (Env("QUILLO_TEST_SSH_HOST").empty()) {
    std::fprintf(stderr, "start the test sshd first (bench/ssh/run.sh does)\n");
    return 2;
  }
  const std::string file = Env("QUILLO_BENCH_FILE").empty() ? "/tmp/quillo-bench-200MB.txt" : Env("QUILLO_BENCH_FILE");
  const int keystrokes = 1000;
  std::string home = "/tmp/quillo-bench-home-" + std::to_string(getpid());
  setenv("HOME", home.c_str(), 1);

  Sink sink;
  s::SessionOptions options;
  options.flows = sink.flows;
  s::SessionManager m(nullptr, options);
  m.ConfigureHostKeys(home + "/known_hosts", "tofu");
  s::Spec spec;
  spec.host = Env("QUILLO_TEST_SSH_HOST");
  spec.port = std::atoi(Env("QUILLO_TEST_SSH_PORT").c_str());
  spec.user = Env("QUILLO_TEST_SSH_USER");
  spec.auth_mode = "password";
  spec.password = Env("QUILLO_TEST_SSH_PASSWORD");

  auto session = m.PrepareSession(spec, 200, 50, sink.Func());
  if (!session || !m.Dial((*session)->id())) {
    std::fprintf(stderr, "dial failed\n");
    return 1;
  }
  auto& sess = **session;
  // The cipher our connection agreed on, read from the server's log.
  const std::string cipher = quillo::bench::LoggedCipher("server->client");

  // The prepared text on the test host: base64 lines, made once.
  (void)sess.Write("test -s " + file + " || { head -c 148000000 /dev/urandom | base64 -w 76 > " + file + ".tmp && mv " +
                   file + ".tmp " + file + "; }; echo SIZE=$(stat -c %s " + file + ")\n");
  std::size_t size = std::strtoull(sink.WaitText("SIZE=", 120s).c_str(), nullptr, 10);
  if (size == 0) {
    std::fprintf(stderr, "could not prepare %s\n", file.c_str());
    return 1;
  }

  // Throughput: the shell cats the file with output processing off.
  sink.Keep(false);
  auto ours = [&] {
    std::size_t before = sink.Bytes();
    double cpu = CpuSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    (void)sess.Write("stty -opost; cat " + file + "; stty opost\n");
    if (!sink.WaitBytes(before + size, 300s)) std::fprintf(stderr, "throughput run did not finish\n");
    Run r{Seconds(Clock::now() - start), CpuSeconds(RUSAGE_SELF) - cpu};
    std::this_thread::sleep_for(500ms);  // the prompt after it
    return r;
  };
  // OpenSSH's figures have its connection set-up (a run of `true`) taken off.
  auto theirs = [&] {
    Run setup = TimeOpenssh(cipher, "true");
    Run all = TimeOpenssh(cipher, "stty -opost; cat " + file);
    return Run{all.wall - setup.wall, all.cpu - setup.cpu};
  };
  const double mb = static_cast<double>(size) / 1e6;
  const int rounds = std::max(1, std::atoi(EnvOr("QUILLO_BENCH_ROUNDS", "3").c_str()));
  std::vector<double> ratios;
  std::printf("cipher: %s (both clients)\n", cipher.c_str());
  std::printf("throughput, %.1f MB, pty with -opost, %d rounds:\n", mb, rounds);
  for (int i = 0; i < rounds; ++i) {
    Run q, o;
    if (i % 2 == 0) {
      q = ours();
      o = theirs();
    } else {
      o = theirs();
      q = ours();
    }
    ratios.push_back(o.wall / q.wall);
    std::printf("  round %d: quillo %.1f MB/s (cpu %.2f s), openssh ssh -tt %.1f MB/s (cpu %.2f s), ratio %.2f\n", i + 1,
                mb / q.wall, q.cpu, mb / o.wall, o.cpu, ratios.back());
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("  ratio quillo/openssh: median %.2f, lowest %.2f\n", ratios[ratios.size() / 2], ratios.front());

  // Echo latency: the pty echoes each byte; cat swallows it.
  (void)sess.Write("stty -icanon; cat > /dev/null\n");
  std::this_thread::sleep_for(1000ms);
  std::vector<double> ours_ms;
  for (int i = 0; i < keystrokes; ++i) {
    std::size_t have = sink.Bytes();
    auto t0 = Clock::now();
    if (!m.WriteInput(sess.id(), "x")) break;
    if (!sink.WaitBytes(have + 1, 5s)) break;
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<double> theirs_ms = OpensshEcho(cipher, keystrokes);
  m.DisconnectAll();

  if (ours_ms.size() == static_cast<std::size_t>(keystrokes) && theirs_ms.size() == static_cast<std::size_t>(keystrokes)) {
    Percentiles o = Summarise(ours_ms), t = Summarise(theirs_ms);
    std::printf("keystroke echo latency over %d keystrokes:\n", keystrokes);
    std::printf("  quillo session:  median %.3f ms  p99 %.3f ms\n", o.median_ms, o.p99_ms);
    std::printf("  openssh ssh -tt: median %.3f ms  p99 %.3f ms\n", t.median_ms, t.p99_ms);
  } else {
    std::printf("latency run incomplete: %zu / %zu keystrokes\n", ours_ms.size(), theirs_ms.size());
  }
  return 0;
}
