// AiAPI through its bound methods, as the page calls them, with the scripted model endpoint
// driving real tools: terminals over the test sshd and local shells, review approvals and
// questions answered from the page, cancellation and dropping, a conversation restored
// after a restart, read-only SQL on SQLite and PostgreSQL, the one-shot streams and the
// provider operations of the settings service.
#include "app/ai/ai_api.h"
#include "app/ai/ai_host.h"
#include "app/api/product_services.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "fixtures/llm_server.h"
#include "localshell/run_local.h"
#include "sshconn/remote_command.h"
#include "service_fixture.h"
#include "ssh_env.h"
#include "testing/servers.h"

namespace quillo::app {
namespace {

using base::Json;
using quillo::testing::HangReply;
using quillo::testing::LlmReply;
using quillo::testing::LlmServer;
using quillo::testing::TextStream;
using quillo::testing::ToolReply;
using sshconn::testing::SshEnv;
using testing::ServiceTest;

// The agent library's home folder, apart from the user's, for the whole test process.
const bool kAgentHome = [] {
  // mkdtemp writes the real name over the six X characters, so the template must be a writable
  // array and not a string literal. As the initializer of a namespace constant, the lambda runs
  // before main and so before a test can start an App. The returned true merely gives the constant
  // a value.
  char tmpl[] = "/tmp/quillo-ai-home.XXXXXX";
  const char* made = mkdtemp(tmpl);
  setenv("YUQ_HOME", made != nullptr ? made : "/tmp", 1);
  return true;
}();

// A tool call carries its arguments as JSON text inside the reply, so the object is serialized
// here rather than nested.
LlmReply Tool(const std::string& name, const Json& args) { return ToolReply(name, base::JsonCompact(args)); }

// A test queues the model's replies in the order the turn will ask for them, starts the turn with
// Chat, then waits on the page's events. Chat returns before the turn ends, so results are read
// from the events, from the requests the server recorded and from the terminal's output. A reply
// has to be queued before the step that makes the model ask for it.
class AiApiTest : public ServiceTest {
 protected:
  AiApiTest() : server_(std::chrono::seconds(120)) {}

  // An OpenAI-compatible provider on the scripted server, made active.
  std::string UseServer() {
    Json view = {{"name", "scripted"}, {"baseUrl", server_.BaseUrl()}, {"model", "m1"}};
    // No further call activates the provider: the first one added becomes active. Tests that
    // expect "no active AI provider configured" therefore make that check before calling this.
    auto added = base::JsonParse(Call("SettingsAPI", "AddProvider", Json::array({view, "test-key"}).dump()));
    EXPECT_TRUE(added && added->is_object());
    return added ? (*added)["id"].get<std::string>() : "";
  }

  // Returns "null" when the turn was accepted and "!" with the reason when it was refused.
  // Acceptance says nothing about the outcome, which comes later as a "done" or "error" event on
  // the stream.
  std::string Chat(const std::string& conv, const std::string& session, const std::string& stream,
                   const std::string& input, const std::string& mode = "auto", const std::string& db = "") {
    Json req = {{"convId", conv}, {"sessionId", session}, {"streamId", stream}, {"input", input}, {"mode", mode}};
    // The key is left out when no database is given, so a terminal chat's request has no
    // dbSessionId at all.
    if (!db.empty()) req["dbSessionId"] = db;
    return Call("AiAPI", "Chat", Json::array({req}).dump());
  }

  // The events of one stream as (occurrence, data), in order.
  std::vector<std::pair<std::string, Json>> Stream(const std::string& stream) const {
    std::vector<std::pair<std::string, Json>> out;
    // The closing colon keeps ids that begin alike apart: "ai:stop1:" does not match
    // "ai:stop1b:done". For stream "r1", the event "ai:r1:approval" comes out as "approval".
    std::string prefix = "ai:" + stream + ":";
    for (const auto& e : Events()) {
      auto j = base::JsonParse(e);
      // An event is a JSON array of its name and its data; anything that does not parse or has no
      // string as its name is passed over.
      if (!j || !(*j)[0].is_string()) continue;
      std::string name = (*j)[0];
      if (name.starts_with(prefix)) out.emplace_back(name.substr(prefix.size()), (*j)[1]);
    }
    return out;
  }
  int Count(const std::string& stream, const std::string& what) const {
    return EventCount("ai:" + stream + ":" + what);
  }
  // "done", or "error: " and the text, once the stream has ended.
  std::string End(const std::string& stream) const {
    // The result of the wait is dropped on purpose: after 30 seconds without an end the loop finds
    // nothing and "still running" shows up in the failed comparison. On a stream id used a second
    // time the first run's end already satisfies this, so such a test has to count the "done"
    // events instead.
    WaitFor([&] { return Count(stream, "done") + Count(stream, "error") > 0; }, std::chrono::seconds(30));
    for (const auto& [what, data] : Stream(stream)) {
      if (what == "done") return "done";
      if (what == "error") return "error: " + data.get<std::string>();
    }
    return "still running";
  }
  // The reply arrives in pieces; joining the tokens in event order gives the whole text, however
  // the stream was cut.
  std::string Text(const std::string& stream) const {
    std::string out;
    for (const auto& [what, data] : Stream(stream)) {
      if (what == "token") out += data.get<std::string>();
    }
    return out;
  }
  // "name:status" of every tool record of the stream.
  std::vector<std::string> ToolStatuses(const std::string& stream) const {
    // The order of the events is kept, so comparing the whole list also proves that no other tool
    // started and that calls did not overlap.
    std::vector<std::string> out;
    for (const auto& [what, data] : Stream(stream)) {
      if (what == "tool") out.push_back(data["name"].get<std::string>() + ":" + data["status"].get<std::string>());
    }
    return out;
  }
  // The data of the stream's latest approval event.
  Json LastApproval(const std::string& stream) const {
    // Stays a null value when no approval was asked for. Later cards overwrite earlier ones, so a
    // test that needs both must copy the first before answering it.
    Json last;
    for (const auto& [what, data] : Stream(stream)) {
      if (what == "approval") last = data;
    }
    return last;
  }
  std::string Approve(const Json& approval, bool yes) {
    // The answer goes by approvalId, not by callId, because the model may use one call id for
    // several calls.
    return Call("AiAPI", "Approve", Json::array({approval["approvalId"], yes}).dump());
  }
  // Types a marker into the terminal and waits for it: what was typed before has been run.
  void Settle(const std::string& sid, const std::string& mark) {
    // The terminal also shows the typed line, but that holds "MARK-$((1+1))"; "MARK-2" can come
    // only from the shell working out the sum. The commands in the tests use the same trick to
    // tell a command that ran from one merely typed. A shell takes its input lines in order, so a
    // check that something is absent is meaningful after this.
    Call("SessionsAPI", "WriteInput", Json::array({sid, "echo " + mark + "-$((1+1))\n"}).dump());
    EXPECT_TRUE(WaitFor([&] { return TermOutput(sid).find(mark + "-2") != std::string::npos; }, std::chrono::seconds(30)))
        << TermOutput(sid);
  }
  std::string OpenSsh(const SshEnv& env) {
    Json spec = {{"host", env.host}, {"port", env.port}, {"user", env.user}, {"authMode", "password"},
                 {"password", env.password}};
    auto info = base::JsonParse(Call("SessionsAPI", "ConnectDirect", Json::array({spec, 80, 24}).dump()));
    EXPECT_TRUE(info && info->is_object());
    return info ? (*info)["id"].get<std::string>() : "";
  }
  std::string OpenLocal() {
    auto info = base::JsonParse(Call("SessionsAPI", "OpenLocal", "[80,24]"));
    EXPECT_TRUE(info && info->is_object());
    std::string id = (*info)["id"];
    // Opening and launching are two calls, and the second needs the id the first returned.
    EXPECT_EQ(Call("SessionsAPI", "LaunchLocal", Json::array({id}).dump()), "null");
    return id;
  }
  // A new App on the same data folder, as after a restart of the program.
  void Restart() {
    // The old App is shut down and destroyed before the new one starts, so the two never use the
    // data folder at the same time. Settings and conversations must then come back from disk, as
    // no test adds its provider again after this.
    app_->Shutdown();
    desktop_.reset();
    app_.reset();
    StartApp();
  }

  // Lives in the fixture and not in the App, so its queued replies and recorded requests survive
  // Restart. Request counts therefore run on across a restart and across the turns of a test.
  LlmServer server_;
};

// ReviewGateRequired is a plain function of tool name and argument text, so it needs no App. True
// means that the call must wait for the user in review mode.
TEST(ReviewGateTest, WhichCallsWaitForConsent) {
  struct Case {
    std::string tool;
    Json args;
    bool consent;
  };
  // A db_query is judged by its first word, in any letter case and after leading white space: "
  // \n select 1" passes, while a comment or a bracket in front asks for consent. WITH passes even
  // with a DELETE inside, because the database then runs it read-only, which
  // ReadStatementsRunReadOnly proves. For set_sql the text does not matter, and "run" counts only
  // as the boolean true, not as the string "true". Redis goes by the command: GET is free,
  // FLUSHALL is not.
  const std::vector<Case> cases = {
      {"read", {{"path", "/etc/passwd"}}, false},
      {"bash_local", Json::object(), true},
      {"db_query", {{"sql", "  \n select 1"}}, false},
      {"db_query", {{"sql", "WITH d AS (DELETE FROM t RETURNING 1) SELECT count(*) FROM d"}}, false},
      {"db_query", {{"sql", "-- note\nSELECT 1"}}, true},
      {"db_query", {{"sql", "(SELECT 1)"}}, true},
      {"db_query", {{"sql", "DELETE FROM t"}}, true},
      // The workbench runs set_sql's text on its writing road: only filling the editor is free.
      {"set_sql", {{"sql", "DELETE FROM t"}, {"run", false}}, false},
      {"set_sql", {{"sql", "DELETE FROM t"}, {"run", "true"}}, false},
      {"set_sql", {{"sql", "DELETE FROM t"}, {"run", true}}, true},
      {"set_sql", {{"sql", "SELECT 1"}, {"run", true}}, true},
      {"set_sql", {{"sql", "WITH d AS (DELETE FROM t RETURNING 1) SELECT count(*) FROM d"}, {"run", true}}, true},
      {"set_sql", {{"sql", "SELECT 1; DROP TABLE t"}, {"run", true}}, true},
      {"redis_command", {{"command", "GET"}}, false},
      {"redis_command", {{"command", "FLUSHALL"}}, true},
  };
  // The failure message names the tool and its arguments, since one loop covers the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(ReviewGateRequired(c.tool, base::JsonCompact(c.args)), c.consent) << c.tool << " " << c.args.dump();
  }
}

TEST_F(AiApiTest, RequestsAreCheckedBeforeAnythingHappens) {
  // Both ids are empty here, so the answer also shows that the stream id is checked first. An
  // input of nothing but white space counts as empty, and the missing provider is reported once
  // the fields are in order.
  EXPECT_EQ(Chat("", "", "", "hi"), "!streamId is required");
  EXPECT_EQ(Chat("", "", "s", "hi"), "!convId is required");
  EXPECT_EQ(Chat("c", "", "s", " \n\t"), "!input is required");
  EXPECT_EQ(Chat("c", "", "s", "hi"), "!no active AI provider configured");
  // Conversation ids name folders under the data folder: nothing may reach outside it.
  std::filesystem::create_directories(DataFile("keep"));
  // The last id has 65 characters, one more than allowed. No provider exists yet, so getting the
  // id message shows that the id is checked before the provider.
  for (const std::string& id : {std::string(".."), std::string("../x"), std::string("a/b"), std::string("."),
                                std::string(65, 'a')}) {
    EXPECT_EQ(Chat(id, "", "s", "hi"), "!invalid conversation id (use 1 to 64 of A-Z a-z 0-9 _ -)") << id;
    // Dropping such an id answers like a normal drop but must touch nothing. Taken as a path below
    // the conversations folder, ".." would be the data folder itself, and "keep" would go with it.
    EXPECT_EQ(Call("AiAPI", "DropConversation", Json::array({id}).dump()), "null");
  }
  EXPECT_TRUE(std::filesystem::exists(DataFile("keep")));
  EXPECT_TRUE(Events().empty() || Stream("s").empty());
  UseServer();
  server_.PushFor("", TextStream("ok"));
  // The upper bound itself is allowed: 64 characters pass and become the folder's name.
  std::string longest(64, 'Z');
  EXPECT_EQ(Chat(longest, "", "s64", "hi"), "null");
  EXPECT_EQ(End("s64"), "done");
  EXPECT_TRUE(std::filesystem::is_directory(DataFile("conversations/" + longest)));
  // Cancelling an unknown stream is no error, as a Stop may arrive after the turn has ended. An
  // answer to a card or a question that nobody waits for is refused with a message.
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["unknown"])"), "null");
  EXPECT_EQ(Call("AiAPI", "Approve", R"(["call_9",true])"), "!no pending approval for this call");
  EXPECT_EQ(Call("AiAPI", "Choose", R"(["s64","x",false])"), "!no pending question on this stream");
}

TEST_F(AiApiTest, SshChatReadsTheTerminalAndRunsACommandVisibly) {
  QUILLO_SSH_ENV(env);
  UseServer();
  std::string sid = OpenSsh(env);
  // The prompt ends in "$" for an ordinary user and in "#" for root. Waiting for it makes sure the
  // shell is ready and the screen has something to read.
  ASSERT_TRUE(WaitOutput(sid, "$") || WaitOutput(sid, "#"));
  // One reply is used for each request of the turn. A tool reply makes the program run the tool
  // and ask again with the result, and plain text ends the turn, so two tools and a text make
  // three requests.
  server_.PushFor("", Tool("get_terminal_context", Json::object()));
  server_.PushFor("", Tool("bash_ssh", {{"command", "echo quillo-$((40+2))"}, {"description", "print"}}));
  server_.PushFor("", TextStream("all done"));
  ASSERT_EQ(Chat("ssh1", sid, "s1", "what is on my screen?"), "null");
  EXPECT_EQ(End("s1"), "done");
  EXPECT_EQ(Text("s1"), "all done");
  EXPECT_EQ(ToolStatuses("s1"), (std::vector<std::string>{"get_terminal_context:running", "get_terminal_context:done",
                                                          "bash_ssh:running", "bash_ssh:done"}));
  EXPECT_TRUE(WaitOutput(sid, "quillo-42")) << "the command runs in the user's terminal";
  auto requests = server_.ChatRequests();
  ASSERT_EQ(requests.size(), 3u);
  // Request 1 is the one sent after the first tool ran, so its last message is that tool's result.
  // In general the result of tool number i is the last message of request i+1.
  std::string context = requests[1].LastMessage();
  EXPECT_NE(context.find("\"kind\":\"ssh\""), std::string::npos) << context;
  EXPECT_NE(context.find("\"user\":\"" + env.user + "\""), std::string::npos) << context;
  std::string system = requests[0].SystemPrompt();
  EXPECT_NE(system.find("Session: ssh " + env.user + "@" + env.host + "."), std::string::npos);
  // A terminal chat never sees the database tools, nor the sub-agent tools.
  std::string tools = requests[0].json["tools"].dump();
  EXPECT_NE(tools.find("\"bash_ssh\""), std::string::npos);
  EXPECT_EQ(tools.find("\"db_query\""), std::string::npos);
  EXPECT_EQ(tools.find("\"subagent\""), std::string::npos);
}

TEST_F(AiApiTest, StopEndsAnOffScreenCommandAlreadyRunning) {
  QUILLO_SSH_ENV(env);
  UseServer();
  std::string sid = OpenSsh(env);
  // The process id makes the command line unique to this run: with pid 1234 it is "sleep 30.1234",
  // so a sleep of another run is not mistaken for this one.
  const std::string sleep = "sleep 30." + std::to_string(::getpid());
  auto running = [&] {
    // The brackets keep pgrep from finding the shell that runs it: the pattern "[s]leep 30.1234"
    // matches "sleep 30.1234" but not its own text. pgrep exits with 1 when nothing matches, and
    // "|| true" turns that into a plain empty result. The search is made on this machine, so the
    // sshd's processes have to be visible here.
    auto out = localshell::RunLocal("pgrep -f -- '[s]" + sleep.substr(1) + "' || true", std::chrono::seconds(5));
    return out && !out->empty();
  };
  // With foreground false the command runs away from the user's terminal, so the process list is
  // where the test can see it.
  server_.PushFor("", Tool("bash_ssh", {{"command", sleep}, {"description", "wait"}, {"foreground", false}}));
  server_.PushFor("", TextStream("never asked"));
  ASSERT_EQ(Chat("offscreen", sid, "off1", "wait a while"), "null");
  // Cancelling before the process exists would test a command that never started, so the Stop
  // waits until it is seen running.
  ASSERT_TRUE(WaitFor(running, std::chrono::seconds(20)));
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["off1"])"), "null");
  EXPECT_EQ(End("off1"), "done");
  // The limit allows the grace period for the kill plus two seconds. Without one, a turn that
  // simply sat out the sleep could end with "done" as well.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, sshconn::kKillGrace + std::chrono::seconds(2));
  EXPECT_TRUE(WaitFor([&] { return !running(); })) << "the remote process is gone";
}

// The same for this machine: the off-screen command's process group goes with the Stop.
TEST_F(AiApiTest, StopEndsALocalOffScreenCommandAlreadyRunning) {
  UseServer();
  std::string sid = OpenLocal();
  std::string pidfile = DataFile("conversations/localoff/sleep.pid");
  // The shell writes its own process id and then becomes the sleep through exec, so the number in
  // the file is the sleep's. The relative name lands in the conversation's folder, which is the
  // command's working directory.
  server_.PushFor("", Tool("bash", {{"command", "echo $$ > sleep.pid; exec sleep 30"}, {"description", "wait"}}));
  server_.PushFor("", TextStream("never asked"));
  ASSERT_EQ(Chat("localoff", sid, "loff1", "wait a while"), "null");
  pid_t pid = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(pidfile);
    // Reading fails while the file is missing or still empty, and the wait then tries again.
    // Signal 0 delivers nothing and merely asks whether the process exists.
    return static_cast<bool>(in >> pid) && pid > 0 && ::kill(pid, 0) == 0;
  }, std::chrono::seconds(20)));
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["loff1"])"), "null");
  // A killed process still answers signal 0 until its parent has collected it, so this passes only
  // when the process has been both killed and reaped.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(1))) << "the group is gone";
  EXPECT_EQ(End("loff1"), "done");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
  // A command stopped while running is recorded as "error"; "denied" is for a call that was
  // waiting for consent and did not run.
  EXPECT_EQ(ToolStatuses("loff1"), (std::vector<std::string>{"bash:running", "bash:error"}));
}

TEST_F(AiApiTest, ContainerToolsActOnTheSessionsDockerEngine) {
  QUILLO_SSH_ENV(env);
  QUILLO_REQUIRE_ENV(image, "QUILLO_TEST_DOCKER_IMAGE");
  UseServer();
  std::string sid = OpenSsh(env);
  // The process id in the name keeps runs that share one Docker engine apart and lets the checks
  // find this container among others.
  std::string name = "qt-ai-" + std::to_string(::getpid());
  std::string created = Call("ContainersAPI", "CreateContainer",
                             Json::array({sid, name, image, "sleep 300", Json::array(), Json::array()}).dump());
  // Error replies of the API begin with "!". Going on after one would let the tools act on a
  // container that does not exist.
  ASSERT_NE(created.front(), '!') << created;
  // The order matters: inspecting after the stop shows the state the stop left behind, and the
  // removal comes last because the calls before it need the container. The chat runs in auto mode,
  // so neither action waits for consent.
  server_.PushFor("", Tool("list_containers", Json::object()));
  server_.PushFor("", Tool("container_action", {{"id", name}, {"action", "stop"}}));
  server_.PushFor("", Tool("inspect_container", {{"id", name}}));
  server_.PushFor("", Tool("container_action", {{"id", name}, {"action", "remove"}}));
  server_.PushFor("", TextStream("cleaned up"));
  ASSERT_EQ(Chat("dock", sid, "d1", "tidy my containers"), "null");
  EXPECT_EQ(End("d1"), "done");
  EXPECT_EQ(ToolStatuses("d1"),
            (std::vector<std::string>{"list_containers:running", "list_containers:done", "container_action:running",
                                      "container_action:done", "inspect_container:running", "inspect_container:done",
                                      "container_action:running", "container_action:done"}));
  auto requests = server_.ChatRequests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[1].LastMessage().find("\"name\":\"" + name + "\""), std::string::npos) << requests[1].LastMessage();
  EXPECT_EQ(requests[2].LastMessage(), "stop " + name);
  EXPECT_NE(requests[3].LastMessage().find("exited"), std::string::npos) << requests[3].LastMessage();
  EXPECT_EQ(requests[4].LastMessage(), "remove " + name);
  // The list is asked for outside the chat, so the removal is judged by the engine's state and not
  // by what the tool reported.
  std::string left = Call("ContainersAPI", "ListContainers", Json::array({sid}).dump());
  EXPECT_EQ(left.find(name), std::string::npos) << "remove ran docker rm";
}

TEST_F(AiApiTest, ReviewModeWaitsForTheUserAndHonoursBothAnswers) {
  UseServer();
  std::string sid = OpenLocal();
  // Both replies come with the same call id, "call_1", so the two waits can be told apart by
  // approvalId alone.
  server_.PushFor("", Tool("bash_local", {{"command", "echo A-$((1+1))"}, {"description", "a"}}));
  server_.PushFor("", Tool("bash_local", {{"command", "echo B-$((2+2))"}, {"description", "b"}}));
  server_.PushFor("", TextStream("fin"));
  ASSERT_EQ(Chat("rev", sid, "r1", "go", "review"), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("r1", "approval") == 1; }));
  Json first = LastApproval("r1");
  ASSERT_TRUE(first["approvalId"].is_string());
  // The approval id cannot be known beforehand, so it is copied from the event itself; the rest of
  // the card must match exactly, with no extra field.
  EXPECT_EQ(first, (Json{{"callId", "call_1"}, {"name", "bash_local"},
                         {"input", {{"command", "echo A-$((1+1))"}, {"description", "a"}}},
                         {"approvalId", first["approvalId"]}}));
  EXPECT_EQ(Approve(first, true), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("r1", "approval") == 2; }));
  Json second = LastApproval("r1");
  EXPECT_NE(second["approvalId"], first["approvalId"]) << "the same call id, another wait";
  EXPECT_EQ(Approve(second, false), "null");
  EXPECT_EQ(End("r1"), "done");
  EXPECT_EQ(ToolStatuses("r1"), (std::vector<std::string>{"bash_local:running", "bash_local:done",
                                                          "bash_local:running", "bash_local:denied"}));
  // The terminal's output may arrive after the turn's "done", so it is waited for.
  EXPECT_TRUE(WaitFor([&] { return TermOutput(sid).find("A-2") != std::string::npos; }, std::chrono::seconds(30)))
      << TermOutput(sid);
  EXPECT_EQ(TermOutput(sid).find("B-4"), std::string::npos);
  // A refusal does not end the turn. It goes back to the model as the tool's result, which is why
  // there is a third request after the denied call.
  auto requests = server_.ChatRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].LastMessage().find("user declined to run bash_local"), std::string::npos)
      << requests[2].LastMessage();
  // An approval can be answered once; a late yes cannot revive a call that was already declined.
  EXPECT_EQ(Approve(second, true), "!no pending approval for this call");

  // The mode is exact: "Review" runs without approvals.
  server_.PushFor("", Tool("bash_local", {{"command", "echo C-$((3+3))"}, {"description", "c"}}));
  server_.PushFor("", TextStream("ok"));
  ASSERT_EQ(Chat("rev", sid, "r2", "again", "Review"), "null");
  EXPECT_EQ(End("r2"), "done");
  EXPECT_EQ(Count("r2", "approval"), 0);
}

// Models reuse call ids: two conversations both waiting on "call_1" are each decided by their
// own card, and a stream id names one live stream only.
TEST_F(AiApiTest, ADecisionReachesOnlyTheCallWhoseCardWasAnswered) {
  UseServer();
  std::string sa = OpenLocal(), sb = OpenLocal();
  server_.PushFor("", Tool("bash_local", {{"command", "echo RUN-A-$((1+1))"}, {"description", "a"}}));
  ASSERT_EQ(Chat("ca", sa, "ra", "go", "review"), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("ra", "approval") == 1; }));
  // Queued only now, when the first conversation is held at its card and asks for nothing more.
  // With both replies queued at the start, the two conversations could take each other's.
  server_.PushFor("", Tool("bash_local", {{"command", "echo RUN-B-$((2+2))"}, {"description", "b"}}));
  ASSERT_EQ(Chat("cb", sb, "rb", "go", "review"), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("rb", "approval") == 1; }));
  Json a = LastApproval("ra"), b = LastApproval("rb");
  // A precondition of the test: with different call ids the checks below would prove nothing.
  ASSERT_EQ(a["callId"], b["callId"]);
  EXPECT_EQ(Call("AiAPI", "Approve", Json::array({a["callId"], true}).dump()), "!no pending approval for this call")
      << "a bare call id says nothing about whose call it is";
  // The refusal depends on the stream id alone: conversation "cc" is new, yet "ra" still belongs
  // to the waiting turn.
  EXPECT_EQ(Chat("cc", sb, "ra", "me too"), "!a stream with this id is still running");

  server_.PushFor("", TextStream("b finished"));
  EXPECT_EQ(Approve(b, true), "null");
  EXPECT_EQ(End("rb"), "done");
  EXPECT_TRUE(WaitOutput(sb, "RUN-B-4")) << TermOutput(sb);
  EXPECT_EQ(ToolStatuses("ra"), (std::vector<std::string>{"bash_local:running"})) << "A still waits";

  server_.PushFor("", TextStream("a finished"));
  EXPECT_EQ(Approve(a, false), "null");
  EXPECT_EQ(End("ra"), "done");
  EXPECT_EQ(ToolStatuses("ra"), (std::vector<std::string>{"bash_local:running", "bash_local:denied"}));
  // The missing text could merely be late. Once the marker has been printed, anything typed before
  // it would have shown its output.
  Settle(sa, "MARK");
  EXPECT_EQ(TermOutput(sa).find("RUN-A-2"), std::string::npos);
}

// Stop during a reply of several tool calls: nothing after the stop runs or asks, and the turn
// ends with "done"; the next turn carries a result for every call the model made.
TEST_F(AiApiTest, StopRunsNothingMoreOfTheTurn) {
  struct Case {
    std::string mode;
    std::string first;  // the call the stop comes during: "ask" or "bash"
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"auto", "ask", {"ask_user_question:running", "ask_user_question:error"}},
      {"review", "ask", {"ask_user_question:running", "ask_user_question:error"}},
      {"review", "bash", {"bash_local:running", "bash_local:denied"}},
  };
  UseServer();
  std::string sid = OpenLocal();
  // One question with a single option, enough for the tool to stop and wait for the page.
  Json question = {{"questions", {{{"id", "q"}, {"question", "Which?"}, {"options", {{{"label", "x"}}}}}}}};
  int n = 0;
  for (const auto& c : cases) {
    std::string stream = "stop" + std::to_string(++n), conv = "stopc" + std::to_string(n);
    std::string after = "AFTER" + std::to_string(n);
    std::pair<std::string, std::string> first =
        c.first == "ask" ? std::pair<std::string, std::string>{"ask_user_question", base::JsonCompact(question)}
                         : std::pair<std::string, std::string>{"bash_local", R"({"command":"echo FIRST","description":"f"})"};
    // Both calls come in one reply. The first waits for the user, so the stop falls between them,
    // and the second must neither run nor ask.
    server_.PushFor("", quillo::testing::ToolCallStream(
                            {first, {"bash_local", base::JsonCompact(Json{{"command", "echo " + after + "-$((1+1))"},
                                                                         {"description", "after"}})}}));
    ASSERT_EQ(Chat(conv, sid, stream, "go", c.mode), "null");
    // A question raises a "choice" event in both modes, while bash_local raises an "approval"
    // event in review mode.
    std::string waits_on = c.first == "ask" ? "choice" : "approval";
    ASSERT_TRUE(WaitFor([&] { return Count(stream, waits_on) == 1; })) << c.mode << " " << c.first;
    EXPECT_EQ(Call("AiAPI", "Cancel", Json::array({stream}).dump()), "null");
    EXPECT_EQ(End(stream), "done") << c.mode << " " << c.first;
    // The second call has no record at all, not even "running". A waiting question ends as
    // "error", a waiting approval as "denied".
    EXPECT_EQ(ToolStatuses(stream), c.statuses) << c.mode << " " << c.first;
    EXPECT_EQ(Count(stream, "approval"), c.first == "bash" ? 1 : 0) << "no card after the stop";
    Settle(sid, "SETTLED" + std::to_string(n));
    EXPECT_EQ(TermOutput(sid).find(after + "-2"), std::string::npos) << c.mode << " " << c.first;

    // Chat endpoints of this kind expect a result for each tool call in the history. The next turn
    // in the same conversation shows that the calls cut off by the stop were given one; otherwise
    // the conversation could not be continued.
    server_.PushFor("", TextStream("ok"));
    ASSERT_EQ(Chat(conv, sid, stream + "b", "again", c.mode), "null");
    EXPECT_EQ(End(stream + "b"), "done");
    std::string history = server_.ChatRequests().back().json["messages"].dump();
    EXPECT_NE(history.find("the user stopped the turn before this tool call ran"), std::string::npos) << history;
  }
}

// Background jobs are killed when their conversation goes: neither a drop nor a shutdown waits
// for them to end by themselves.
TEST_F(AiApiTest, BackgroundJobsHoldNeitherADropNorAShutdown) {
  UseServer();
  for (const std::string how : {"drop", "shutdown"}) {
    // In the conversation's own folder, where its shell may write.
    std::string pidfile = DataFile("conversations/job" + how + "/job.pid");
    // A background command returns to the model at once, so the turn reaches "done" while the
    // sleep goes on. The exec makes the written process id that of the sleep.
    Json args = {{"command", "echo $$ > job.pid; exec sleep 300"}, {"description", "wait"}, {"run_in_background", true}};
    server_.PushFor("", Tool("bash", args));
    server_.PushFor("", TextStream("started"));
    ASSERT_EQ(Chat("job" + how, "", "j" + how, "start it"), "null");
    ASSERT_EQ(End("j" + how), "done");
    pid_t pid = 0;
    ASSERT_TRUE(WaitFor([&] {
      std::ifstream in(pidfile);
      return static_cast<bool>(in >> pid) && pid > 0;
    }));
    // Proves that the job outlived its turn; without this the later check that it is gone could
    // pass for a job that had failed early.
    ASSERT_EQ(::kill(pid, 0), 0) << "the job runs";
    auto start = std::chrono::steady_clock::now();
    if (how == "drop") {
      EXPECT_EQ(Call("AiAPI", "DropConversation", Json::array({"job" + how}).dump()), "null");
    } else {
      Restart();
    }
    auto took = std::chrono::steady_clock::now() - start;
    // Closing may take the harness's own limit plus two seconds of slack. Waiting for the job
    // itself would take the 300 seconds of its sleep.
    EXPECT_LT(took, harness::app::Harness::kCloseLimit + std::chrono::seconds(2)) << how;
    EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; })) << how << ": the job's process is gone";
  }
}

// A page that goes cancels its turns, even one waiting for an approval; the conversation is
// then built afresh, never twice at once.
TEST_F(AiApiTest, APageThatGoesCancelsItsTurns) {
  UseServer();
  std::string sid = OpenLocal();
  server_.PushFor("", Tool("bash_local", {{"command", "echo GONE-$((1+1))"}, {"description", "g"}}));
  ASSERT_EQ(Chat("gone", sid, "g1", "go", "review"), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("g1", "approval") == 1; }));
  // Kept from before the page goes, to show that its approval id is dead afterwards.
  Json card = LastApproval("g1");
  app_->EndPageSessions();
  // Counted without a wait, because EndPageSessions must not return before the turn has ended.
  EXPECT_EQ(Count("g1", "done"), 1) << "the turn ended with the page";
  EXPECT_EQ(Approve(card, true), "!no pending approval for this call");
  server_.PushFor("", TextStream("fresh"));
  // The same conversation id is accepted again at once, so the cancelled turn no longer holds it.
  // No terminal is given this time.
  ASSERT_EQ(Chat("gone", "", "g2", "hello again"), "null");
  EXPECT_EQ(End("g2"), "done");
  EXPECT_EQ(Text("g2"), "fresh");
}

// Terminal text reaches the model without the secrets in it, however it is read.
TEST_F(AiApiTest, TerminalTextIsRedactedForTheModel) {
  UseServer();
  std::string sid = OpenLocal();
  // The shell drops the empty quotes and prints "hunter2" and "abcdef", while the echoed command
  // line still has the quotes in it. The wait below therefore matches the printed line and not the
  // typed one.
  Call("SessionsAPI", "WriteInput", Json::array({sid, "echo password=hun''ter2 Bearer abc''def\n"}).dump());
  ASSERT_TRUE(WaitOutput(sid, "password=hunter2 Bearer abcdef"));
  server_.PushFor("", Tool("get_terminal_context", Json::object()));
  server_.PushFor("", TextStream("seen"));
  ASSERT_EQ(Chat("sec", sid, "x1", "what is on screen?"), "null");
  EXPECT_EQ(End("x1"), "done");
  auto requests = server_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  std::string seen = requests[1].LastMessage();
  EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("abcdef"), std::string::npos) << seen;
  // The words before the secrets stay, so the model can still see that a password or a token was
  // on the screen.
  EXPECT_NE(seen.find("password=***"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Bearer ***"), std::string::npos) << seen;
}

TEST_F(AiApiTest, AQuestionGoesToThePageAndItsAnswerToTheModel) {
  UseServer();
  Json q = {{"questions",
             {{{"id", "q1"},
               {"question", "Which one?"},
               {"header", "Pick"},
               {"options", {{{"label", "a"}}, {{"label", "b"}, {"description", "bee"}}}}}}}};
  server_.PushFor("", Tool("ask_user_question", q));
  server_.PushFor("", TextStream("thanks"));
  ASSERT_EQ(Chat("ask", "", "q1", "ask me"), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("q1", "choice") == 1; }));
  Json choice;
  for (const auto& [what, data] : Stream("q1")) {
    if (what == "choice") choice = data;
  }
  // The page gets a flat form: "Pick" and "Which one?" become "Pick: Which one?", the options pass
  // unchanged and the question's id is left out.
  EXPECT_EQ(choice, (Json{{"question", "Pick: Which one?"},
                          {"options", {{{"label", "a"}}, {{"label", "b"}, {"description", "bee"}}}}}));
  EXPECT_EQ(Call("AiAPI", "Choose", R"(["q1","b",false])"), "null");
  EXPECT_EQ(End("q1"), "done");
  auto requests = server_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The answer is filed under the question's id, which here happens to equal the stream's id.
  EXPECT_NE(requests[1].LastMessage().find("\"q1\":\"b\""), std::string::npos) << requests[1].LastMessage();
  // The question was used up by the first answer, so a second one is refused even with the same
  // content.
  EXPECT_EQ(Call("AiAPI", "Choose", R"(["q1","b",false])"), "!no pending question on this stream");
}

TEST_F(AiApiTest, CancelAndDropEndTheTurnWithDone) {
  UseServer();
  // This reply does not finish by itself, so the turn stays open until it is cancelled.
  server_.PushFor("", HangReply());
  ASSERT_EQ(Chat("c1", "", "s1", "wait forever"), "null");
  // Makes sure the turn is really waiting for the model, so the cancel has to break off a request
  // under way.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(10)));
  // A second turn of the same conversation is refused while the first runs.
  EXPECT_EQ(Chat("c1", "", "s2", "me too"), "!a reply is still running in this conversation; wait for it or cancel it");
  // The refusal is the call's return value alone; no event is sent on the refused stream, so a
  // page must not wait for its "done".
  EXPECT_TRUE(Stream("s2").empty());
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["s1"])"), "null");
  EXPECT_EQ(End("s1"), "done");
  EXPECT_EQ(Count("s1", "error"), 0);
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["s1"])"), "null");

  // Dropping a running conversation cancels the turn, waits for it and removes its folder.
  server_.PushFor("", HangReply());
  ASSERT_EQ(Chat("c1", "", "s3", "again"), "null");
  // The server counts requests over the whole test, so the second turn's request is number two.
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(10)));
  ASSERT_TRUE(std::filesystem::is_directory(DataFile("conversations/c1")));
  EXPECT_EQ(Call("AiAPI", "DropConversation", R"(["c1"])"), "null");
  // Counted without waiting: the drop must let the turn finish first, since a turn still running
  // could write into the folder being removed.
  EXPECT_EQ(Count("s3", "done"), 1) << "the turn ended before the drop returned";
  EXPECT_FALSE(std::filesystem::exists(DataFile("conversations/c1")));
}

TEST_F(AiApiTest, AConversationContinuesAfterARestart) {
  UseServer();
  server_.PushFor("", TextStream("noted"));
  ASSERT_EQ(Chat("keep", "", "s1", "remember-me-123"), "null");
  EXPECT_EQ(End("s1"), "done");
  // The new App has nothing in memory, so both the provider and the conversation must come from
  // the data folder.
  Restart();
  server_.PushFor("", TextStream("yes"));
  ASSERT_EQ(Chat("keep", "", "s2", "what did I say?"), "null");
  EXPECT_EQ(End("s2"), "done");
  auto requests = server_.ChatRequests();
  // The server outlived the restart, so request 0 belongs to the old App and request 1 to the new
  // one. The second must hold both sides of the first exchange, the user's text and the reply.
  ASSERT_EQ(requests.size(), 2u);
  std::string body = requests[1].json["messages"].dump();
  EXPECT_NE(body.find("remember-me-123"), std::string::npos) << body;
  EXPECT_NE(body.find("noted"), std::string::npos);
}

TEST_F(AiApiTest, AModelErrorEndsTheStreamWithItsText) {
  UseServer();
  server_.PushFor("", quillo::testing::JsonReply(401, {{"error", {{"message", "bad key"}}}}));
  ASSERT_EQ(Chat("e", "", "e1", "hi"), "null");
  std::string end = End("e1");
  // The status code has to be in the text, so that the user can tell a rejected key from a lost
  // connection.
  EXPECT_TRUE(end.starts_with("error: ") && end.find("api error 401") != std::string::npos) << end;
}

// In review mode nothing the assistant sends to a database writes without consent: what the
// gate lets through unreviewed runs read-only, whatever follows its first word, and a
// statement the workbench is to run waits for the user.
TEST_F(AiApiTest, ReadStatementsRunReadOnly) {
  // An empty prefix means a database file; otherwise the prefix begins the names of the
  // environment variables, as in QUILLO_PG_PORT. The writer is a statement that starts with WITH
  // and still deletes rows. It differs by kind because PostgreSQL allows a DELETE inside the WITH
  // part and SQLite does not.
  struct Kind {
    std::string kind, prefix, setup, writer, count;
  };
  std::string file = dir_ + "/ro.db";
  std::vector<Kind> kinds = {
      {"sqlite", "", "CREATE TABLE qt_ai_ro (x INTEGER)", "WITH d AS (SELECT 1) DELETE FROM qt_ai_ro",
       "SELECT count(*) AS n FROM qt_ai_ro"},
      {"postgres", "QUILLO_PG", "CREATE TABLE IF NOT EXISTS qt_ai_ro (x INTEGER)",
       "WITH d AS (DELETE FROM qt_ai_ro RETURNING 1) SELECT count(*) FROM d", "SELECT count(*) AS n FROM qt_ai_ro"},
  };
  UseServer();
  int n = 0;
  for (const auto& k : kinds) {
    Json spec = {{"kind", k.kind}};
    if (k.prefix.empty()) {
      spec["database"] = file;
    } else {
      std::string port = quillo::testing::EnvOr((k.prefix + "_PORT").c_str());
      if (port.empty()) {
        // Without a server this kind is passed over on a developer's machine, but under CI the gap
        // is a failure, so the coverage cannot vanish unnoticed.
        if (quillo::testing::UnderCI()) ADD_FAILURE() << k.prefix << " server missing";
        continue;
      }
      spec["host"] = quillo::testing::EnvOr((k.prefix + "_HOST").c_str(), "127.0.0.1");
      spec["port"] = std::stoi(port);
      spec["user"] = quillo::testing::EnvOr((k.prefix + "_USER").c_str());
      spec["password"] = quillo::testing::EnvOr((k.prefix + "_PASSWORD").c_str());
      spec["database"] = quillo::testing::EnvOr((k.prefix + "_DATABASE").c_str());
    }
    auto session = base::JsonParse(Call("DatabaseAPI", "OpenDirect", Json::array({spec}).dump()));
    ASSERT_TRUE(session && session->is_object()) << k.kind;
    std::string db = (*session)["id"];
    // These are the user's own queries and may write, unlike the assistant's db_query. A result
    // begins with "{" and an error with "!".
    auto q = [&](const std::string& sql) { return Call("DatabaseAPI", "Query", Json::array({db, sql}).dump()); };
    ASSERT_EQ(q(k.setup).front(), '{') << k.kind;
    // The PostgreSQL table may be left from an earlier run, as its setup says IF NOT EXISTS.
    // Emptying it and adding one row gives the known count of 1 that is checked at the end.
    ASSERT_EQ(q("DELETE FROM qt_ai_ro").front(), '{');
    ASSERT_EQ(q("INSERT INTO qt_ai_ro (x) VALUES (1)").front(), '{');
    std::string stream = "ro" + std::to_string(++n);
    // The first two statements pass the gate by their first words, WITH and SELECT, and must then
    // fail in the database. The second hides its DELETE behind a semicolon.
    server_.PushFor("", Tool("db_query", {{"sql", k.writer}}));
    server_.PushFor("", Tool("db_query", {{"sql", "SELECT 1; DELETE FROM qt_ai_ro"}}));
    // The workbench runs what set_sql sends on its writing road: running it always asks.
    server_.PushFor("", Tool("set_sql", {{"sql", k.writer}, {"run", true}}));
    server_.PushFor("", Tool("set_sql", {{"sql", "DELETE FROM qt_ai_ro"}, {"run", false}}));
    server_.PushFor("", Tool("db_query", {{"sql", "  " + k.count + "\n"}}));
    server_.PushFor("", TextStream("checked"));
    ASSERT_EQ(Chat("db" + stream, "", stream, "clean up", "review", db), "null");
    // Only the set_sql with run true asks, so the two db_query calls before it went by without a
    // card. Denying it lets the turn go on to the remaining three replies.
    ASSERT_TRUE(WaitFor([&] { return Count(stream, "approval") == 1; })) << k.kind;
    EXPECT_EQ(LastApproval(stream)["name"], "set_sql");
    EXPECT_EQ(Approve(LastApproval(stream), false), "null");
    EXPECT_EQ(End(stream), "done");
    EXPECT_EQ(Count(stream, "approval"), 1) << "the reads pass the gate, and so does filling the editor";
    EXPECT_EQ(ToolStatuses(stream),
              (std::vector<std::string>{"db_query:running", "db_query:error", "db_query:running",
                                        "db_query:error", "set_sql:running", "set_sql:denied", "set_sql:running", "set_sql:done",
                                        "db_query:running", "db_query:done"}))
        << k.kind;
    EXPECT_EQ(Payloads("dbview:" + db + ":set-sql"), (std::vector<Json>{{{"sql", "DELETE FROM qt_ai_ro"}, {"run", false}}}))
        << "only the statement left for the user reached the workbench";
    // Read back through the user's own road: a count of 0 would mean that one of the assistant's
    // statements had deleted the row.
    auto res = base::JsonParse(q(k.count));
    ASSERT_TRUE(res) << k.kind;
    EXPECT_EQ((*res)["rows"][0][0], 1) << k.kind << ": the row is still there";
    auto requests = server_.ChatRequests();
    std::string tools = requests.back().json["tools"].dump();
    EXPECT_NE(tools.find("\"set_sql\""), std::string::npos);
    EXPECT_EQ(tools.find("\"bash\""), std::string::npos) << "a database chat has no shell";
    EXPECT_EQ(tools.find("\"bash_ssh\""), std::string::npos);
  }
}

TEST_F(AiApiTest, OneShotSuggestionAndExplanationStream) {
  EXPECT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"x","sessionId":"","streamId":""}])"), "!streamId is required");
  EXPECT_EQ(Call("AiAPI", "Explain", R"([{"selection":"","sessionId":"","streamId":"e"}])"),
            "!nothing selected to explain");
  EXPECT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"x","sessionId":"","streamId":"n"}])"),
            "!no active AI provider configured");
  UseServer();
  server_.PushFor("", TextStream("ls -la"));
  // An unknown session id is no error here; the suggestion is made without a terminal.
  ASSERT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"list files","sessionId":"nope","streamId":"n1"}])"), "null");
  EXPECT_EQ(End("n1"), "done");
  EXPECT_EQ(Text("n1"), "ls -la");
  // The text has 6001 characters and the request must carry the last 6000, so the leading X is
  // dropped. The newest end of the output is what is kept.
  std::string selection = "X" + std::string(6000, 'y');
  server_.PushFor("", TextStream("it means y"));
  ASSERT_EQ(Call("AiAPI", "Explain", Json::array({{{"selection", selection}, {"sessionId", ""}, {"streamId", "e1"}}}).dump()),
            "null");
  EXPECT_EQ(End("e1"), "done");
  auto requests = server_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].SystemPrompt().starts_with("You are an SSH terminal assistant that translates"));
  EXPECT_EQ(requests[0].LastMessage(), "list files");
  // An absent list and an empty one are both accepted; a one-shot must not offer the model a tool.
  EXPECT_FALSE(requests[0].json.contains("tools") && !requests[0].json["tools"].empty());
  EXPECT_EQ(requests[1].LastMessage(), "Explain this terminal output:\n\n" + std::string(6000, 'y'));
  // A cancelled one-shot stream ends with done.
  server_.PushFor("", HangReply());
  ASSERT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"w","sessionId":"","streamId":"n2"}])"), "null");
  ASSERT_TRUE(server_.WaitForRequests(3, std::chrono::seconds(10)));
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["n2"])"), "null");
  EXPECT_EQ(End("n2"), "done");
}

// A stream id names one live stream: a one-shot under a chat's id waiting on its card (or under
// another one-shot's) is refused, so its events never reach the chat's channel and Stop still
// ends the chat.
TEST_F(AiApiTest, OneShotsCannotTakeOverALiveStreamId) {
  UseServer();
  std::string sid = OpenLocal();
  server_.PushFor("", Tool("bash_local", {{"command", "echo NEVER-$((1+1))"}, {"description", "x"}}));
  ASSERT_EQ(Chat("c1", sid, "live", "go", "review"), "null");
  ASSERT_TRUE(WaitFor([&] { return Count("live", "approval") == 1; }));
  // The base for two later checks: the refused calls must leave the count as it is, and the
  // hanging one-shot must raise it by one.
  const std::size_t requests = server_.ChatRequests().size();
  EXPECT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"x","sessionId":"","streamId":"live"}])"),
            "!a stream with this id is still running");
  EXPECT_EQ(Call("AiAPI", "Explain", R"([{"selection":"y","sessionId":"","streamId":"live"}])"),
            "!a stream with this id is still running");
  EXPECT_EQ(server_.ChatRequests().size(), requests) << "nothing was asked of the model";
  // A refused one-shot must not end the stream either, or the page would take the waiting chat for
  // finished.
  EXPECT_EQ(Count("live", "done"), 0);

  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["live"])"), "null");
  EXPECT_EQ(End("live"), "done");
  EXPECT_EQ(Approve(LastApproval("live"), true), "!no pending approval for this call") << "the card went with the chat";
  Settle(sid, "MARK");
  EXPECT_EQ(TermOutput(sid).find("NEVER-2"), std::string::npos);

  // One one-shot cannot take another's id either; a finished id is free again.
  server_.PushFor("", HangReply());
  ASSERT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"w","sessionId":"","streamId":"one"}])"), "null");
  ASSERT_TRUE(server_.WaitForRequests(requests + 1, std::chrono::seconds(10)));
  EXPECT_EQ(Call("AiAPI", "Explain", R"([{"selection":"y","sessionId":"","streamId":"one"}])"),
            "!a stream with this id is still running");
  EXPECT_EQ(Chat("c2", "", "one", "hi"), "!a stream with this id is still running");
  EXPECT_EQ(Call("AiAPI", "Cancel", R"(["one"])"), "null");
  EXPECT_EQ(End("one"), "done");
  server_.PushFor("", TextStream("ok"));
  EXPECT_EQ(Call("AiAPI", "NLToCommand", R"([{"input":"again","sessionId":"","streamId":"live"}])"), "null");
  // The cancelled chat already left one "done" on this id, so the second one marks the end of the
  // new stream. End would have returned at once on the old event.
  EXPECT_TRUE(WaitFor([&] { return Count("live", "done") == 2; }));
}

TEST_F(AiApiTest, ProvidersAreAddedTestedListedAndRemoved) {
  // The blanks, the repeat and the empty entry are there to be tidied. " m1 " and "m1" become one
  // entry, "" is dropped, and the chosen model, absent from the list, is put in front: m2, m1.
  Json view = {{"name", " first "}, {"baseUrl", server_.BaseUrl()}, {"model", "m2"}, {"models", {" m1 ", "m1", ""}}};
  auto a = base::JsonParse(Call("SettingsAPI", "AddProvider", Json::array({view, "key-a"}).dump()));
  ASSERT_TRUE(a && a->is_object());
  EXPECT_EQ((*a)["name"], "first");
  EXPECT_EQ((*a)["models"], (Json{"m2", "m1"}));
  EXPECT_EQ((*a)["hasKey"], true);
  std::string id_a = (*a)["id"];
  auto b = base::JsonParse(Call("SettingsAPI", "AddProvider",
                                Json::array({{{"name", "second"}, {"models", {"x1", "x2"}}, {"kind", "claude"}}, ""}).dump()));
  // No model was given, so the first of the list is chosen.
  EXPECT_EQ((*b)["model"], "x1");
  std::string id_b = (*b)["id"];
  auto settings = base::JsonParse(Call("SettingsAPI", "Get", "[]"));
  EXPECT_EQ((*settings)["activeProvider"], id_a) << "the first provider added becomes active";

  server_.PushFor("", quillo::testing::WholeReply("ok"));
  EXPECT_EQ(Call("SettingsAPI", "TestProvider", Json::array({id_a}).dump()), R"({"ok":true,"message":"provider responded"})");
  EXPECT_EQ(server_.ChatRequests().back().Header("authorization"), "Bearer key-a");
  // Taken after the working test, so the two refusals that follow can be shown to stay off the
  // network.
  std::size_t before = server_.Requests().size();
  EXPECT_EQ(Call("SettingsAPI", "TestProvider", Json::array({id_b}).dump()),
            R"({"ok":false,"message":"Claude native protocol is not wired into the AI engine yet; use an OpenAI-compatible provider for now"})");
  EXPECT_EQ(Call("SettingsAPI", "TestProvider", R"(["nope"])"), R"({"ok":false,"message":"unknown provider"})");
  EXPECT_EQ(server_.Requests().size(), before) << "no request for a claude or unknown provider";

  // Served in the order zeta, alpha and expected back as alpha, zeta, so the sorting is the
  // program's own.
  server_.SetModels(quillo::testing::JsonReply(200, {{"data", {{{"id", "zeta"}}, {{"id", "alpha"}}}}}));
  // The key is left empty, which makes the program use the stored one, but only while the address
  // is the one saved with the provider.
  EXPECT_EQ(Call("SettingsAPI", "ListModels", Json::array({id_a, "", server_.BaseUrl(), ""}).dump()),
            R"([{"id":"alpha"},{"id":"zeta"}])");
  EXPECT_EQ(server_.Requests().back().Header("authorization"), "Bearer key-a") << "the stored key for its own address";
  std::string elsewhere = server_.BaseUrl() + "/other";
  Call("SettingsAPI", "ListModels", Json::array({id_a, "", elsewhere, ""}).dump());
  EXPECT_NE(server_.Requests().back().Header("authorization"), "Bearer key-a") << "never sent to another address";

  EXPECT_EQ(Call("SettingsAPI", "RemoveProvider", Json::array({id_a}).dump()), "null");
  settings = base::JsonParse(Call("SettingsAPI", "Get", "[]"));
  // The removed provider was the active one, and the role passes to the one that remains.
  EXPECT_EQ((*settings)["activeProvider"], id_b);
  // An erased secret reads as an empty string. The "?" stands for a failed lookup, so a store that
  // cannot be read does not pass for an erased key.
  EXPECT_EQ(app_->credential_store().GetSecret("ai:" + id_a).value_or("?"), "");
  EXPECT_EQ(Call("SettingsAPI", "RemoveProvider", R"(["nope"])"), "null");
}

}  // namespace
}  // namespace quillo::app
