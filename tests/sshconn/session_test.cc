// Sessions against the real test sshd.
#include "sshconn/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "sshconn/agent.h"
#include "sshconn/errors.h"
#include "sshconn/manager.h"
#include "ssh_env.h"
#include "termstream/pieces.h"
#include "testing/env.h"
#include "testing/output_meter.h"
#include "testing/proc_counts.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::SpareSshd;
using testing::ReadFileOrDie;
using testing::TempDir;

// Every test gets its own home (no user known_hosts) and data folder.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempDir("home");
    setenv("HOME", home_.c_str(), 1);
  }
  std::unique_ptr<SessionManager> Manager(SessionOptions options = {}) {
    auto m = std::make_unique<SessionManager>(nullptr, options);
    m->ConfigureHostKeys(TempDir("data") + "/known_hosts", "tofu");
    return m;
  }
  std::string home_;
};

TEST_F(SessionTest, OutputReachesRingAndEventsInPiecesOfAtMost5120Bytes) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Active());
  ASSERT_TRUE(s->Write("stty -echo; head -c 30000 /dev/zero | tr '\\0' x; echo; echo DONE-$((1+1))\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "DONE-2"));
  std::string out = log.Output(s->id());
  EXPECT_NE(out.find(std::string(30000, 'x')), std::string::npos);
  for (const auto& e : log.Events()) {
    if (e.name != "term:" + s->id() + ":output") continue;
    std::string_view raw = termstream::StreamBytes(e.payload);
    EXPECT_LE(raw.size(), 5120u);
    EXPECT_GT(raw.size(), 0u);
  }
  // The ring holds the same bytes (the tail of them). The prompt may still be arriving, so
  // compare once the ring and the events have settled on the same end.
  std::string tail;
  for (int i = 0; i < 100; i++) {
    tail = s->TerminalContext(1000);
    out = log.Output(s->id());
    if (out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(tail.find("DONE-2"), std::string::npos);
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(SessionTest, ResizeIsSeenByTheRemotePty) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  // Sizes set before the first dial are used for the pty request; 0 means 80x24.
  auto pre = m->PrepareSession(env.PasswordSpec(), 0, 0, log.Func());
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)->Size(), std::make_pair(0, 0));
  ASSERT_TRUE((*pre)->Resize(132, 43));
  ASSERT_TRUE(m->Dial((*pre)->id()));
  std::shared_ptr<Session> s = *pre;
  ASSERT_TRUE(s->Write("echo SZ1 $(stty size)\n"));
  EXPECT_TRUE(log.WaitOutput(s->id(), "SZ1 43 132"));

  ASSERT_TRUE(m->Resize(s->id(), 100, 40));
  for (auto [c, r] : std::vector<std::pair<int, int>>{{0, 10}, {10, -1}, {-3, -3}}) {
    EXPECT_TRUE(m->Resize(s->id(), c, r)) << "ignored";
  }
  EXPECT_EQ(s->Size(), std::make_pair(100, 40));
  ASSERT_TRUE(s->Write("echo SZ2 $(stty size)\n"));
  EXPECT_TRUE(log.WaitOutput(s->id(), "SZ2 40 100"));
}

TEST_F(SessionTest, ShellExitGivesCodeThenDisconnected) {
  QUILLO_SSH_ENV(env);
  struct Case {
    std::string command;
    int code;
    std::string message;
  };
  // Events must outlive the manager: the recorders are made first.
  std::vector<std::unique_ptr<EventLog>> logs;
  for (int i = 0; i < 3; ++i) logs.push_back(std::make_unique<EventLog>());
  const std::vector<Case> cases = {{"exit 3", 3, "exit status 3"}, {"exit", 0, ""}, {"kill -KILL $$", -1, "killed by signal KILL"}};
  auto m = Manager();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EventLog& log = *logs[i];
    auto s = OpenShell(*m, env.PasswordSpec(), log);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Write("echo BYE; " + c.command + "\n"));
    const std::string id = s->id();
    ASSERT_TRUE(log.WaitEvent("term:" + id + ":disconnected")) << c.command;
    EXPECT_TRUE(s->Done().WaitFor(5s));
    auto events = log.Events();
    ASSERT_GE(events.size(), 2u);
    // exit, then disconnected, last; all output before them.
    EXPECT_EQ(events[events.size() - 2].name, "term:" + id + ":exit");
    EXPECT_EQ(events.back().name, "term:" + id + ":disconnected");
    EXPECT_TRUE(events.back().payload.is_null());
    const base::Json& exit = events[events.size() - 2].payload;
    EXPECT_EQ(exit["code"].get<int>(), c.code) << c.command;
    EXPECT_EQ(exit["message"].get<std::string>(), c.message) << c.command;
    EXPECT_EQ(base::JsonCompact(exit).substr(0, 8), "{\"code\":");
    EXPECT_FALSE(s->Active());
    base::Status w = s->Write("x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), kSessionClosed));
  }
}

TEST_F(SessionTest, DroppedLinkEndsOnceWithCodeMinusOne) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);
  const std::string id = s->id();
  // The shell's parent is sshd's process for this connection.
  ASSERT_TRUE(s->Write("kill -9 $PPID\n"));
  ASSERT_TRUE(log.WaitEvent("term:" + id + ":disconnected"));
  std::this_thread::sleep_for(300ms);  // a second end would arrive by now
  EXPECT_EQ(log.Count("term:" + id + ":exit"), 1);
  EXPECT_EQ(log.Count("term:" + id + ":disconnected"), 1);
  for (const auto& e : log.Events()) {
    if (e.name == "term:" + id + ":exit") {
      EXPECT_EQ(e.payload["code"].get<int>(), -1);
      EXPECT_FALSE(e.payload["message"].get<std::string>().empty());
    }
  }
  // Still registered, so the page can reconnect it.
  EXPECT_NE(m->Get(id), nullptr);
}

TEST_F(SessionTest, RedialKeepsIdAndRing) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);
  const std::string id = s->id();
  base::Result<std::shared_ptr<Session>> early = m->Reconnect(id);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "session is still active");

  ASSERT_TRUE(s->Write("echo FIRST-$((3*3)); exit\n"));
  ASSERT_TRUE(log.WaitEvent("term:" + id + ":disconnected"));
  base::Result<std::shared_ptr<Session>> again = m->Reconnect(id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again).get(), s.get());
  EXPECT_TRUE(s->Active());
  ASSERT_TRUE(s->Write("echo SECOND-$((4*4))\n"));
  ASSERT_TRUE(log.WaitOutput(id, "SECOND-16"));
  std::string ring = s->TerminalContext(65536);
  EXPECT_NE(ring.find("FIRST-9"), std::string::npos);
  EXPECT_NE(ring.find("SECOND-16"), std::string::npos);

  // The old connection's end does not leak into the new one.
  EXPECT_EQ(log.Count("term:" + id + ":exit"), 1);
  ASSERT_TRUE(s->Write("exit 7\n"));
  ASSERT_TRUE(log.WaitFor([&] { return log.Count("term:" + id + ":disconnected") == 2; }, 10s));
  EXPECT_EQ(log.Count("term:" + id + ":exit"), 2);
}

TEST_F(SessionTest, ConcurrentRedialsEstablishOnce) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write("exit\n"));
  ASSERT_TRUE(log.WaitEvent("term:" + s->id() + ":disconnected"));
  std::atomic<int> ok{0}, active{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = m->Reconnect(s->id());
      if (r) {
        ++ok;
      } else if (r.error().message() == "session is still active") {
        ++active;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(active.load(), 3);
}

TEST_F(SessionTest, ManyWritersAtOnceArriveWhole) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);
  const std::string file = "/tmp/quillo-writers-" + base::NewUuid();
  ASSERT_TRUE(s->Write("stty -echo; cat > " + file + "; echo WROTE-$((2*5))\n"));
  std::this_thread::sleep_for(200ms);  // let cat start reading
  constexpr int kWriters = 8, kLines = 300;
  std::atomic<int> failures{0};
  std::mutex first_mu;
  std::string first_failure;
  auto write = [&](const std::string& data) {
    base::Status st = s->Write(data);
    if (st) return;
    ++failures;
    std::lock_guard lock(first_mu);
    if (first_failure.empty()) first_failure = st.error().message();
  };
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) write("w" + std::to_string(w) + "-" + std::to_string(i) + "\n");
    });
  }
  // One more writer sends 2.5 MB in one call: more than the server's window, so the write
  // must wait for window adjusts while the others keep going.
  ts.emplace_back([&] {
    std::string big;
    for (int i = 0; i < 25000; ++i) big += "big-" + std::to_string(i) + "-" + std::string(90, 'p') + "\n";
    write(big);
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  ASSERT_TRUE(s->Write("\x04"));  // end of input for cat
  ASSERT_TRUE(log.WaitOutput(s->id(), "WROTE-10", 30s)) << log.Output(s->id()).substr(0, 2000);
  ASSERT_TRUE(s->Write("awk -F- '{ if ($2 != n[$1] + 0) bad++; n[$1] = $2 + 1; c++ } END { print \"RESULT\", c, bad + 0 }' " +
                       file + "; rm -f " + file + "\n"));
  const std::string want = "RESULT " + std::to_string(kWriters * kLines + 25000) + " 0";
  EXPECT_TRUE(log.WaitOutput(s->id(), want, 30s)) << log.Output(s->id()).substr(0, 2000);
}

// Large pastes into a line-mode terminal with echo off while a channel of the same
// connection and a second tab flood: every paste arrives whole (its digest on the server)
// and every connection stays. The full stress (bench/ssh/paste_stress.sh) sets
// QUILLO_PASTE_COUNT and loads the machine.
TEST_F(SessionTest, LargePastesBesideAFloodArriveWholeAndKeepTheConnection) {
  QUILLO_SSH_ENV(env);
  const int pastes = std::max(1, std::atoi(quillo::testing::EnvOr("QUILLO_PASTE_COUNT", "3").c_str()));
  constexpr std::size_t kPasteBytes = 8u << 20;
  EventLog log;
  SessionOptions options;
  options.flows = std::make_shared<termstream::FlowTable>();
  quillo::testing::OutputMeter flood_page(options.flows);  // before the manager: it outlives the flood's events
  auto m = Manager(options);
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);

  // One flood on a channel of the paste's own connection, another in a second tab whose page
  // draws everything at once. The channel's state is shared with its handlers, which may run
  // on the pump after the test has returned.
  struct Flood {
    std::atomic<long long> bytes{0};
    std::atomic<bool> ended{false};
  };
  auto flooded = std::make_shared<Flood>();
  auto channel = s->Client()->OpenSession({
      [flooded](std::string_view data, bool) { flooded->bytes += static_cast<long long>(data.size()); },
      {},
      [flooded](const ChannelEnd&) { flooded->ended = true; },
  });
  ASSERT_TRUE(channel) << channel.error().message();
  ASSERT_TRUE((*channel)->RequestExec("cat /dev/zero"));

  auto flood = m->PrepareSession(env.PasswordSpec(), 80, 24, flood_page.Sink());
  ASSERT_TRUE(flood.has_value());
  ASSERT_TRUE(m->Dial((*flood)->id()));
  ASSERT_TRUE((*flood)->Write("stty -echo; while :; do yes | head -c 500M; done\n"));
  std::atomic<bool> drawing{true};
  std::thread page([&] {
    while (drawing) {
      flood_page.AckAll((*flood)->id());
      std::this_thread::sleep_for(5ms);
    }
  });
  struct StopDrawing {
    std::atomic<bool>& drawing;
    std::thread& page;
    ~StopDrawing() {
      drawing = false;
      page.join();
    }
  } stop_drawing{drawing, page};

  // Each paste is read by a head of its own, so the server digests exactly its bytes.
  ASSERT_TRUE(s->Write("stty -echo; echo GO-$((6*7)); for i in $(seq " + std::to_string(pastes) +
                       "); do head -c " + std::to_string(kPasteBytes) +
                       " | sha256sum | sed 's/^/SUM-/'; done; stty echo\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "GO-42"));
  std::mt19937 gen(42);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 \n";
  std::string want_sums;
  for (int i = 0; i < pastes; ++i) {
    std::string paste(kPasteBytes, ' ');
    for (char& c : paste) c = alphabet[gen() % alphabet.size()];
    paste.back() = '\n';  // a line-mode terminal hands on complete lines only
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ASSERT_EQ(EVP_Digest(paste.data(), paste.size(), md, &md_len, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned j = 0; j < md_len; ++j) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[md[j] >> 4];
      hex += kDigits[md[j] & 15];
    }
    base::Status st = s->Write(paste);
    ASSERT_TRUE(st) << "paste " << i << ": " << st.error().message();
    ASSERT_TRUE(log.WaitOutput(s->id(), "SUM-" + hex, 60s)) << "paste " << i << " did not arrive whole";
  }
  EXPECT_GT(flooded->bytes.load(), 0);
  EXPECT_FALSE(flooded->ended.load()) << "the flood's channel ended";
  EXPECT_GT(flood_page.total(), 0u);
  EXPECT_FALSE(flood_page.exited()) << "the second tab's connection ended";
  EXPECT_EQ(log.Count("term:" + s->id() + ":exit"), 0) << "the connection ended";
  (*channel)->Close();
}

// One paste of 32 MB into a line-mode terminal with echo off, the road where OpenSSH
// answers each write to the terminal with an ignore message as long as the write: the
// server must never hold so much of the paste that one of them passes libssh's packet
// limit, and the connection stays.
TEST_F(SessionTest, HugePasteIntoAnEchoOffTerminalKeepsTheConnection) {
  QUILLO_SSH_ENV(env);
  constexpr std::size_t kBytes = 32u << 20;
  EventLog log;
  auto m = Manager();
  auto s = OpenShell(*m, env.PasswordSpec(), log);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write("stty -echo; echo GO-$((6*7)); head -c " + std::to_string(kBytes) +
                       " | wc -c | sed 's/^/COUNT-/'; stty echo\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "GO-42"));
  std::string paste(kBytes, 'x');
  for (std::size_t i = 79; i < paste.size(); i += 80) paste[i] = '\n';
  paste.back() = '\n';  // a line-mode terminal hands on complete lines only
  base::Status st = s->Write(paste);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(log.WaitOutput(s->id(), "COUNT-" + std::to_string(kBytes), 60s)) << "the paste did not arrive whole";
  EXPECT_EQ(log.Count("term:" + s->id() + ":exit"), 0) << "the connection ended";
}

TEST_F(SessionTest, KeepAliveRequestsKeepFlowing) {
  QUILLO_SSH_ENV(env);
  SessionOptions opts;
  opts.conn.keepalive_interval = 150ms;
  EventLog log;
  auto m = Manager(opts);
  // The shared sshd's log also holds other tests' keep-alives, some sent every few ms.
  SpareSshd sshd(env);
  Spec spec = env.PasswordSpec();
  spec.port = sshd.Start("main");
  ASSERT_GT(spec.port, 0);
  auto count = [&] {
    std::ifstream in(sshd.LogPath());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("keepalive@openssh.com") != std::string::npos ? 1 : 0;
    return n;
  };
  auto s = OpenShell(*m, spec, log);
  ASSERT_NE(s, nullptr);
  int before = count();
  std::this_thread::sleep_for(1500ms);
  // The server answers with a failure; the session must stay up and usable.
  int sent = count() - before;
  EXPECT_GE(sent, 4);
  // One a tick; two when a loaded machine lets the previous reply come back within the
  // same call (see Conn::KeepAliveLocked).
  EXPECT_LE(sent, 22);
  ASSERT_TRUE(s->Write("echo ALIVE-$((5+5))\n"));
  EXPECT_TRUE(log.WaitOutput(s->id(), "ALIVE-10"));
  EXPECT_EQ(log.Count("term:" + s->id() + ":exit"), 0);
}

// Stops (SIGSTOP) every process an sshd started for its connections, so the server keeps
// the TCP connection open and answers nothing; lets them go on again when it ends.
class FrozenServer {
 public:
  explicit FrozenServer(pid_t listener) {
    std::vector<pid_t> todo = quillo::testing::LiveChildren(listener);
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      if (kill(p, SIGSTOP) == 0) frozen_.push_back(p);
      for (pid_t c : quillo::testing::LiveChildren(p)) todo.push_back(c);
    }
  }
  ~FrozenServer() {
    for (pid_t p : frozen_) kill(p, SIGCONT);
  }
  std::size_t size() const { return frozen_.size(); }

 private:
  std::vector<pid_t> frozen_;
};

TEST_F(SessionTest, SilentServerIsDeclaredLostAndItsCallsEnd) {
  QUILLO_SSH_ENV(env);
  SpareSshd spare(env);
  const int port = spare.Start("main");
  ASSERT_GT(port, 0);
  Spec spec = env.PasswordSpec();
  spec.port = port;
  struct Case {
    const char* name;
    std::chrono::milliseconds keepalive, answer_wait;
  };
  // Calls that wait on the server give up on their own; and the keep-alive declares the
  // connection lost after a few unanswered intervals.
  const std::vector<Case> cases = {{"calls time out", 60s, 1500ms}, {"keep-alive overdue", 3s, 20s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    SessionOptions options;
    options.conn.keepalive_interval = c.keepalive;
    options.conn.answer_wait = c.answer_wait;
    auto m = Manager(options);
    auto s = OpenShell(*m, spec, log);
    ASSERT_NE(s, nullptr);
    auto alive = s->Run("true", 10s);
    ASSERT_TRUE(alive) << "a live server answers: " << alive.error().message();
    const auto before = quillo::testing::CountsOf();
    FrozenServer frozen(spare.Pid());
    ASSERT_GT(frozen.size(), 0u);
    const std::string id = s->id();
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; i++) {
      callers.emplace_back([&] { failed += s->Run("true", 2s) ? 0 : 1; });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed, 4);
    if (c.keepalive < 60s) {
      ASSERT_TRUE(log.WaitEvent("term:" + id + ":disconnected", 40s));
      auto events = log.Events();
      bool exit_seen = false;
      for (const auto& e : events) {
        if (e.name != "term:" + id + ":exit") continue;
        exit_seen = true;
        EXPECT_EQ(e.payload["code"].get<int>(), -1);
        EXPECT_NE(e.payload["message"].get<std::string>().find("stopped answering"), std::string::npos)
            << e.payload.dump();
      }
      EXPECT_TRUE(exit_seen);
      EXPECT_FALSE(s->Write("echo late\n")) << "input to a lost connection must fail";
      EXPECT_FALSE(s->Active());
    }
    quillo::testing::ProcCounts last;
    EXPECT_TRUE(quillo::testing::WaitCountsBack(before, getpid(), &last)) << last << " after, " << before << " before";
  }
}

TEST_F(SessionTest, AgentForwardingServesTheRemoteSide) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  setenv("SSH_AUTH_SOCK", env.agent_sock.c_str(), 1);
  Spec spec = env.PasswordSpec();
  spec.forward_agent = true;
  auto s = OpenShell(*m, spec, log);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write("ssh-add -l; echo LISTED-$((1+2))\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "LISTED-3"));
  EXPECT_NE(log.Output(s->id()).find(" agent (ED25519)"), std::string::npos) << log.Output(s->id());
}

// Each use of the forwarded agent ends its relay: the remote client's end of file reaches
// the agent, which hangs up, which ends the relay's thread and its channel.
TEST_F(SessionTest, AgentUsesLeaveNoThreadsOrAgentConnections) {
  QUILLO_SSH_ENV(env);
  EventLog log;
  auto m = Manager();
  setenv("SSH_AUTH_SOCK", env.agent_sock.c_str(), 1);
  Spec spec = env.PasswordSpec();
  spec.forward_agent = true;
  auto s = OpenShell(*m, spec, log);
  ASSERT_NE(s, nullptr);
  const pid_t agent = std::atoi(ReadFileOrDie(env.sshd_dir + "/agent.pid").c_str());
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(s->Write("ssh-add -l >/dev/null; echo WARM-$((2+2))\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "WARM-4"));
  const auto ours = quillo::testing::CountsOf();
  const auto agents = quillo::testing::CountsOf(agent);
  ASSERT_TRUE(s->Write("n=0; for i in $(seq 1000); do ssh-add -l >/dev/null && n=$((n+1)); done; echo USED-$n-TIMES\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "USED-1000-TIMES", 120s)) << log.Output(s->id()).substr(0, 2000);
  quillo::testing::ProcCounts last;
  EXPECT_TRUE(quillo::testing::WaitCountsBack(ours, getpid(), &last)) << last << " after, " << ours << " before";
  EXPECT_TRUE(quillo::testing::WaitCountsBack(agents, agent, &last)) << "agent: " << last << " after, " << agents;
  EXPECT_TRUE(WaitForAgentRelays(10s));
  // The forwarding still serves after all that.
  ASSERT_TRUE(s->Write("ssh-add -l; echo AGAIN-$((3+3))\n"));
  ASSERT_TRUE(log.WaitOutput(s->id(), "AGAIN-6"));
  EXPECT_NE(log.Output(s->id()).rfind(" agent (ED25519)"), std::string::npos);
}

TEST_F(SessionTest, AgentForwardingWithoutAgentOnlyWarns) {
  QUILLO_SSH_ENV(env);
  unsetenv("SSH_AUTH_SOCK");
  std::mutex mu;
  std::vector<std::string> lines;
  auto logger = std::make_shared<base::Logger>(base::LogLevel::kInfo, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  EventLog log;
  SessionManager m(logger);
  m.ConfigureHostKeys(TempDir("data") + "/known_hosts", "tofu");
  Spec spec = env.PasswordSpec();
  spec.forward_agent = true;
  auto s = OpenShell(m, spec, log);
  ASSERT_NE(s, nullptr);
  std::lock_guard lock(mu);
  bool warned = false;
  for (const auto& l : lines) {
    warned = warned || (l.find("agent forwarding unavailable") != std::string::npos &&
                        l.find("SSH_AUTH_SOCK is not set; no agent to forward") != std::string::npos);
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quillo::sshconn
