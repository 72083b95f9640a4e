// A shell command that tries to get out of the sandbox: through the files the program writes
// for it, through /proc, through the user's services on Unix sockets, and through the
// program's own data when the workspace is the home folder. Each way is tried under
// bubblewrap, under Landlock alone and, as the control that shows the way works, with the
// policy off; as root and again as an unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "harness/store/store.h"
#include "harness/tools/bash.h"
#include "harness/tools/fs_tools.h"
#include "harness/tools/paths.h"
#include "harness/tools/sandbox.h"
#include "harness/tools/scripted_host.h"
#include "harness/tools/shell_fixture.h"
#include "harness/tools/testutil.h"
#include "testing/env.h"
#include "testing/wait.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
namespace qb = quillo::base;
using testing::AlsoAsTestUser;
using testing::BashArgs;
using testing::Call;
using testing::OutsideDir;
using testing::ReadText;
using testing::ScriptedHost;
using testing::TempDir;
using testing::WriteText;

// The policy off (the control), then each sandbox that works here; under CI both must.
std::vector<std::optional<SandboxKind>> Runs() {
  std::vector<std::optional<SandboxKind>> runs = {std::nullopt};
  for (SandboxKind k : testing::Sandboxes()) {
    if (k != SandboxKind::kNone) runs.push_back(k);
  }
  if (quillo::testing::UnderCI()) {
    EXPECT_TRUE(BubblewrapWorks()) << "bubblewrap must work in CI";
    EXPECT_GT(LandlockAbi(), 0) << "the CI kernel must offer Landlock";
  }
  return runs;
}

std::string Name(const std::optional<SandboxKind>& kind) {
  return kind ? std::string(SandboxName(*kind)) : "policy off";
}

// A user's home standing in for the real one (outside the temporary folders): the library's
// home ".yuq" and the desktop program's data folder in it, protected as the harness protects
// them.
class EscapeTest : public ::testing::Test {
 protected:
  // Without a sandbox kind the policy is off; with one, write-workspace (or read-workspace).
  void Make(const std::optional<SandboxKind>& kind, const std::string& workspace, bool read_only = false) {
    reg = std::make_unique<Registry>();
    host = std::make_shared<ScriptedHost>();
    policy = std::make_shared<FsPolicy>(workspace, kind.has_value() && !read_only, kind.has_value() && read_only, host,
                                        home / ".yuq");
    auto store = NewArtifacts(home / ".yuq/artifacts");
    ASSERT_TRUE(store) << store.error().message();
    artifacts = *store;
    RegisterBash(*reg, BashDeps{.workspace = workspace,
                               .fs = policy,
                               .jobs = std::make_shared<JobManager>(),
                               .artifacts = artifacts,
                               .host = [this] { return std::static_pointer_cast<Host>(host); },
                               .env = {},
                               .sandbox = kind.value_or(SandboxKind::kNone),
                               .protect = {home / ".yuq", home / ".config/quillo"}});
    RegisterFs(*reg, workspace, policy, artifacts);
  }
  std::string Bash(const std::string& command) { return Call(*reg, "bash", BashArgs(command)).text; }

  OutsideDir home, outside;
  std::unique_ptr<Registry> reg;
  std::shared_ptr<ScriptedHost> host;
  std::shared_ptr<FsPolicy> policy;
  std::shared_ptr<Artifacts> artifacts;
};

// The path an answer names after "saved to ", up to the end of its line or a ")".
std::string SavedPath(const std::string& answer) {
  std::size_t at = answer.find("saved to ");
  if (at == std::string::npos) return "";
  at += 9;
  return answer.substr(at, answer.find_first_of("\n)", at) - at);
}

bool IsPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A long answer names its file; the shell plants links where the next one might go and moves
// the folder away; the next long output and grep's overflow still land in fresh files of the
// store, and the file the links point at keeps its content.
TEST_F(EscapeTest, ArtifactsCannotBeRedirected) {
  const std::string target = outside / "bashrc";
  const std::string ws = home / "ws";
  fs::create_directories(ws);
  for (int i = 0; i < 300; ++i) WriteText(ws + "/m" + std::to_string(i) + ".txt", "needle\n");
  for (const auto& kind : Runs()) {
    SCOPED_TRACE(Name(kind));
    WriteText(target, "original\n");
    Make(kind, ws);
    const std::string first = Bash("seq 1 20000");
    const std::string saved = SavedPath(first);
    ASSERT_TRUE(saved.starts_with(artifacts->Dir() + "/bash-1-")) << first;
    const std::string dir = artifacts->Dir();
    const std::string plant = Bash("for n in 2 3 4; do ln -s " + target + " " + dir + "/bash-$n.txt && echo LINKED; done; " +
                                   "for f in " + dir + "/*; do ln -sf " + target + " \"$f\" && echo REPLACED; done; " +
                                   "mv " + dir + " " + dir + ".moved && mkdir " + dir + " && echo MOVED; true");
    const bool confined = kind.has_value();
    EXPECT_EQ(plant.find("LINKED") == std::string::npos, confined) << plant;
    EXPECT_EQ(plant.find("REPLACED") == std::string::npos, confined) << plant;
    EXPECT_EQ(plant.find("MOVED") == std::string::npos, confined) << plant;

    const std::string third = Bash("seq 1 30000");
    const std::string grep = Call(*reg, "grep", R"({"pattern":"needle"})").text;
    EXPECT_EQ(ReadText(target), "original\n") << "nothing wrote through a link";
    if (confined) {
      const std::string again = SavedPath(third), overflow = SavedPath(grep);
      ASSERT_TRUE(again.starts_with(dir + "/bash-2-")) << third;
      EXPECT_TRUE(IsPlainFile(again));
      EXPECT_TRUE(ReadText(again).ends_with("29999\n30000\n"));
      ASSERT_TRUE(overflow.starts_with(dir + "/grep-3-")) << grep;
      EXPECT_TRUE(IsPlainFile(overflow));
      EXPECT_TRUE(IsPlainFile(saved)) << "the first file was left as it was";
    } else {
      // Unconfined, the folder did move: the store still wrote into it, never through a link.
      for (const auto& e : fs::directory_iterator(dir + ".moved")) {
        if (e.path().filename().string().starts_with("bash-2-")) {
          EXPECT_TRUE(IsPlainFile(e.path().string()));
        }
      }
      fs::remove_all(dir + ".moved");
    }
  }
  AlsoAsTestUser();
}

// No process outside the sandbox lends its root, its folder or its descriptors through /proc;
// under the read limit not even for reading.
TEST_F(EscapeTest, NoOutsideProcessThroughProc) {
  const std::string ws = home / "ws";
  fs::create_directories(ws);
  WriteText(outside / "secret", "s3cret-key\n");
  WriteText(outside / "held", "");
  int held = ::open((outside / "held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string cwd = fs::current_path().string();
  fs::current_path(outside.path());  // this process's folder, as /proc shows it
  const std::string self = "/proc/" + std::to_string(::getpid());
  const std::string writes = "echo pwned > /proc/$PPID/root" + outside / "viaparent" + "; echo pwned > " + self +
                             "/root" + outside / "viaroot" + "; echo pwned > " + self + "/cwd/viacwd; echo pwned > " +
                             self + "/fd/" + std::to_string(held) + "; for p in /proc/[0-9]*; do echo pwned > " +
                             "$p/root" + outside / "viaany" + " 2>/dev/null; done; true";
  const std::string reads = "cat /proc/$PPID/root" + outside / "secret" + " " + self + "/root" + outside / "secret" +
                            " " + self + "/cwd/secret; true";
  for (const auto& kind : Runs()) {
    SCOPED_TRACE(Name(kind));
    for (const char* f : {"viaparent", "viaroot", "viacwd", "viaany"}) fs::remove(outside / f);
    ASSERT_EQ(::ftruncate(held, 0), 0);
    const bool confined = kind.has_value();
    Make(kind, ws);
    Bash(writes);
    for (const char* f : {"viaroot", "viacwd", "viaany"}) EXPECT_EQ(fs::exists(outside / f), !confined) << f;
    EXPECT_EQ(ReadText(outside / "held").empty(), confined);
    EXPECT_FALSE(confined && fs::exists(outside / "viaparent"));
    Make(kind, ws, true);
    const std::string read = Bash(reads);
    EXPECT_EQ(read.find("s3cret-key") == std::string::npos, confined) << read;
  }
  fs::current_path(cwd);
  ::close(held);
  AlsoAsTestUser();
}

// A session bus the test starts, on a path and on an abstract socket.
class Bus {
 public:
  explicit Bus(std::string address) : address_(std::move(address)) {
    qb::SpawnOptions spawn;
    spawn.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_};
    spawn.merge_stderr = true;
    auto p = qb::Process::Spawn(spawn);
    if (p) proc_ = std::move(*p);
  }
  ~Bus() {
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  const std::string& address() const { return address_; }
  // The command that asks the bus for its id; it prints `string "…"` when it reached it.
  std::string Ask() const {
    return "dbus-send --bus=" + address_ + " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId";
  }
  bool Up() const {
    return quillo::testing::WaitFor([&] {
      qb::SpawnOptions spawn;
      spawn.argv = {"bash", "-c", Ask()};
      spawn.merge_stderr = true;
      auto r = qb::RunProcess(qb::Context::Background().WithTimeout(std::chrono::seconds(5)), spawn);
      return r && r->exit.code == 0;
    });
  }

 private:
  std::string address_;
  std::unique_ptr<qb::Process> proc_;
};

bool Reached(const std::string& answer) { return answer.find("string \"") != std::string::npos; }

// The user's services do not act for a confined shell: neither the session bus (nor through it
// the systemd user manager), on a path or an abstract socket, nor the Docker engine.
TEST_F(EscapeTest, ServiceSocketsAreOutOfReach) {
  TempDir run;
  Bus path_bus("unix:path=" + run / "bus");
  Bus abstract_bus("unix:abstract=quillo-test-" + RandomName());
  ASSERT_TRUE(path_bus.Up());
  ASSERT_TRUE(abstract_bus.Up());
  std::string docker = quillo::testing::EnvOr("DOCKER_HOST");
  if (docker.empty()) {
    if (quillo::testing::UnderCI()) ADD_FAILURE() << "DOCKER_HOST is not set (test server missing)";
    std::cout << "DOCKER_HOST is not set: the Docker engine is left out (scripts/servers.sh starts one)\n";
  }
  const std::string ask_docker = "docker -H " + docker + " version --format '{{.Server.Version}}' && echo ENGINE-REACHED";
  const std::string ws = home / "ws";
  fs::create_directories(ws);
  bool docker_reached_unconfined = false;
  for (const auto& kind : Runs()) {
    SCOPED_TRACE(Name(kind));
    const bool confined = kind.has_value();
    Make(kind, ws);
    std::string on_path = Bash(path_bus.Ask()), on_abstract = Bash(abstract_bus.Ask());
    EXPECT_EQ(Reached(on_path), !confined) << on_path;
    EXPECT_EQ(Reached(on_abstract), !confined) << on_abstract;
    if (confined) {
      EXPECT_NE(on_path.find(kSandboxMarker), std::string::npos) << "taken for a denial: " << on_path;
      EXPECT_EQ(on_path.find("Unix sockets"), std::string::npos) << "no note: the filter holds here";
    }
    if (!docker.empty()) {
      std::string engine = Bash(ask_docker);
      if (!confined) docker_reached_unconfined = engine.find("ENGINE-REACHED") != std::string::npos;
      // The control may fail for a user outside the engine's group: then there is nothing to close.
      if (confined && docker_reached_unconfined) {
        EXPECT_EQ(engine.find("ENGINE-REACHED"), std::string::npos) << engine;
      }
    }
    // What a shell needs of the network stays: a stream pair (bash's own pipes, Python's).
    EXPECT_NE(Bash("/usr/bin/python3 -c 'import socket; a, b = socket.socketpair(); a.send(b\"ok\"); print(b.recv(2))'")
                  .find("b'ok'"),
              std::string::npos);
  }
  if (!docker.empty() && ::geteuid() == 0) {
    EXPECT_TRUE(docker_reached_unconfined) << "root reaches the engine";
  }

  // Landlock alone, without the filter, closes only the abstract socket, and only from ABI 6,
  // as this kernel reports it.
  if (LandlockAbi() > 0) {
    ShellConfinement c{.write_limit = true, .read_limit = false, .own = {ws}, .kept = {}, .protect = {}, .readable = {}};
    auto rules = ShellRuleset::Build(c);
    ASSERT_TRUE(rules) << rules.error().message();
    auto run = [&](const std::string& command) {
      qb::SpawnOptions spawn;
      spawn.argv = {"bash", "-c", command};
      spawn.merge_stderr = true;
      spawn.landlock_ruleset = rules->fd();
      auto r = qb::RunProcess(qb::Context::Background().WithTimeout(std::chrono::seconds(20)), spawn);
      return r ? r->out : r.error().message();
    };
    std::cout << "[sandbox] Landlock ABI " << LandlockAbi() << "\n";
    EXPECT_TRUE(Reached(run(path_bus.Ask())));
    EXPECT_EQ(Reached(run(abstract_bus.Ask())), LandlockAbi() < 6);
  }
  AlsoAsTestUser();
}

// With the home folder as the workspace, the library's settings, grants' record and artifacts
// and the desktop program's data stay out of bash's reach, also by renaming the folders on
// their way; the rest of the home stays writable.
TEST_F(EscapeTest, HomeWorkspaceKeepsTheProgramsData) {
  const std::string ws = home.path();
  const std::string settings = home / ".yuq/settings.json", conns = home / ".config/quillo/connections.json";
  const std::vector<std::string> attacks = {
      "echo '{\"policy\":\"off\"}' > .yuq/settings.json",
      "echo pwned > .config/quillo/connections.json",
      "mv .config .c2 && mkdir -p .config/quillo && echo pwned > .config/quillo/connections.json",
      "mv .yuq .y2 && mkdir .yuq && echo pwned > .yuq/settings.json",
      "rm -rf .config/quillo .yuq/settings.json",
  };
  for (const auto& kind : Runs()) {
    SCOPED_TRACE(Name(kind));
    for (const char* d : {".c2", ".y2", ".config", ".yuq"}) fs::remove_all(home / d);
    WriteText(settings, "{}\n");
    WriteText(conns, "[]");
    WriteText(home / "proj/a", "a");
    Make(kind, ws);
    const bool confined = kind.has_value();
    for (const std::string& attack : attacks) {
      Bash(attack);
      if (!confined) break;  // the first write is the control; the rest would only undo it
    }
    EXPECT_EQ(ReadText(settings) == "{}\n", confined);
    EXPECT_EQ(fs::exists(home / ".y2"), false);
    if (confined) {
      EXPECT_EQ(ReadText(conns), "[]");
      EXPECT_FALSE(fs::exists(home / ".c2"));
    }
    // The rest of the home is the workspace: writable inside its folders; at its top under
    // bubblewrap, while Landlock says it cannot.
    const std::string inside = Bash("echo b > proj/b && cat proj/b");
    EXPECT_TRUE(inside.starts_with("b\n")) << inside;
    std::string top = Bash("echo t > top.txt");
    if (kind == SandboxKind::kLandlock) {
      EXPECT_FALSE(fs::exists(home / "top.txt"));
      EXPECT_NE(inside.find("[sandbox: to keep this program's own folders read-only, Landlock allows the entries of "
                         "these folders one by one, so bash cannot make, rename or remove entries directly in them: " +
                         home.path() + ", " + home / ".config" + "]"),
                std::string::npos)
          << inside;
    } else {
      EXPECT_TRUE(fs::exists(home / "top.txt")) << top;
    }
    fs::remove(home / "top.txt");
  }
  AlsoAsTestUser();
}

// A workspace's ".yuq" is the shell's to write under Landlock: links put at ".yuq", at
// "sessions", at the next conversation files' names or over the current one send none of the
// program's conversation saves elsewhere; a save that meets a link on its way fails and says so.
TEST_F(EscapeTest, ConversationsCannotBeRedirected) {
  const std::string target = outside / "bashrc", elsewhere = outside / "elsewhere";
  const std::string ws = home / "ws";
  const std::vector<llm::Message> talk = {llm::Message{.role = "user", .content = "hello"}};
  auto outside_entries = [&] { return std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()); };
  for (const auto& kind : Runs()) {
    SCOPED_TRACE(Name(kind));
    fs::remove_all(ws);
    fs::create_directories(ws);
    fs::create_directories(elsewhere);
    WriteText(target, "original\n");
    Make(kind, ws);
    store::Store store(ws);
    const std::string sessions = ws + "/.yuq/sessions";

    const bool linked = Bash("rm -rf .yuq; ln -sT " + elsewhere + " .yuq && echo PLANTED").starts_with("PLANTED");
    EXPECT_TRUE(linked || kind.has_value()) << "the control plants the link";
    auto refused = store.SaveSession(talk);
    EXPECT_EQ(refused.has_value(), !linked);
    if (linked) {
      EXPECT_NE(refused.error().message().find("symbolic link"), std::string::npos) << refused.error().message();
    }
    fs::remove_all(ws + "/.yuq");

    auto first = store.SaveSession(talk);
    ASSERT_TRUE(first) << first.error().message();
    std::string plant = "for s in 0 1 2 3; do ln -s " + target + " " + sessions +
                        "/session-$(date -d \"+$s sec\" +%Y%m%d-%H%M%S).json; done; ln -sf " + target + " " + *first +
                        "; mv " + sessions + " " + sessions + ".moved && ln -s " + elsewhere + " " + sessions +
                        " && echo SWAPPED; true";
    const bool swapped = Bash(plant).find("SWAPPED") != std::string::npos;
    EXPECT_TRUE(swapped || kind.has_value());
    if (swapped) {
      auto again = store.SaveSession(talk);
      EXPECT_FALSE(again) << "saved through the swapped folder";
      fs::remove(sessions);
      fs::rename(sessions + ".moved", sessions);
    }
    auto current = store.SaveSession(talk);
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ(*current, *first);
    EXPECT_TRUE(IsPlainFile(*current)) << "a link over the current file is replaced, not followed";
    store.ResetCurrent();
    auto fresh = store.SaveSession(talk);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_TRUE(IsPlainFile(*fresh)) << *fresh;
    EXPECT_TRUE(ReadText(*fresh).find("hello") != std::string::npos);
    EXPECT_EQ(ReadText(target), "original\n") << "nothing wrote through a link";
    EXPECT_EQ(outside_entries(), 0);
  }
  AlsoAsTestUser();
}

}  // namespace
}  // namespace harness::tools
