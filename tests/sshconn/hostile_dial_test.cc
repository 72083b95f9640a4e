// Password logins and login banners against a scripted server that does what a real one
// will not (hostile_sshd.h): endless or oversized keyboard-interactive requests, a stall
// once the password came, banners of megabytes or full of escape sequences.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "hostile_sshd.h"
#include "sshconn/dial.h"
#include "sshconn/manager.h"
#include "ssh_env.h"
#include "tcp_peers.h"
#include "testing/wait.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::AnyKey;
using testing::EventLog;
using testing::HostilePrompt;
using testing::HostileScript;
using testing::HostileSshd;

const std::string kPassword = "s3cret-Pa55word";
const std::string kAsksMore = "ssh: unable to authenticate: the server asks for more than a password";
const std::string kDenied = "ssh: unable to authenticate: permission denied (password)";
// The info requests one login answers at most (kMaxKbdIntRounds in dial.cc), plus the one
// that finds the bound spent.
constexpr int kRoundsAtMost = 8 + 1;

Spec PasswordSpec(const HostileSshd& sshd) {
  Spec s;
  s.host = "127.0.0.1";
  s.port = sshd.port();
  s.user = "someone";
  s.auth_mode = kAuthPassword;
  s.password = kPassword;
  return s;
}

// Dials and closes; the error text, or "" for a login that got in.
std::string DialText(const HostileSshd& sshd, DialOptions options = {}) {
  base::Result<std::shared_ptr<Conn>> c = Dial(AnyKey(), PasswordSpec(sshd), options);
  if (!c) return c.error().message();
  (*c)->Close();
  EXPECT_TRUE((*c)->WaitEnded(5s));
  return "";
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

// A login against a script: the error it should end with ("" for logged in) and the answers
// the password may be given to.
struct LoginCase {
  const char* name;
  HostileScript script;
  std::string want;
  std::vector<std::string> answers;
};

std::vector<HostilePrompt> Prompts(int n, const std::string& text) { return std::vector<HostilePrompt>(n, {text}); }

TEST(HostileDialTest, KeyboardInteractiveAnswersOnlyItsOnePasswordPromptOnce) {
  const std::string big(1 << 20, 'x');
  const std::vector<LoginCase> cases = {
      {"one password prompt", {.rounds = {Prompts(1, "Password: ")}}, "", {kPassword}},
      {"zero prompts for ever", {.rounds = {{}}, .endless = true}, kAsksMore, {}},
      {"password prompts for ever", {.rounds = {Prompts(1, "Password: ")}, .endless = true}, kDenied, {kPassword}},
      {"password asked again after the answer",
       {.rounds = {Prompts(1, "Password: "), Prompts(1, "Password: ")}},
       kDenied,
       {kPassword}},
      {"three password prompts at once", {.rounds = {Prompts(3, "Password: ")}}, kAsksMore, {}},
      {"a hundred prompts", {.rounds = {Prompts(100, "Password: ")}}, kAsksMore, {}},
      {"password prompt with echo on", {.rounds = {{{"Password: ", true}}}}, kAsksMore, {}},
      {"prompt of 100 KB naming the password", {.rounds = {Prompts(1, big.substr(0, 100000) + " Password: ")}}, "",
       {kPassword}},
      {"prompt of 100 KB naming a code", {.rounds = {Prompts(1, big.substr(0, 100000) + " Password code: ")}},
       kAsksMore, {}},
      {"password prompt not UTF-8", {.rounds = {Prompts(1, "Password f\xfcr \xff\xfe: ")}}, "", {kPassword}},
      {"prompt in Latin-1 only", {.rounds = {Prompts(1, "Mot de passe \xe0 usage unique: ")}}, kAsksMore, {}},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostileSshd sshd(c.script);
    ASSERT_TRUE(sshd.ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DialText(sshd), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(sshd.Answers(), c.answers) << "the password went where it was not asked for";
    EXPECT_LE(sshd.Rounds(), kRoundsAtMost);
  }
}

// A server that offers the plain method but takes the password only through
// keyboard-interactive (PAM behind both): the refusal of the one leads to the other, and the
// password still answers nothing but its own prompt.
TEST(HostileDialTest, RefusedPlainPasswordFallsBackToKeyboardInteractive) {
  const std::vector<LoginCase> cases = {
      {"password prompt after the refusal", {.rounds = {Prompts(1, "Password: ")}, .refuse_password = true}, "",
       {kPassword}},
      {"a code prompt after the refusal",
       {.rounds = {Prompts(1, "Verification code: ")}, .refuse_password = true},
       kAsksMore,
       {}},
      {"refused both ways",
       {.rounds = {Prompts(1, "Password: ")}, .accept = false, .refuse_password = true},
       kDenied,
       {kPassword}},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostileSshd sshd(c.script);
    ASSERT_TRUE(sshd.ok());
    EXPECT_EQ(DialText(sshd), c.want);
    EXPECT_EQ(sshd.Passwords(), std::vector<std::string>{kPassword}) << "the plain method was not tried once";
    EXPECT_EQ(sshd.Answers(), c.answers) << "the password went where it was not asked for";
  }
}

TEST(HostileDialTest, WhatLibsshCannotReadEndsTheDialInItsTime) {
  // Past what libssh takes (a packet of at most 256 KiB, 256 prompts) libssh drops the
  // message and goes on waiting for the reply: the dial's time limit ends it, nothing is
  // answered and the socket is closed.
  struct Case {
    const char* name;
    HostileScript script;
  };
  const std::string big(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"prompt of 1 MB", {.rounds = {Prompts(1, big + " Password: ")}}},
      {"300 prompts", {.rounds = {Prompts(300, "Password: ")}}},
      {"banner of 4 MB", {.rounds = {Prompts(1, "Password: ")}, .banner = std::string(4 << 20, 'b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileSshd sshd(c.script);
    ASSERT_TRUE(sshd.ok());
    DialOptions options;
    options.timeout = 1s;
    std::string banner;
    options.banner = &banner;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DialText(sshd, options), "ssh: handshake with 127.0.0.1:" + std::to_string(sshd.port()) + ": i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(sshd.Answers().empty());
    EXPECT_TRUE(banner.empty());
    EXPECT_FALSE(testing::HoldsSocketTo(sshd.port()));
  }
}

TEST(HostileDialTest, ServerStalledAfterThePasswordEndsTheDialInItsTime) {
  HostileSshd sshd({.rounds = {Prompts(1, "Password: ")}, .stall_after_answer = true});
  ASSERT_TRUE(sshd.ok());
  const std::string address = "127.0.0.1:" + std::to_string(sshd.port());

  // The dial's own time limit.
  DialOptions quick;
  quick.timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  base::Result<std::shared_ptr<Conn>> c = Dial(AnyKey(), PasswordSpec(sshd), quick);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "ssh: handshake with " + address + ": i/o timeout");
  EXPECT_TRUE(base::Is(c.error(), base::kDeadlineExceeded));
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(sshd.Answers(), std::vector<std::string>{kPassword});

  // A cancel (the tab closed while connecting) ends it as soon, well before the limit.
  DialOptions cancel;
  cancel.ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    ::quillo::testing::WaitFor([&] { return sshd.Answers().size() == 2; }, 10s);
    cancel.ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  c = Dial(AnyKey(), PasswordSpec(sshd), cancel);
  took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::kCanceled)) << c.error().message();
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(testing::HoldsSocketTo(sshd.port())) << "a stalled dial leaves its socket behind";
}

TEST(HostileDialTest, BannerIsCutAndCannotDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string banner;
    std::string want;  // "" when only the bounds are checked
  };
  std::string wide;  // two-byte runes, so a byte cut would split one
  for (int i = 0; i < 20000; ++i) wide += "\xc3\xa9";
  const std::vector<Case> cases = {
      {"plain lines", "Authorised use only.\nSecond line", "Authorised use only.\r\nSecond line\r\n"},
      {"lines in CR LF, tabs", "a\r\n\tb\r\n", "a\r\n\tb\r\n"},
      {"escape sequences",
       "\x1b]52;c;cm0gLXJmIH4K\a\x1b[2J\x1b]0;owned\x07\x1b[6n\x1bP+q544e\x1b\\\rover\b\x7f\xc2\x9b"
       "31m\xe2\x80\xae",
       "\\x1b]52;c;cm0gLXJmIH4K\\a\\x1b[2J\\x1b]0;owned\\a\\x1b[6n\\x1bP+q544e\\x1b\\\\rover\\b\\x7f\\u009b31m"
       "\\u202e\r\n"},
      {"not UTF-8", "caf\xe9 \xff\xfe ok\n", "caf\\xe9 \\xff\\xfe ok\r\n"},
      {"200 KB", std::string(200 * 1024, 'b'), ""},
      {"many short lines", std::string(100 * 1024, '\n'), ""},
      {"escape after escape", std::string(100 * 1024, '\x1b'), ""},
      {"two-byte runes past the bound", wide, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileSshd sshd({.rounds = {Prompts(1, "Password: ")}, .banner = c.banner});
    ASSERT_TRUE(sshd.ok());
    DialOptions options;
    std::string banner;
    options.banner = &banner;
    ASSERT_EQ(DialText(sshd, options), "");
    if (!c.want.empty()) {
      EXPECT_EQ(banner, c.want);
    }
    EXPECT_LE(banner.size(), 16u * 1024);
    EXPECT_GT(banner.size(), 0u);
    EXPECT_TRUE(ValidUtf8(banner));
    EXPECT_TRUE(banner.ends_with("\r\n"));
    for (char ch : banner) {
      unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 || ch == '\r' || ch == '\n' || ch == '\t') << "control byte " << int(u);
      if (u < 0x20 && u != '\r' && u != '\n' && u != '\t') break;
    }
  }
}

// Through the session manager as the page uses it: what reaches the terminal, the logs and
// the errors, for a login that gets in and ones that do not.
TEST(HostileDialTest, TerminalGetsTheShownBannerAndThePasswordAppearsNowhere) {
  std::vector<std::string> log_lines;
  base::Mutex log_mu;
  auto logger = std::make_shared<base::Logger>(base::LogLevel::kInfo, [&](std::string_view line) {
    base::MutexLock lock(&log_mu);
    log_lines.emplace_back(line);
  });
  SessionOptions options;
  options.dial_timeout = 700ms;
  SessionManager m(logger, options);
  m.ConfigureHostKeys(testing::TempDir("data") + "/known_hosts", "tofu");
  EventLog events;

  HostileSshd in({.rounds = {Prompts(1, "Password: ")}, .banner = "Welcome\x1b]52;c;ZXZpbA==\a\n"});
  ASSERT_TRUE(in.ok());
  auto s = m.PrepareSession(PasswordSpec(in), 80, 24, events.Func());
  ASSERT_TRUE(s);
  base::Status st = m.Dial((*s)->id());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(events.WaitOutput((*s)->id(), "ZXZpbA==\\a\r\n"));
  EXPECT_EQ(events.Output((*s)->id()), "Welcome\\x1b]52;c;ZXZpbA==\\a\r\n");
  EXPECT_EQ((*s)->TerminalContext(1 << 20), "Welcome\\x1b]52;c;ZXZpbA==\\a\r\n");
  EXPECT_TRUE(m.Disconnect((*s)->id()));

  std::vector<std::string> errors;
  std::vector<std::string> ids = {(*s)->id()};
  for (const HostileScript& script : {HostileScript{.rounds = {{}}, .endless = true},
                                      HostileScript{.rounds = {Prompts(1, "Password: ")}, .accept = false},
                                      HostileScript{.rounds = {Prompts(1, "Password: ")}, .stall_after_answer = true}}) {
    HostileSshd out(script);
    ASSERT_TRUE(out.ok());
    auto failing = m.PrepareSession(PasswordSpec(out), 80, 24, events.Func());
    ASSERT_TRUE(failing);
    ids.push_back((*failing)->id());
    base::Status refused = m.Dial((*failing)->id());
    ASSERT_FALSE(refused);
    errors.push_back(refused.error().message());
  }
  EXPECT_EQ(errors[0], kAsksMore);
  EXPECT_EQ(errors[1], kDenied);
  EXPECT_NE(errors[2].find("i/o timeout"), std::string::npos) << errors[2];

  for (const std::string& e : errors) EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
  base::MutexLock lock(&log_mu);
  for (const std::string& line : log_lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  for (const EventLog::Event& e : events.Events()) EXPECT_EQ(e.payload.dump().find(kPassword), std::string::npos) << e.name;
  for (const std::string& id : ids) EXPECT_EQ(events.Output(id).find(kPassword), std::string::npos) << id;
}

}  // namespace
}  // namespace quillo::sshconn
