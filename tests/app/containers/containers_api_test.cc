// ContainersAPI against a real Docker engine (scripts/servers/docker.sh), with a local shell
// and with an SSH session of the test sshd as the target: listings, inspection, actions,
// networks, pulls from the loopback registry with their events and cancel, loads and
// uploads of a saved archive, tags, container shells, log streams and the poll.
#include "app/containers/containers_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "docker/command.h"
#include "localshell/run_local.h"
#include "service_fixture.h"
#include "ssh_env.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/servers.h"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using sshconn::testing::SshEnv;
using testing::ServiceTest;

// Runs a docker command of the test's own on this machine with Debian's client.
std::string Docker(const std::string& args) {
  // The arguments are joined into one shell command, so callers quote their own values and may add
  // redirections. A failure comes back as "!" plus the message, and a command that succeeds
  // silently gives "", so a test can compare with "" or search for "!".
  auto out = localshell::RunLocal("/usr/bin/docker " + args, 60s);
  return out ? std::string(base::TrimSpace(*out)) : "!" + out.error().message();
}

// A name no other test run uses.
std::string Unique(const std::string& stem) { return stem + "-" + base::NewUuid().substr(0, 8); }

// Picks the kind of session that SetUp opens; the test bodies then work through session_ without
// asking which kind it is.
enum class Target { kLocal, kSsh };

// Each test of this fixture runs once per Target on a session opened anew by SetUp. Tests note the
// names of what they make in containers_, networks_ and images_, mostly before making it, so that
// TearDown still removes it when an ASSERT leaves the body early.
class ContainersTest : public ServiceTest, public ::testing::WithParamInterface<Target> {
 protected:
  static void SetUpTestSuite() {
    // Before any thread of the suite reads the environment: Debian's client first.
    std::string bin = quillo::testing::EnvOr("QUILLO_TEST_DOCKER_BIN");
    std::string host = quillo::testing::EnvOr("QUILLO_TEST_DOCKER_HOST");
    // The directory goes in front, so its docker is found before another one, and the rest of PATH
    // stays for the other tools: "/opt/d" and "/usr/bin" give "/opt/d:/usr/bin".
    if (!bin.empty()) setenv("PATH", (bin + ":" + quillo::testing::EnvOr("PATH")).c_str(), 1);
    // The docker client reads DOCKER_HOST from its environment, which makes the test's own docker
    // commands and those of a local session speak to the same engine.
    if (!host.empty()) setenv("DOCKER_HOST", host.c_str(), 1);
    // The dock shell of a local tab is $SHELL: a plain one starts at once.
    setenv("SHELL", "/bin/sh", 1);
  }

  // A skip or a fatal failure here keeps the test body from running, but GoogleTest still calls
  // TearDown, which therefore has to cope with members that were never filled.
  void SetUp() override {
    if (quillo::testing::EnvOr("QUILLO_TEST_DOCKER_HOST").empty()) {
      // Under CI a missing server must fail the run, because a skip would let it pass with nothing
      // tested.
      if (quillo::testing::UnderCI()) FAIL() << "QUILLO_TEST_DOCKER_HOST is not set (test server missing)";
      GTEST_SKIP() << "QUILLO_TEST_DOCKER_HOST is not set: start the test servers (scripts/servers.sh)";
    }
    image_ = quillo::testing::EnvOr("QUILLO_TEST_DOCKER_IMAGE");
    bash_image_ = quillo::testing::EnvOr("QUILLO_TEST_DOCKER_BASH_IMAGE");
    pull_image_ = quillo::testing::EnvOr("QUILLO_TEST_DOCKER_PULL_IMAGE");
    // The service belongs to app_; this is a borrowed pointer and is not deleted here.
    api_ = app_->Service<ContainersAPI>();
    ASSERT_NE(api_, nullptr);
    if (GetParam() == Target::kSsh) {
      env_ = sshconn::testing::LoadSshEnv();
      if (env_.host.empty()) {
        if (quillo::testing::UnderCI()) FAIL() << "QUILLO_TEST_SSH_HOST is not set (test server missing)";
        GTEST_SKIP() << "QUILLO_TEST_SSH_HOST is not set: start the test servers (scripts/servers.sh)";
      }
      // The arguments of a Call form one JSON array: the connection, then 80 columns and 24 rows.
      // The values are pasted in unescaped, so they must hold no quote or backslash.
      std::string spec = R"({"host":")" + env_.host + R"(","port":)" + std::to_string(env_.port) +
                         R"(,"user":")" + env_.user + R"(","authMode":"password","password":")" + env_.password +
                         R"("})";
      session_ = IdOf(Call("SessionsAPI", "ConnectDirect", "[" + spec + ",80,24]"));
    } else {
      // A local session takes two calls. OpenLocal only registers it and returns its id; until
      // LaunchLocal has run, the service answers "session is not connected", as
      // ErrorsBeforeAnyCommand checks.
      session_ = IdOf(Call("SessionsAPI", "OpenLocal", "[80,24]"));
      ASSERT_EQ(Call("SessionsAPI", "LaunchLocal", "[\"" + session_ + "\"]"), "null");
    }
    // IdOf turns a failed call into "", so this is where a refused connection or launch shows up.
    ASSERT_FALSE(session_.empty());
  }

  // Containers go first, because docker refuses to remove a network that still has members, and an
  // image is easier to drop once nothing runs from it. Results are ignored: a test may have
  // removed its things already.
  void TearDown() override {
    for (const std::string& c : containers_) (void)Docker("rm -f " + docker::Quote(c));
    for (const std::string& n : networks_) (void)Docker("network rm " + docker::Quote(n) + " 2>/dev/null");
    for (const std::string& i : images_) (void)Docker("rmi -f " + docker::Quote(i));
    // With an error_code remove_all does not throw, so a file that cannot be deleted does not turn
    // a passing test into a failure.
    std::error_code ec;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
  }

  // A failed Call answers "!" and a message, which is not JSON, so the parse fails and the id is
  // "". For example "!session not found" gives "", while {"id":"x"} gives "x".
  static std::string IdOf(const std::string& json) {
    auto j = base::JsonParse(json);
    return j && j->is_object() ? (*j)["id"].get<std::string>() : "";
  }

  // A container of the busybox image running `command` (a sleep by default).
  std::string Run(const std::string& command = "sleep 600", const std::string& image = "") {
    std::string name = Unique("quillo-c");
    // Ports and volumes stay empty. The name is noted and returned even when creation fails; the
    // EXPECT above all records the reason, and later calls by that name fail on their own.
    auto id = api_->CreateContainer(session_, name, image.empty() ? image_ : image, command, {}, {});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    containers_.push_back(name);
    return name;
  }

  // Compares whole names over a fresh listing. A failed listing also gives nullopt, but it marks
  // the test as failed first, so the two cases can be told apart in the log.
  std::optional<ContainerView> Find(const std::string& name) {
    auto rows = api_->ListContainers(session_);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    if (!rows) return std::nullopt;
    for (const ContainerView& c : *rows) {
      if (c.name == name) return c;
    }
    return std::nullopt;
  }

  // The state of the container named `name`, or "" when it is not listed.
  std::string StateOf(const std::string& name) {
    // Stopped containers are listed too, so "exited" and "" mean different things: the container
    // ended, or it does not exist.
    auto row = Find(name);
    return row ? row->state : "";
  }

  std::string Scratch() {
    // The directory is made on first use and then shared by the whole test. It is opened to all
    // users because the SSH session may run as another user; without that, a marker file could be
    // missing merely because that user was not allowed to create it.
    if (scratch_.empty()) scratch_ = sshconn::testing::TempDir("containers");
    std::filesystem::permissions(scratch_, std::filesystem::perms::all);
    return scratch_;
  }

  // Types `input` every 300 ms until the shell's output holds `want`.
  bool AskUntil(const std::string& exec_id, const std::string& input, const std::string& want) {
    // The search covers all output so far, and a terminal also echoes what is typed. So `want`
    // must be text that the input itself does not contain, such as "40 120" for the input "stty
    // size".
    return WaitFor([&] {
      (void)api_->ExecWrite(exec_id, input);
      // Gives the shell time to answer before the output is read, and spaces out the repeated
      // input.
      std::this_thread::sleep_for(300ms);
      return ExecOutput(exec_id).find(want) != std::string::npos;
    });
  }

  ContainersAPI* api_ = nullptr;
  // Filled only when the target is SSH, so tests that read it belong in SshContainersTest.
  SshEnv env_;
  std::string session_;
  std::string image_, bash_image_, pull_image_;
  // Empty until Scratch() is first called, which is also how TearDown knows there is nothing to
  // delete.
  std::string scratch_;
  std::vector<std::string> containers_, networks_, images_;
};

// For this call the absence of an engine is an answer and not an error: an unknown session yields
// a value that is false, so callers must look at the value as well as at has_value().
TEST_P(ContainersTest, AvailableOnlyWithAnEngine) {
  auto yes = api_->Available(session_);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  auto unknown = api_->Available("no-such-session");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
}

TEST_P(ContainersTest, ContainerLifecycle) {
  std::string name = Unique("quillo-life");
  std::string volume = Unique("quillo-vol");
  // Noted before creation, so the container is removed even if an assertion below ends the test
  // while it runs.
  containers_.push_back(name);
  // Without a default bridge the engine publishes no port; the option is still accepted.
  // A command that ends on TERM, so stop and restart need not wait for docker's KILL.
  const std::string command = "sh -c 'trap \"exit 0\" TERM; sleep 600 & wait'";
  auto id = api_->CreateContainer(session_, name, " " + image_ + " ", command, {"", " 127.0.0.1::80 "},
                                  {volume + ":/data", " "});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->size(), 64u);  // docker prints the new container's full id

  auto row = Find(name);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, "running");
  EXPECT_EQ(row->image, image_);
  // The listing carries a shortened id, so it is compared as a prefix of the full one that
  // creation returned.
  EXPECT_TRUE(id->starts_with(row->id));
  // The bound is a Unix time in late 2023. It shows that the creation text was parsed to seconds,
  // since a time left at 0 would fail.
  EXPECT_GT(row->created, 1700000000);
  EXPECT_TRUE(row->status.starts_with("Up")) << row->status;

  auto detail = api_->InspectContainer(session_, name);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->id, *id);
  EXPECT_EQ(detail->name, name);
  EXPECT_EQ(detail->image, image_);
  EXPECT_EQ(detail->status, "running");
  // The command text was split into words the way a shell would do it, and inspection joins them
  // with spaces. The single quotes that held the script together are gone, while the double quotes
  // inside them were part of the word and remain.
  EXPECT_EQ(detail->command, "sh -c trap \"exit 0\" TERM; sleep 600 & wait");
  // The two fields agree because this image brings no entrypoint;
  // EntrypointAndCommandAsInspectShowsThem covers the case where they differ.
  EXPECT_EQ(detail->cmd, detail->command);
  // Two volume entries were passed, and the blank one left no mount behind.
  ASSERT_EQ(detail->mounts.size(), 1u);
  EXPECT_EQ(detail->mounts[0].type, "volume");
  EXPECT_EQ(detail->mounts[0].destination, "/data");
  EXPECT_TRUE(detail->mounts[0].rw);
  EXPECT_TRUE(base::ParseRfc3339(detail->created).has_value()) << detail->created;

  // A running container is refused by docker itself, with its own words.
  base::Status refused = api_->RemoveContainer(session_, name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("cannot remove a running container"), std::string::npos)
      << refused.error().message();

  // The calls return after docker has finished, so the state is read straight away without
  // waiting.
  ASSERT_TRUE(api_->StopContainer(session_, name).has_value());
  EXPECT_EQ(StateOf(name), "exited");
  ASSERT_TRUE(api_->StartContainer(session_, name).has_value());
  EXPECT_EQ(StateOf(name), "running");
  ASSERT_TRUE(api_->RestartContainer(session_, name).has_value());
  EXPECT_EQ(StateOf(name), "running");
  // The container has to be stopped once more, because the restart left it running and removal is
  // refused in that state, as shown above.
  ASSERT_TRUE(api_->StopContainer(session_, name).has_value());
  ASSERT_TRUE(api_->RemoveContainer(session_, name).has_value());
  EXPECT_FALSE(Find(name).has_value());
  (void)Docker("volume rm " + volume);

  // Docker's own "No such ..." text has to come through, and not just an exit code.
  auto missing = api_->InspectContainer(session_, "quillo-never-made");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("No such"), std::string::npos) << missing.error().message();
}

TEST_P(ContainersTest, EntrypointAndCommandAsInspectShowsThem) {
  std::string name = Unique("quillo-ep");
  containers_.push_back(name);
  // Started by the test itself, since CreateContainer takes no entrypoint. The option stands
  // before the image, and the "600" after the image becomes the container's command.
  ASSERT_TRUE(localshell::RunLocal("/usr/bin/docker run -d --name " + name + " --entrypoint /bin/sleep " + image_ +
                                       " 600",
                                   60s)
                  .has_value());
  auto detail = api_->InspectContainer(session_, name);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->entrypoint, "/bin/sleep");
  EXPECT_EQ(detail->cmd, "600");
  // The shown command is the entrypoint followed by cmd: "/bin/sleep" and "600" give "/bin/sleep
  // 600".
  EXPECT_EQ(detail->command, "/bin/sleep 600");
}

// Values that would run something if a shell saw them unquoted: they reach docker as one
// argument each, and nothing of them runs on the host.
TEST_P(ContainersTest, HostileValuesStayArguments) {
  // A file that exists only if some touch in the values below was really run, so one check at the
  // end covers all the calls.
  const std::string marker = Scratch() + "/ran";
  const std::vector<std::string> hostile = {
      "a'b", "x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`", "two words",
      "line\nbreak; touch " + marker, "-e touch " + marker, "--help", "--privileged",
  };
  // Each value must make the call fail. "--help" is the telling one: read as an option it would
  // print help and exit with success, so the failure shows that docker took it as a name.
  for (const std::string& v : hostile) {
    EXPECT_FALSE(api_->StartContainer(session_, v).has_value()) << v;
    EXPECT_FALSE(api_->InspectContainer(session_, v).has_value()) << v;
    EXPECT_FALSE(api_->TagImage(session_, v, v).has_value()) << v;
    EXPECT_FALSE(api_->ConnectNetwork(session_, v, v).has_value()) << v;
    // The image is valid and the value stands in as name, port and volume, so the refusal can only
    // come from the value. No name is noted, because no container should come of it.
    EXPECT_FALSE(api_->CreateContainer(session_, v, image_, "", {v}, {v}).has_value()) << v;
  }
  // An image field holding an option never reaches docker as one.
  std::string privileged = Unique("quillo-c");
  containers_.push_back(privileged);
  // Passed on unchecked, these fields would line up as "--privileged", the image and "sh", a
  // command line that docker accepts. A mere failure is thus not enough; the message has to be
  // that of the service's own check.
  auto refused = api_->CreateContainer(session_, privileged, "--privileged", image_ + " sh", {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("begins with \"-\""), std::string::npos) << refused.error().message();
  // "--all-tags" is a real option of docker pull, so the same check has to guard the image
  // reference here.
  EXPECT_FALSE(api_->PullImage(session_, "--all-tags", Unique("pull")).has_value());
  EXPECT_EQ(StateOf(privileged), "");
  // The free command text: words for the container's own command, never host shell.
  std::string name = Run("sh -c 'echo start; sleep 600' ; touch " + marker + " $(touch " + marker + ")");
  auto detail = api_->InspectContainer(session_, name);
  ASSERT_TRUE(detail.has_value());
  // The semicolon and the "$(" are plain words to the splitter. Inside the container, sh runs only
  // the script after -c and takes the words behind it as positional parameters, so they are not
  // run there either.
  EXPECT_EQ(detail->cmd, "sh -c echo start; sleep 600 ; touch " + marker + " $(touch " + marker + ")");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_P(ContainersTest, NetworksWithMembers) {
  std::string net = Unique("quillo-net");
  // TearDown removes containers before networks, so this is cleaned up even if the test ends while
  // both are attached.
  networks_.push_back(net);
  std::string a = Run(), b = Run();
  ASSERT_TRUE(api_->CreateNetwork(session_, " " + net + " ", "bridge").has_value());
  ASSERT_TRUE(api_->ConnectNetwork(session_, net, a).has_value());
  ASSERT_TRUE(api_->ConnectNetwork(session_, net, " " + b + " ").has_value());

  // On a loaded machine the engine may list a network before its new members (bounded wait).
  auto rows = api_->ListNetworks(session_);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The iterator points into *rows. Each new listing in the loop below replaces those rows, so the
  // network must be looked up again after it.
  auto it = std::ranges::find_if(*rows, [&](const NetworkView& n) { return n.name == net; });
  ASSERT_NE(it, rows->end());
  // Members come joined by commas, so a comma means that both have arrived; a single name has
  // none. With 200 ms between tries, ten seconds allow at most about fifty listings.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       it->containers.find(',') == std::string::npos && std::chrono::steady_clock::now() <= until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rows = api_->ListNetworks(session_);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    it = std::ranges::find_if(*rows, [&](const NetworkView& n) { return n.name == net; });
    ASSERT_NE(it, rows->end());
  }
  EXPECT_EQ(it->driver, "bridge");
  EXPECT_EQ(it->scope, "local");
  std::set<std::string> members;
  // Splits at the first comma. If there were none, both pieces would be the whole text, because
  // npos + 1 wraps to 0, and the set would hold one name and fail the comparison below.
  for (std::string_view part : std::vector<std::string>{it->containers.substr(0, it->containers.find(',')),
                                                        it->containers.substr(it->containers.find(',') + 1)}) {
    members.emplace(part);
  }
  // Compared as sets, since the order in which docker names the members is not fixed.
  EXPECT_EQ(members, (std::set<std::string>{a, b})) << it->containers;
  // Networks without members keep the key out of the page's JSON.
  auto none = std::ranges::find_if(*rows, [](const NetworkView& n) { return n.name == "none"; });
  // "none" is one of docker's built-in networks, and containers do not join it unless asked to,
  // which makes it a steady example without members.
  ASSERT_NE(none, rows->end());
  EXPECT_EQ(framework::Codec<NetworkView>::Encode(*none).count("containers"), 0u);

  base::Status busy = api_->RemoveNetwork(session_, net);
  EXPECT_FALSE(busy.has_value());  // docker refuses while containers are attached
  // This engine has no default bridge, and a container removed while attached leaves its
  // endpoint behind: detach them first.
  EXPECT_EQ(Docker("network disconnect " + net + " " + a), "");
  EXPECT_EQ(Docker("network disconnect " + net + " " + b), "");
  // With both members detached the same call now succeeds. The containers themselves stay for
  // TearDown.
  base::Status removed = api_->RemoveNetwork(session_, net);
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
}

TEST_P(ContainersTest, PullStreamsProgressAndEndsOnce) {
  // The caller chooses the id and it becomes part of the event names, so events of two pulls
  // cannot be mixed up as long as the ids differ.
  const std::string pull_id = Unique("pull");
  // The pulled image stays: other runs on this engine pull the same reference at once.
  ASSERT_TRUE(api_->PullImage(session_, " " + pull_image_ + " ", pull_id).has_value());
  // PullImage returns once the pull has been started; how it went is told only by the events, so
  // the test waits for them.
  ASSERT_TRUE(WaitFor([&] { return EventCount("image:" + pull_id + ":done") == 1; }, 60s));
  // The payload is the trimmed reference, although the call was given one with spaces around it.
  EXPECT_EQ(Payloads("image:" + pull_id + ":done").back(), pull_image_);
  EXPECT_EQ(EventCount("image:" + pull_id + ":error"), 0);
  auto progress = Payloads("image:" + pull_id + ":progress");
  ASSERT_FALSE(progress.empty());
  // The last line always arrives: docker's closing status line.
  EXPECT_NE(progress.back().get<std::string>().find(pull_image_), std::string::npos) << progress.back();

  auto images = api_->ListImages(session_);
  ASSERT_TRUE(images.has_value());
  auto row = std::ranges::find_if(*images, [&](const ImageView& i) { return i.tag == pull_image_; });
  ASSERT_NE(row, images->end());
  // Checks that the size was converted to bytes: a text such as "4.2MB" read only up to its unit
  // would give 4.
  EXPECT_GT(row->size, 1000000);
  EXPECT_GT(row->created, 0);

  // A failing pull: one error event, no done.
  const std::string bad_id = Unique("pull");
  // The call succeeds even though the image does not exist, because that is known only after
  // docker has asked the registry. The failure arrives as an event.
  ASSERT_TRUE(api_->PullImage(session_, pull_image_ + "-missing", bad_id).has_value());
  ASSERT_TRUE(WaitFor([&] { return EventCount("image:" + bad_id + ":error") == 1; }, 60s));
  EXPECT_EQ(EventCount("image:" + bad_id + ":done"), 0);
}

TEST_P(ContainersTest, CancelledPullEndsTheDockerProcess) {
  // A registry that never answers keeps docker pulling until the cancel.
  quillo::testing::HttpTestServer stuck([](const quillo::testing::HttpTestRequest&,
                                           quillo::testing::HttpTestResponse& res) { res.WaitClientGone(60s); });
  // Docker accepts plain HTTP from a registry on a loopback address, so the small test server can
  // play the registry.
  const std::string ref = "127.0.0.1:" + std::to_string(stuck.port()) + "/quillo/stuck:latest";
  const std::string pull_id = Unique("pull");
  ASSERT_TRUE(api_->PullImage(session_, ref, pull_id).has_value());
  auto pulling = [&] {
    // The brackets in "[d]ocker" match a plain "docker" but not the pattern's own text, so pgrep
    // and the shell around it do not count themselves. "|| true" turns pgrep's failure on no match
    // into empty output, which here means that nothing is pulling.
    auto out = localshell::RunLocal("pgrep -f -- '[d]ocker pull .*" + ref + "' || true", 5s);
    return out && !base::TrimSpace(*out).empty();
  };
  // Cancelling before the process exists would prove nothing about ending it, so the test first
  // waits until it is seen.
  ASSERT_TRUE(WaitFor(pulling, 20s)) << ::testing::PrintToString(Events());
  ASSERT_TRUE(api_->CancelPull(pull_id).has_value());
  // A cancelled pull ends with the error event and never with done, so a page waiting for either
  // one gets its end.
  ASSERT_TRUE(WaitFor([&] { return EventCount("image:" + pull_id + ":error") == 1; }, 20s));
  EXPECT_EQ(EventCount("image:" + pull_id + ":done"), 0);
  // The process may outlive the event by a moment, hence a wait and not a single look.
  EXPECT_TRUE(WaitFor([&] { return !pulling(); }, 10s));
  // Nothing more follows the end.
  int progress = EventCount("image:" + pull_id + ":progress");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(EventCount("image:" + pull_id + ":progress"), progress);
  // Cancelling an id that is not known does nothing and succeeds, so a late cancel needs no
  // special handling.
  EXPECT_TRUE(api_->CancelPull("never-started").has_value());
}

TEST_P(ContainersTest, LoadSavedArchiveAndLeaveNoTemporaryFile) {
  const std::string tag = Unique("quillo-test/load") + ":v1";
  // The tag is removed further down and brought back by the load; noting it here cleans up in
  // either state.
  images_.push_back(tag);
  ASSERT_EQ(Docker("tag " + image_ + " " + tag), "");
  const std::string archive = Scratch() + "/image.tar";
  ASSERT_EQ(Docker("save -o " + archive + " " + tag), "");
  // rmi prints what it untagged, so its output cannot be compared with "" as above; only the "!"
  // of a failed command is ruled out. With the tag gone, the load has to restore it. The image
  // stays, since image_ still names it.
  ASSERT_EQ(Docker("rmi " + tag).find('!'), std::string::npos);
  // The session may run as another user than this test, and that user has to be able to read the
  // archive.
  std::filesystem::permissions(archive, std::filesystem::perms::all);

  // Gathers full paths by the prefix that TempImagePath gives its files, so the two have to change
  // together.
  auto temp_files = [] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
      if (e.path().filename().string().starts_with("quillo-image-")) names.insert(e.path().string());
    }
    return names;
  };
  // No temporary file of ours is left (another run's upload may hold one for a moment).
  const auto before = temp_files();
  // Passes when each file now present was already there before the load. Older files may vanish
  // meanwhile without harm, and polling allows a removal that comes slightly late.
  auto none_left = [&] {
    return WaitFor([&] {
      return std::ranges::all_of(temp_files(), [&](const std::string& f) { return before.contains(f); });
    });
  };
  auto loaded = api_->LoadImage(session_, archive);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, "Loaded image: " + tag);
  EXPECT_TRUE(none_left());

  // A broken archive: docker's complaint, and the copy is gone too.
  const std::string junk = Scratch() + "/junk.tar";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the load reads it.
  std::ofstream(junk) << "not an image archive";
  std::filesystem::permissions(junk, std::filesystem::perms::all);
  auto failed = api_->LoadImage(session_, junk);
  ASSERT_FALSE(failed.has_value());
  // A message starting with "exit status" would mean that docker's explanation was lost and only
  // its exit code reported.
  EXPECT_FALSE(failed.error().message().starts_with("exit status")) << failed.error().message();
  EXPECT_TRUE(none_left());

  auto no_file = api_->LoadImage(session_, Scratch() + "/missing.tar");
  EXPECT_FALSE(no_file.has_value());
}

TEST_P(ContainersTest, TagAndRemoveImage) {
  const std::string tag = Unique("quillo-test/tagged") + ":one";
  images_.push_back(tag);
  ASSERT_TRUE(api_->TagImage(session_, image_, " " + tag + " ").has_value());
  // Lists the images anew on each call, because the test asks once before and once after the
  // removal.
  auto has = [&] {
    auto images = api_->ListImages(session_);
    EXPECT_TRUE(images.has_value());
    return images && std::ranges::any_of(*images, [&](const ImageView& i) { return i.tag == tag; });
  };
  EXPECT_TRUE(has());
  // Removing by tag takes away just this name; image_ still refers to the same image, so other
  // tests keep it.
  ASSERT_TRUE(api_->RemoveImage(session_, tag).has_value());
  EXPECT_FALSE(has());
  // A tag of spaces is empty after trimming and is refused with the service's own message.
  base::Status empty = api_->TagImage(session_, image_, "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty tag");
}

TEST_P(ContainersTest, ContainerShellTakesInputAndSizes) {
  std::string name = Run();
  // Columns come before rows here, while stty prints rows first: 120 and 40 show as "40 120", and
  // the later resize to 90 and 33 as "33 90".
  auto info = api_->OpenExec(session_, name, "web shell", 120, 40);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // The info repeats the container as the caller named it; it is not resolved to docker's id.
  EXPECT_EQ(info->container_id, name);
  EXPECT_EQ(info->title, "web shell");
  EXPECT_EQ(info->cols, 120);
  EXPECT_EQ(info->rows, 40);
  // docker hands the size to the container's terminal a moment after the start, and again
  // after a resize: ask until it shows.
  EXPECT_TRUE(AskUntil(info->id, "stty size; echo shell=$0\n", "40 120")) << ExecOutput(info->id);
  // The size may show in one read and the next line in a later one.
  EXPECT_TRUE(WaitFor([&] { return ExecOutput(info->id).find("shell=sh") != std::string::npos; }))  // no bash here
      << ExecOutput(info->id);
  ASSERT_TRUE(api_->ExecResize(info->id, 90, 33).has_value());
  EXPECT_TRUE(AskUntil(info->id, "stty size\n", "33 90")) << ExecOutput(info->id);
  ASSERT_TRUE(api_->ExecClose(info->id).has_value());
  EXPECT_TRUE(api_->ExecClose(info->id).has_value());  // closed already: no error
  // Closing twice is fine, but writing to a closed shell is an error, so lost input does not go
  // unnoticed.
  base::Status gone = api_->ExecWrite(info->id, "x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "session not found");
}

TEST_P(ContainersTest, BashWhereTheImageHasIt) {
  std::string name = Run("sleep 600", bash_image_);
  auto info = api_->OpenExec(session_, name, "", 80, 24);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // The terminal echoes this line with "$0" still in it, so "shell=bash v=" can come only from the
  // shell that expanded it.
  ASSERT_TRUE(api_->ExecWrite(info->id, "echo \"shell=$0 v=${BASH_VERSINFO[0]}\"\n").has_value());
  EXPECT_TRUE(WaitFor([&] { return ExecOutput(info->id).find("shell=bash v=") != std::string::npos; }))
      << ExecOutput(info->id);
  ASSERT_TRUE(api_->ExecClose(info->id).has_value());
}

TEST_P(ContainersTest, DockShellOfTheHost) {
  auto info = api_->OpenDockSession(session_, 100, 30);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // A shell on the host belongs to no container, so the field is empty, and no title was given to
  // it.
  EXPECT_EQ(info->container_id, "");
  EXPECT_EQ(info->title, "");
  EXPECT_TRUE(AskUntil(info->id, "stty size\n", "30 100")) << ExecOutput(info->id);
  ASSERT_TRUE(api_->ExecClose(info->id).has_value());
}

TEST_P(ContainersTest, LogsFollowUntilClosed) {
  std::string name = Run("sh -c 'i=0; while true; do echo line$i; i=$((i+1)); sleep 0.1; done'");
  const std::string log_id = Unique("log");
  ASSERT_TRUE(api_->LogsOpen(session_, " " + name + " ", log_id, 0).has_value());
  const std::string data = "clogs:" + log_id + ":data";
  // The container writes a line about every 0.1 s and each line is one event, so this normally
  // takes about half a second; the limit is for a loaded machine.
  ASSERT_TRUE(WaitFor([&] { return EventCount(data) >= 5; }, 20s));
  auto lines = Payloads(data);
  EXPECT_TRUE(lines[0].get<std::string>().starts_with("line")) << lines[0];
  ASSERT_TRUE(api_->LogsClose(log_id).has_value());
  // Closing only asks the stream to stop. Its end is announced by the done event, and lines may
  // still arrive until then, so the count is taken after it.
  ASSERT_TRUE(WaitFor([&] { return EventCount("clogs:" + log_id + ":done") == 1; }, 10s));
  int after = EventCount(data);
  // Long enough for about four more lines, so a stream that was still running would change the
  // count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(EventCount(data), after);  // the stream stopped
  EXPECT_EQ(EventCount("clogs:" + log_id + ":done"), 1);
  EXPECT_EQ(EventCount("clogs:" + log_id + ":error"), 0);
}

// A container that logs without line breaks: the line reaches the page cut to at most 1 MiB
// (docker may cut it first), and the stream goes on with the next line whole.
TEST_P(ContainersTest, ALogLineWithoutEndIsCut) {
  // Writes 3,000,000 times "x" as one line, well above the limit of 1 MiB, which is 1,048,576
  // bytes. The first echo ends that line, and "end" follows as a line of its own.
  std::string name = Run("sh -c 'head -c 3000000 /dev/zero | tr \"\\000\" x; echo; echo end; sleep 600'");
  const std::string log_id = Unique("log");
  ASSERT_TRUE(api_->LogsOpen(session_, name, log_id, 0).has_value());
  const std::string data = "clogs:" + log_id + ":data";
  ASSERT_TRUE(WaitFor([&] { return EventCount(data) >= 2; }, 30s));
  auto lines = Payloads(data);
  const std::string first = lines[0].get<std::string>();
  EXPECT_LE(first.size(), 1u << 20);
  // No other character may appear, so neither a marker for the cut nor part of the next line was
  // added.
  EXPECT_EQ(first.find_first_not_of('x'), std::string::npos);
  // The second event is already "end": what was cut off is dropped and not sent on as further
  // lines.
  EXPECT_EQ(lines[1].get<std::string>(), "end") << lines.size() << " lines, the second of " << lines[1].get<std::string>().size();
  ASSERT_TRUE(api_->LogsClose(log_id).has_value());
}

TEST_P(ContainersTest, LogsTailAndEndOfAStoppedContainer) {
  std::string name = Run("sh -c 'for i in $(seq 1 80); do echo n$i; done'");
  // With the container stopped, following its log ends by itself, and the done event below comes
  // without a LogsClose.
  ASSERT_TRUE(WaitFor([&] { return StateOf(name) == "exited"; }, 20s));
  const std::string log_id = Unique("log");
  ASSERT_TRUE(api_->LogsOpen(session_, name, log_id, -3).has_value());
  ASSERT_TRUE(WaitFor([&] { return EventCount("clogs:" + log_id + ":done") == 1; }, 20s));
  auto lines = Payloads("clogs:" + log_id + ":data");
  ASSERT_EQ(lines.size(), 50u);  // no tail given: the last 50
  // Eighty lines were written and the last fifty are sent, so the first thirty are left out: n31
  // to n80.
  EXPECT_EQ(lines.front(), "n31");
  EXPECT_EQ(lines.back(), "n80");

  const std::string missing = Unique("log");
  // Opening succeeds for a container that does not exist, as only docker can tell. Its complaint
  // comes first as a data line, then the error event takes the place of done.
  ASSERT_TRUE(api_->LogsOpen(session_, "quillo-never-made", missing, 5).has_value());
  ASSERT_TRUE(WaitFor([&] { return EventCount("clogs:" + missing + ":error") == 1; }, 20s));
  auto said = Payloads("clogs:" + missing + ":data");
  ASSERT_FALSE(said.empty());  // docker's complaint came as a line
  EXPECT_NE(said[0].get<std::string>().find("No such container"), std::string::npos) << said[0];
  EXPECT_EQ(EventCount("clogs:" + missing + ":done"), 0);
}

TEST_P(ContainersTest, PollReportsAContainerThatStarts) {
  std::string name = Unique("quillo-poll");
  containers_.push_back(name);
  ASSERT_EQ(Call("ContainersAPI", "StartPoll", "[\"" + session_ + "\",\"containers\"]"), "null");
  const std::string changed = "containerpoll:" + session_ + ":changed";
  // The first listing is the silent baseline (after the 5 s wait); then the new container.
  std::this_thread::sleep_for(6s);
  // What exists when the poll starts is no change, so the first listing is kept for comparison and
  // raises no event.
  EXPECT_EQ(EventCount(changed), 0);
  // Started with the test's own docker command, so the poll has to notice it by listing and not
  // through a call of the service.
  ASSERT_TRUE(localshell::RunLocal("/usr/bin/docker run -d --name " + name + " " + image_ + " sleep 600", 60s)
                  .has_value());
  // Other runs on the engine may cause changes too: wait for the one naming ours.
  auto names_ours = [&](const base::Json& payload) {
    // Checks the shape before reaching inside, so a payload of another form counts as not ours.
    return payload.is_object() && payload.contains("containers") &&
           std::ranges::any_of(payload["containers"], [&](const base::Json& c) { return c["name"] == name; });
  };
  ASSERT_TRUE(WaitFor([&] { return std::ranges::any_of(Payloads(changed), names_ours); }, 40s));
  for (const base::Json& payload : Payloads(changed)) {
    // The poll was started for one segment, so each payload names it and carries no rows of the
    // others.
    EXPECT_EQ(payload["segment"], "containers");
    EXPECT_FALSE(payload.contains("images"));
  }
  ASSERT_EQ(Call("ContainersAPI", "StopPoll", "[\"" + session_ + "\"]"), "null");
  EXPECT_EQ(EventCount("containerpoll:" + session_ + ":error"), 0);
}

// The SSH user's engine is fixed by sshd's SetEnv; this machine's follows our environment.
class LocalContainersTest : public ContainersTest {};
// An upload always goes over SSH.
class SshContainersTest : public ContainersTest {};

TEST_P(LocalContainersTest, AClientWithoutAnEngineIsNotAvailable) {
  // Only this test's own calls read the environment meanwhile.
  quillo::testing::ScopedEnv nowhere("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  // The client is there but its engine cannot be reached. Available reports that as a plain false,
  // while a listing fails with docker's own message, as the checks below show.
  auto no = api_->Available(session_);
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);
  auto listing = api_->ListContainers(session_);
  ASSERT_FALSE(listing.has_value());
  EXPECT_NE(listing.error().message().find("Cannot connect to the Docker daemon"), std::string::npos)
      << listing.error().message();
}

// The upload to a saved connection: a session of its own for the load, gone afterwards.
TEST_P(SshContainersTest, UploadToASavedConnection) {
  const std::string tag = Unique("quillo-test/upload") + ":v1";
  images_.push_back(tag);
  ASSERT_EQ(Docker("tag " + image_ + " " + tag), "");
  const std::string archive = Scratch() + "/upload.tar";
  ASSERT_EQ(Docker("save -o " + archive + " " + tag), "");
  ASSERT_EQ(Docker("rmi " + tag).find('!'), std::string::npos);

  // Saves a connection and returns its id; the empty id in the JSON leaves it to the service to
  // give one. `secret` is pasted in as the second argument, so it must be JSON text such as "{}".
  auto save = [&](const std::string& mode, const std::string& secret) {
    std::string conn = R"({"id":"","name":"up","host":")" + env_.host + R"(","port":)" + std::to_string(env_.port) +
                       R"(,"user":")" + env_.user + R"(","authMode":")" + mode + R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
    return IdOf(Call("ConnectionsAPI", "Save", "[" + conn + "," + secret + "]"));
  };
  const std::string keyless = save("key", "{}");
  ASSERT_FALSE(keyless.empty());
  // The connection asks for a key and none was saved, so the upload is refused with the name of
  // what is lacking.
  auto refused = api_->UploadImage(keyless, archive);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "secret required: private key");

  const std::string saved = save("password", R"({"password":")" + env_.password + R"("})");
  ASSERT_FALSE(saved.empty());
  // The list already holds the fixture's own session, so the check after the upload compares the
  // whole text and does not expect an empty list.
  const std::string sessions_before = Call("SessionsAPI", "List", "[]");
  auto loaded = api_->UploadImage(saved, archive);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, "Loaded image: " + tag);
  EXPECT_EQ(Call("SessionsAPI", "List", "[]"), sessions_before);  // its session has gone
  // Asks the engine directly whether the tag is back, independently of the message that the upload
  // returned.
  EXPECT_NE(Docker("image inspect --format '{{.Id}}' " + tag).find("sha256:"), std::string::npos);
  auto unknown = api_->UploadImage("no-such-connection", archive);
  EXPECT_FALSE(unknown.has_value());
}

std::string TargetName(const ::testing::TestParamInfo<Target>& p) { return p.param == Target::kLocal ? "Local" : "Ssh"; }
// GoogleTest appends the name, as in "Targets/ContainersTest.ContainerLifecycle/Ssh". The two
// derived fixtures are separate suites with just their own tests, so the tests of ContainersTest
// are not repeated for them.
INSTANTIATE_TEST_SUITE_P(Targets, ContainersTest, ::testing::Values(Target::kLocal, Target::kSsh), TargetName);
INSTANTIATE_TEST_SUITE_P(Targets, LocalContainersTest, ::testing::Values(Target::kLocal), TargetName);
INSTANTIATE_TEST_SUITE_P(Targets, SshContainersTest, ::testing::Values(Target::kSsh), TargetName);

}  // namespace
}  // namespace quillo::app

namespace quillo::app {
namespace {

// What needs no engine: the lookups, the checks before any command runs, and the search.
class ContainersCheckTest : public testing::ServiceTest {
 protected:
  // One server serves the whole suite, since the process keeps the address it read at its first
  // search; a new server per test would listen at an address that is not used.
  static void SetUpTestSuite() {
    hub_ = new quillo::testing::HttpTestServer([](const quillo::testing::HttpTestRequest& req,
                                                  quillo::testing::HttpTestResponse& res) {
      // Repository searches are told apart by their path; any other request is answered as a list
      // of tags.
      if (req.target.starts_with("/v2/search/")) {
        res.Send(200, R"({"results":[{"repo_name":"nginx","short_description":"web","star_count":5,"is_official":true}]})");
      } else {
        res.Send(200, R"({"results":[{"name":"latest"}]})");
      }
    });
    // Read once, at the first search of the process.
    setenv("QUILLO_DOCKER_HUB_BASE", hub_->Url("").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  static quillo::testing::HttpTestServer* hub_;
};

quillo::testing::HttpTestServer* ContainersCheckTest::hub_ = nullptr;

TEST_F(ContainersCheckTest, ErrorsBeforeAnyCommand) {
  // `call` is a JSON pair of the method and its arguments. `want` is the whole reply: "!" and the
  // message for an error, otherwise the JSON of the result.
  struct Case {
    const char* call;
    const char* want;
  };
  // The unknown session "nope" also fixes the order of checks: where an argument is bad as well,
  // its message wins, so arguments are checked before the session is looked up. Closing,
  // cancelling and stopping unknown things succeed with "null".
  const Case cases[] = {
      {R"(["ListContainers",["nope"]])", "!session not found"},
      {R"(["ListImages",["nope"]])", "!session not found"},
      {R"(["ListNetworks",["nope"]])", "!session not found"},
      {R"(["InspectContainer",["nope","c"]])", "!session not found"},
      {R"(["StartContainer",["nope","c"]])", "!session not found"},
      {R"(["OpenExec",["nope","c","t",80,24]])", "!session not found"},
      {R"(["OpenDockSession",["nope",80,24]])", "!session not found"},
      {R"(["LoadImage",["nope","/x.tar"]])", "!session not found"},
      {R"(["PullImage",["nope","img","p1"]])", "!session not found"},
      {R"(["LogsOpen",["nope","c","l1",0]])", "!session not found"},
      {R"(["CreateContainer",["nope","n","  ","",[],[]]])", "!image is required"},
      {R"(["CreateContainer",["nope","n","img","echo 'open",[],[]]])", "!unterminated quote in command"},
      {R"(["CreateNetwork",["nope"," ","bridge"]])", "!empty network name"},
      {R"(["ConnectNetwork",["nope","net"," "]])", "!empty container"},
      {R"(["TagImage",["nope","img"," "]])", "!empty tag"},
      {R"(["PullImage",["nope"," ","p1"]])", "!image reference is required"},
      {R"(["PullImage",["nope","img",""]])", "!pullId is required"},
      {R"(["LogsOpen",["nope"," ","l1",0]])", "!empty container"},
      {R"(["LogsOpen",["nope","c","",0]])", "!logId is required"},
      {R"(["ExecWrite",["nope","x"]])", "!session not found"},
      {R"(["ExecResize",["nope",80,24]])", "!session not found"},
      {R"(["ExecClose",["nope"]])", "null"},
      {R"(["CancelPull",["nope"]])", "null"},
      {R"(["LogsClose",["nope"]])", "null"},
      {R"(["Available",["nope"]])", "false"},
      {R"(["StartPoll",["nope","containers"]])", "null"},
      {R"(["StopPoll",["nope"]])", "null"},
      {R"(["UploadImage",["nope","/x.tar"]])", "!not found"},
      {R"(["SearchHub",[" "]])", "!empty query"},
      {R"(["SearchTags",[" ",""]])", "!empty repository"},
  };
  for (const Case& c : cases) {
    auto j = base::JsonParse(c.call);
    ASSERT_TRUE(j.has_value()) << c.call;
    // The second element is turned back into text, because Call takes its arguments as a JSON
    // string.
    EXPECT_EQ(Call("ContainersAPI", (*j)[0].get<std::string>(), (*j)[1].dump()), c.want) << c.call;
  }
  // A disconnected local shell is known but not connected.
  const std::string local = [&] {
    auto info = base::JsonParse(Call("SessionsAPI", "OpenLocal", "[80,24]"));
    return info && info->is_object() ? (*info)["id"].get<std::string>() : std::string();
  }();
  ASSERT_FALSE(local.empty());
  // The session was opened but never launched, so it is found, and the message differs from that
  // for an unknown id.
  EXPECT_EQ(Call("ContainersAPI", "ListContainers", "[\"" + local + "\"]"), "!session is not connected");
}

TEST(ContainerRowsTest, RowsFromDockersLines) {
  // The input mixes what docker may print: a warning that is not JSON, a line ending in "\r\n",
  // rows with keys left out, and a last line without a line break. Three rows must come of it.
  auto parsed = ParseContainerLines(
      "WARNING: a note first\n"
      R"({"ID":"a1","Names":"/web","Image":"nginx","State":"","Status":"Exited (137) 2 hours ago","CreatedAt":"2024-05-01 10:20:30 +0000 UTC","Ports":"0.0.0.0:8080->80/tcp"})"
      "\r\n"
      R"({"ID":"b2","Names":"db","Status":"Up 2 hours"})"
      "\n"
      R"({"ID":"c3","Status":"  "})");
  ASSERT_TRUE(parsed);
  const std::vector<ContainerView>& rows = *parsed;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "web");
  // With no State given, the first word of Status in lower case is used: "Exited (137) 2 hours
  // ago" gives "exited" and "Up 2 hours" gives "up". A blank Status leaves the state empty.
  EXPECT_EQ(rows[0].state, "exited");
  // Midnight UTC of that day is 1714521600, and 10:20:30 adds 37230 seconds, which makes
  // 1714558830.
  EXPECT_EQ(rows[0].created, 1714558830);
  EXPECT_EQ(rows[1].state, "up");
  EXPECT_EQ(rows[2].state, "");
  EXPECT_EQ(framework::Codec<ContainerView>::Encode(rows[0]).dump(),
            R"({"id":"a1","name":"web","image":"nginx","state":"exited","status":"Exited (137) 2 hours ago","created":1714558830,"ports":"0.0.0.0:8080->80/tcp"})");
  EXPECT_FALSE(framework::Codec<ContainerView>::Encode(rows[1]).contains("ports"));
  // No output at all is a valid answer with no containers, not an error.
  EXPECT_TRUE(ParseContainerLines("")->empty());

  auto parsed_images = ParseImageLines(
      R"({"ID":"i1","Repository":"nginx","Tag":"latest","Size":"1.5GB","CreatedAt":"2024-05-01 10:20:30 +0000 UTC"})"
      "\n"
      R"({"ID":"i2","Repository":"<none>","Tag":"<none>","Size":"12B"})"
      "\n"
      R"({"ID":"i3","Repository":"local/app","Tag":""})");
  ASSERT_TRUE(parsed_images);
  const std::vector<ImageView>& images = *parsed_images;
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].tag, "nginx:latest");
  // Units count in steps of 1024: 1.5 times 1073741824 is 1610612736.
  EXPECT_EQ(images[0].size, 1610612736);
  EXPECT_EQ(images[1].tag, "<none>");
  EXPECT_EQ(images[1].size, 12);
  EXPECT_EQ(images[2].tag, "local/app");
}

// podman's docker prints one indented array, with its own keys: names as lists, times as
// Unix seconds beside "1 second ago", sizes as numbers, whole references for images.
TEST(ContainerRowsTest, RowsFromPodmansArray) {
  auto rows = ParseContainerLines(R"([
  {
    "Id": "59c0bdfaf85f",
    "Names": ["two"],
    "Image": "localhost/quillo-test/busybox:latest",
    "State": "running",
    "Status": "Up 1 second ago",
    "CreatedAt": "1 second ago",
    "Created": 1797524592,
    "Ports": [{"host_ip": "", "container_port": 80, "host_port": 8080, "range": 1, "protocol": "tcp"}]
  }
]
)");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(framework::Codec<ContainerView>::Encode((*rows)[0]).dump(),
            R"({"id":"59c0bdfaf85f","name":"two","image":"localhost/quillo-test/busybox:latest","state":"running","status":"Up 1 second ago","created":1797524592,"ports":"0.0.0.0:8080->80/tcp"})");
  auto images = ParseImageLines(R"([{"Id":"c21248","Names":["localhost/quillo-test/busybox:latest"],"Size":1997893,"CreatedAt":"2026-12-17T16:22:56Z"},{"Id":"d1","Size":5}])");
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].tag, "localhost/quillo-test/busybox:latest");
  EXPECT_EQ((*images)[0].size, 1997893);
  // Here CreatedAt is a real timestamp and there is no Created, so the time is parsed from the
  // text.
  EXPECT_EQ((*images)[0].created, 1797524576);
  EXPECT_EQ((*images)[1].tag, "<none>");
  // A stray line beside real rows is skipped, but output that holds nothing else is an error which
  // quotes the text without its line break.
  EXPECT_EQ(ParseContainerLines("Error: no such command\n").error().message(),
            "unexpected docker output: \"Error: no such command\"");
}

TEST(TempImagePathTest, KeepsTheArchivesExtension) {
  EXPECT_EQ(TempImagePath("/home/u/image.tar", "U"), "/tmp/quillo-image-U.tar");
  // Only the last extension is kept, so "image.tar.gz" ends in ".gz".
  EXPECT_EQ(TempImagePath("image.tar.gz", "U"), "/tmp/quillo-image-U.gz");
  // Both kinds of slash separate directories, and a dot in a directory name does not count, so
  // neither this path nor "/a.b/backup" yields an extension.
  EXPECT_EQ(TempImagePath("C:\\img\\backup", "U"), "/tmp/quillo-image-U");
  EXPECT_EQ(TempImagePath("/a.b/backup", "U"), "/tmp/quillo-image-U");
  EXPECT_EQ(TempImagePath("noext", "U"), "/tmp/quillo-image-U");
}

TEST_F(ContainersCheckTest, HubSearchThroughTheService) {
  // The server's answer has no pull count, and the missing number becomes 0.
  EXPECT_EQ(Call("ContainersAPI", "SearchHub", R"(["web server"])"),
            R"([{"name":"nginx","description":"web","stars":5,"pulls":0,"official":true}])");
  EXPECT_EQ(Call("ContainersAPI", "SearchTags", R"(["nginx","lat"])"), R"(["latest"])");
  auto reqs = hub_->Requests();
  // Exactly two requests in the whole suite: the blank queries in ErrorsBeforeAnyCommand must be
  // refused without reaching the server.
  ASSERT_EQ(reqs.size(), 2u);
  // The space in the query is sent as "+". In the next request the bare name "nginx" becomes
  // "library/nginx", the place of official images on Docker Hub, and the filter goes along as
  // name.
  EXPECT_EQ(reqs[0].target, "/v2/search/repositories/?query=web+server&page_size=15");
  EXPECT_EQ(reqs[1].target, "/v2/repositories/library/nginx/tags/?page_size=30&name=lat");
}

}  // namespace
}  // namespace quillo::app
