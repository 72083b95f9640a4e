// SSH servers as users run them (scripts/servers/sshpeers.sh), through the services as the
// page calls them: password logins that go through keyboard-interactive, accounts without
// a shell, login banners, a server with one session per connection, servers without SFTP,
// names that are not UTF-8 over three SFTP servers, and podman as the remote docker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "service_fixture.h"
#include "sftpops/remote_dir.h"
#include "ssh_env.h"
#include "testing/env.h"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using sshconn::testing::SshEnv;
using testing::ServiceTest;

std::string Q(const std::string& s) { return base::Json(s).dump(); }

// The port of a server of sshpeers.sh ("KBD", "DROPBEAR", …), 0 when absent.
int PeerPort(const std::string& name) {
  return std::atoi(::quillo::testing::EnvOr(("QUILLO_TEST_" + name + "_PORT").c_str(), "0").c_str());
}

std::string PeerLog(const std::string& name) {
  auto text = base::ReadFile(::quillo::testing::EnvOr("QUILLO_TEST_SSHPEERS_DIR") + "/" + name + ".log");
  return text ? *text : "";
}

#define QUILLO_PEERS_ENV(env)                                                   \
  QUILLO_SSH_ENV(env);                                                          \
  QUILLO_REQUIRE_ENV(env##_peers_, "QUILLO_TEST_SSHPEERS_DIR")

class PeersTest : public ServiceTest {
 protected:
  std::string SpecJson(const SshEnv& env, int port, const std::string& password, const std::string& user = "") {
    return R"({"host":")" + env.host + R"(","port":)" + std::to_string(port) + R"(,"user":")" +
           (user.empty() ? env.user : user) + R"(","authMode":"password","password":)" + Q(password) + "}";
  }
  // ConnectDirect as the page's direct connection does: the session id, or "!" + the error.
  std::string Connect(const SshEnv& env, int port, const std::string& user = "") {
    return Connect(SpecJson(env, port, env.password, user));
  }
  std::string Connect(const std::string& spec) {
    std::string got = Call("SessionsAPI", "ConnectDirect", "[" + spec + ",80,24]");
    auto info = base::JsonParse(got);
    if (!info || !info->is_object()) return got;
    return (*info)["id"].get<std::string>();
  }
  // Types a marker and waits for the shell to answer it.
  bool ShellAnswers(const std::string& id) {
    std::string line = Q("echo READY-$((40+2))\n");
    if (Call("SessionsAPI", "WriteInput", "[" + Q(id) + "," + line + "]") != "null") return false;
    return WaitOutput(id, "READY-42");
  }
};

TEST_F(PeersTest, PasswordLogsInWhereverTheServerTakesIt) {
  QUILLO_PEERS_ENV(env);
  struct Case {
    const char* server;  // "" for the main test sshd (the password method)
    const char* log;     // the server's log, and what it says of the login
    const char* accepted;
  };
  const Case cases[] = {
      {"", "", ""},
      {"KBD", "kbd", "Accepted keyboard-interactive/pam for"},
      {"DROPBEAR", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    int port = *c.server ? PeerPort(c.server) : env.port;
    ASSERT_NE(port, 0);
    std::string id = Connect(env, port);
    ASSERT_NE(id.rfind("!", 0), 0u) << id;
    EXPECT_TRUE(ShellAnswers(id));
    if (*c.log) {
      EXPECT_NE(PeerLog(c.log).find(c.accepted), std::string::npos);
    }
    EXPECT_EQ(Call("SessionsAPI", "Disconnect", "[" + Q(id) + "]"), "null");
  }
}

TEST_F(PeersTest, KeyboardInteractiveGetsThePasswordOnlyForItsPasswordPrompt) {
  QUILLO_PEERS_ENV(env);
  // A second factor after the password: the code prompt is not answered with it.
  std::string two = Connect(env, PeerPort("2FA"));
  EXPECT_EQ(two, "!ssh: unable to authenticate: the server asks for more than a password");
  std::string log = PeerLog("2fa");
  EXPECT_EQ(log.find("Accepted"), std::string::npos);
  EXPECT_EQ(log.find("Invalid verification code"), std::string::npos) << "the password went to the code prompt";
  // A wrong password is answered once and refused as any refused login.
  std::string wrong = Connect(SpecJson(env, PeerPort("KBD"), env.password + "-wrong"));
  EXPECT_EQ(wrong, "!ssh: unable to authenticate: permission denied (password)");
}

TEST_F(PeersTest, AccountWithoutShellKeepsItsConnectionForFiles) {
  QUILLO_PEERS_ENV(env);
  struct Case {
    const char* server;
    const char* said;  // what the server prints before it ends the shell
  };
  for (const Case& c : {Case{"SFTPONLY", "This service allows sftp connections only."}, Case{"NOTTY", ""}}) {
    SCOPED_TRACE(c.server);
    const int port = PeerPort(c.server);
    std::string id = Connect(env, port);
    ASSERT_NE(id.rfind("!", 0), 0u) << id;
    ASSERT_TRUE(WaitOutput(id, "the server offers no shell"));
    std::string out = TermOutput(id);
    EXPECT_LT(out.find(c.said), out.find("the server offers no shell"));
    // Files work beside the missing shell, on the same connection.
    auto rows = base::JsonParse(Call("SftpAPI", "List", "[" + Q(id) + "," + Q("/home/" + env.user) + "]"));
    EXPECT_TRUE(rows && rows->is_array());
    EXPECT_EQ(Call("SessionsAPI", "WriteInput", "[" + Q(id) + ",\"ls\\n\"]"), "!the server offers no shell");
    EXPECT_EQ(EventCount("term:" + id + ":exit"), 0);
    EXPECT_EQ(sshconn::testing::ServerConnections(port), 1);
    // Until the user closes the tab.
    EXPECT_EQ(Call("SessionsAPI", "Disconnect", "[" + Q(id) + "]"), "null");
    EXPECT_TRUE(WaitFor([&] { return EventCount("term:" + id + ":disconnected") == 1; }));
    EXPECT_EQ(EventCount("term:" + id + ":closed"), 1);
    EXPECT_TRUE(WaitFor([&] { return sshconn::testing::ServerConnections(port) == 0; }));
  }
}

TEST_F(PeersTest, BannerComesBeforeTheShell) {
  QUILLO_PEERS_ENV(env);
  auto banner = base::ReadFile(::quillo::testing::EnvOr("QUILLO_TEST_BANNER_TEXT_FILE"));
  ASSERT_TRUE(banner.has_value());
  std::string id = Connect(env, PeerPort("BANNER"));
  ASSERT_NE(id.rfind("!", 0), 0u) << id;
  ASSERT_TRUE(ShellAnswers(id));
  std::string out = TermOutput(id);
  std::string first_line = (*banner).substr(0, (*banner).find('\n'));
  EXPECT_EQ(out.rfind(first_line + "\r\n", 0), 0u) << out.substr(0, 200);
}

TEST_F(PeersTest, OneSessionPerConnectionIsSaidSo) {
  QUILLO_PEERS_ENV(env);
  std::string id = Connect(env, PeerPort("ONESESSION"));
  ASSERT_NE(id.rfind("!", 0), 0u) << id;
  ASSERT_TRUE(ShellAnswers(id));
  const std::string refused = "!the server refused another channel on this connection: ";
  for (const char* call : {"[\"SftpAPI\",\"List\"]", "[\"ContainersAPI\",\"Availability\"]",
                           "[\"SessionsAPI\",\"SystemStats\"]"}) {
    auto c = base::JsonParse(call);
    std::string args = std::string((*c)[1]) == "List" ? "[" + Q(id) + ",\"\"]" : "[" + Q(id) + "]";
    std::string got = Call((*c)[0].get<std::string>(), (*c)[1].get<std::string>(), args);
    EXPECT_EQ(got.rfind(refused, 0), 0u) << call << ": " << got;
  }
  // The assistant's yes-or-no probe stays a no; the terminal goes on.
  EXPECT_EQ(Call("ContainersAPI", "Available", "[" + Q(id) + "]"), "false");
  EXPECT_TRUE(ShellAnswers(id));
}

TEST_F(PeersTest, DockerMissingIsNotAvailableRatherThanAnError) {
  QUILLO_PEERS_ENV(env);
  // Dropbear's sessions have no DOCKER_HOST: the client finds no engine and says so.
  std::string id = Connect(env, PeerPort("DROPBEAR"));
  ASSERT_NE(id.rfind("!", 0), 0u) << id;
  EXPECT_EQ(Call("ContainersAPI", "Availability", "[" + Q(id) + "]"), "false");
  EXPECT_EQ(Call("ContainersAPI", "Availability", "[\"nope\"]"), "!session not found");
}

TEST_F(PeersTest, ServerWithoutSftpSaysSoInItsOwnWords) {
  QUILLO_PEERS_ENV(env);
  struct Case {
    const char* server;
    const char* detail;  // in the error after the condition
  };
  // OpenSSH drops a subsystem's standard error: a missing program shows as its exit status.
  for (const Case& c : {Case{"NOSFTP", "subsystem"}, Case{"BADSFTP", "exit status 127"},
                        Case{"GITONLY", "This account serves git only."}}) {
    SCOPED_TRACE(c.server);
    std::string id = Connect(env, PeerPort(c.server));
    ASSERT_NE(id.rfind("!", 0), 0u) << id;
    std::string got = Call("SftpAPI", "List", "[" + Q(id) + ",\"\"]");
    EXPECT_EQ(got.rfind("!this server offers no SFTP: ", 0), 0u) << got;
    EXPECT_NE(got.find(c.detail), std::string::npos) << got;
    if (std::string(c.server) != "GITONLY") {
      EXPECT_TRUE(ShellAnswers(id)) << "the terminal is not disturbed";
    }
  }
}

// A name in Latin-1 (e9 is "é" there, and no UTF-8 on its own), made on the server.
const std::string kLatin1Name = "latin1-\xe9.txt";
const std::string kLatin1Renamed = "moved-\xe9\xe8.txt";

TEST_F(PeersTest, NamesThatAreNotUtf8KeepTheirBytesThroughEveryOperation) {
  QUILLO_PEERS_ENV(env);
  for (const char* server : {"", "GESFTP", "DROPBEAR"}) {
    SCOPED_TRACE(*server ? server : "internal-sftp");
    std::string id = Connect(env, *server ? PeerPort(server) : env.port);
    ASSERT_NE(id.rfind("!", 0), 0u) << id;
    sftpops::testing::RemoteDir remote(env.user);
    remote.File(kLatin1Name, "bytes kept");
    const std::string s = Q(id);

    auto rows = base::JsonParse(Call("SftpAPI", "List", "[" + s + "," + Q(remote.root()) + "]"));
    ASSERT_TRUE(rows && rows->is_array() && rows->size() == 1) << (rows ? rows->dump() : "");
    const base::Json& row = (*rows)[0];
    EXPECT_EQ(row["name"], "latin1-\\xe9.txt");
    ASSERT_EQ(row["nameBytes"], base::Base64Encode(kLatin1Name));
    // The page sends the name back in its byte form: U+0000 and the base64.
    const std::string name = Q(std::string(1, '\0') + row["nameBytes"].get<std::string>());
    std::string path = Call("SftpAPI", "Resolve", "[" + s + "," + Q(remote.root()) + "," + name + "]");
    ASSERT_EQ(path.rfind("\"\\u0000", 0), 0u) << path;
    EXPECT_EQ(Call("SftpAPI", "ReadText", "[" + s + "," + path + "]"), Q("bytes kept"));

    std::string local = sshconn::testing::TempDir("latin1") + "/copy.txt";
    std::string tid = base::NewUuid();
    ASSERT_EQ(Call("SftpAPI", "DownloadToFile", "[" + s + "," + path + "," + Q(local) + "," + Q(tid) + "]"), "null");
    ASSERT_TRUE(WaitFor([&] { return EventCount("sftp:" + tid + ":done") + EventCount("sftp:" + tid + ":error") > 0; }));
    EXPECT_EQ(base::ReadFile(local).value_or("?"), "bytes kept");

    const std::string renamed = Q(std::string(1, '\0') + base::Base64Encode(remote.Path(kLatin1Renamed)));
    EXPECT_EQ(Call("SftpAPI", "Rename", "[" + s + "," + path + "," + renamed + "]"), "null");
    EXPECT_FALSE(remote.Exists(kLatin1Name));
    EXPECT_EQ(remote.Read(kLatin1Renamed), "bytes kept");
    EXPECT_EQ(Call("SftpAPI", "Chmod", "[" + s + "," + renamed + ",\"600\"]"), "null");
    EXPECT_EQ(Call("SftpAPI", "Remove", "[" + s + "," + renamed + "]"), "null");
    EXPECT_FALSE(remote.Exists(kLatin1Renamed));
    EXPECT_EQ(Call("SftpAPI", "Remove", "[" + s + ",\"\\u0000not base64!\"]").rfind("!remote path: ", 0), 0u);
    EXPECT_EQ(Call("SessionsAPI", "Disconnect", "[" + s + "]"), "null");
  }
}

TEST_F(PeersTest, PodmanAsDockerListsWhatItHolds) {
  QUILLO_PEERS_ENV(env);
  QUILLO_REQUIRE_ENV(pod_user, "QUILLO_TEST_PODMAN_USER");
  std::string id = Connect(env, PeerPort("PODMAN"), pod_user);
  ASSERT_NE(id.rfind("!", 0), 0u) << id;
  const std::string s = Q(id);
  EXPECT_EQ(Call("ContainersAPI", "Availability", "[" + s + "]"), "true");
  const std::string name = "quillo-pod-" + base::NewUuid().substr(0, 8);
  std::string made = Call("ContainersAPI", "CreateContainer",
                          "[" + s + "," + Q(name) + ",\"quillo-test/busybox:latest\",\"sleep 600\",[],[]]");
  ASSERT_EQ(made.rfind("!", 0), std::string::npos) << made;

  auto containers = base::JsonParse(Call("ContainersAPI", "ListContainers", "[" + s + "]"));
  ASSERT_TRUE(containers && containers->is_array()) << (containers ? containers->dump() : "");
  bool seen = false;
  for (const base::Json& c : *containers) {
    if (c["name"] != name) continue;
    seen = true;
    EXPECT_EQ(c["state"], "running");
    EXPECT_EQ(c["image"], "localhost/quillo-test/busybox:latest");
    EXPECT_GT(c["created"].get<std::int64_t>(), 1700000000);
    EXPECT_FALSE(c["id"].get<std::string>().empty());
  }
  EXPECT_TRUE(seen) << containers->dump();
  std::string images = Call("ContainersAPI", "ListImages", "[" + s + "]");
  EXPECT_NE(images.find(R"("tag":"localhost/quillo-test/busybox:latest")"), std::string::npos) << images;
  EXPECT_EQ(images.find(R"("size":0)"), std::string::npos) << images;
  std::string networks = Call("ContainersAPI", "ListNetworks", "[" + s + "]");
  EXPECT_NE(networks.find(R"("name":"podman")"), std::string::npos) << networks;
  auto detail = base::JsonParse(Call("ContainersAPI", "InspectContainer", "[" + s + "," + Q(name) + "]"));
  ASSERT_TRUE(detail && detail->is_object());
  EXPECT_EQ((*detail)["name"], name);
  EXPECT_EQ((*detail)["cmd"], "sleep 600");

  // A pull that fails: podman's only error is its exit status; the reason is in its lines.
  const std::string pull = base::NewUuid();
  ASSERT_EQ(Call("ContainersAPI", "PullImage", "[" + s + ",\"127.0.0.1:1/quillo/none:latest\"," + Q(pull) + "]"), "null");
  ASSERT_TRUE(WaitFor([&] { return EventCount("image:" + pull + ":error") == 1; }, 60s));
  std::string why = Payloads("image:" + pull + ":error")[0].get<std::string>();
  EXPECT_NE(why.find("connection refused"), std::string::npos) << why;
  EXPECT_NE(why.find("(exit status 125)"), std::string::npos) << why;

  EXPECT_EQ(Call("ContainersAPI", "StopContainer", "[" + s + "," + Q(name) + "]"), "null");
  EXPECT_EQ(Call("ContainersAPI", "RemoveContainer", "[" + s + "," + Q(name) + "]"), "null");
  EXPECT_EQ(Call("ContainersAPI", "ListContainers", "[" + s + "]").find(name), std::string::npos);
}

}  // namespace
}  // namespace quillo::app
