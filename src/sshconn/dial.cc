#include "sshconn/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "sshconn/agent.h"
#include "sshconn/tcp_socket.h"

namespace quillo::sshconn {

const base::Error kAsksMoreThanPassword("the server asks for more than a password");

namespace {

// libssh's own host-key algorithm order, used when a known key's type goes first.
constexpr const char* kHostKeyAlgorithms[] = {
    "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", "rsa-sha2-512", "rsa-sha2-256",
};

std::string PreferHostKeyType(const std::string& type) {
  std::vector<std::string> first;
  if (type == "ssh-rsa") {
    first = {"rsa-sha2-512", "rsa-sha2-256"};
  } else {
    first = {type};
  }
  std::string list;
  for (const std::string& a : first) list += (list.empty() ? "" : ",") + a;
  for (const char* a : kHostKeyAlgorithms) {
    bool dup = false;
    for (const std::string& f : first) dup = dup || f == a;
    if (!dup) list += std::string(",") + a;
  }
  return list;
}

// True when the key text is an encrypted OpenSSH or PEM private key.
bool LooksEncrypted(const std::string& text) {
  if (text.find("ENCRYPTED") != std::string::npos) return true;  // PEM: Proc-Type or PKCS#8
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  std::size_t b = text.find(begin);
  std::size_t e = text.find("-----END OPENSSH PRIVATE KEY-----");
  if (b == std::string::npos || e == std::string::npos || e < b) return false;
  std::string body;
  for (char c : text.substr(b + begin.size(), e - b - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  base::Result<std::string> raw = base::Base64Decode(body);
  const std::string magic("openssh-key-v1\0", 15);
  if (!raw || raw->size() < magic.size() + 4 || raw->compare(0, magic.size(), magic) != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + magic.size();
  std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  if (raw->size() < magic.size() + 4 + n) return false;
  return raw->compare(magic.size() + 4, n, "none") != 0;
}

// The one authentication method of a dial, built before anything touches the network.
struct Auth {
  enum Kind { kPassword, kKey, kAgent } kind = kPassword;
  ssh_key key = nullptr;
  int agent_fd = -1;

  Auth() = default;
  Auth(Auth&& o) noexcept : kind(o.kind), key(o.key), agent_fd(o.agent_fd) {
    o.key = nullptr;
    o.agent_fd = -1;
  }
  Auth& operator=(Auth&&) = delete;
  ~Auth() {
    if (key != nullptr) ssh_key_free(key);
    if (agent_fd >= 0) close(agent_fd);
  }
};

base::Result<Auth> BuildAuth(const Spec& spec) {
  Auth auth;
  if (spec.auth_mode.empty() || spec.auth_mode == kAuthPassword) return auth;
  if (spec.auth_mode == kAuthKey) {
    if (spec.private_key.empty()) return base::Fail("private key is required for key auth");
    const char* pass = spec.passphrase.empty() ? nullptr : spec.passphrase.c_str();
    if (ssh_pki_import_privkey_base64(spec.private_key.c_str(), pass, nullptr, nullptr, &auth.key) != SSH_OK) {
      auth.key = nullptr;
      std::string cause = pass == nullptr && LooksEncrypted(spec.private_key) ? "this private key is passphrase protected"
                          : pass != nullptr ? "invalid key or wrong passphrase"
                                            : "invalid or unsupported key format";
      return base::Fail(base::Error::Wrap("parse private key", base::Error(cause)));
    }
    auth.kind = Auth::kKey;
    return auth;
  }
  if (spec.auth_mode == kAuthAgent) {
    base::Result<int> fd = ConnectAgent("no agent available");
    if (!fd) return std::unexpected(fd.error());
    auth.kind = Auth::kAgent;
    auth.agent_fd = *fd;
    return auth;
  }
  return base::Fail("unsupported auth mode " + base::Quote(spec.auth_mode));
}

// Info requests answered in one keyboard-interactive exchange at most: a server that keeps
// sending them (PAM conversations end in one or two) is not waited on for ever.
constexpr int kMaxKbdIntRounds = 8;
// A login banner is a notice; more than this of it is not shown.
constexpr std::size_t kMaxBannerBytes = 16 * 1024;

// The banner as the terminal shows it. It comes from a server not yet logged in to, and a
// terminal acts on control and escape sequences (a clipboard write, a title, a report typed
// back into the shell): lines end in CR LF, tabs stay, every other control or non-printable
// rune and every invalid byte shows as base::Quote writes it. At most kMaxBannerBytes, cut
// between runes.
std::string TerminalBanner(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const base::DecodedRune d = base::DecodeRune(raw, i);
    const std::string_view rune = raw.substr(i, d.size);
    i += d.size;
    std::string shown;
    if (d.rune == '\r' && i < raw.size() && raw[i] == '\n') continue;  // the line break below writes it
    if (d.rune == '\n') {
      shown = "\r\n";
    } else if (d.rune == '\t' || (base::IsPrintRune(d.rune) && !(d.rune == base::kReplacementChar && d.size == 1))) {
      shown = rune;
    } else {
      std::string quoted = base::Quote(rune);
      shown = quoted.substr(1, quoted.size() - 2);
    }
    if (out.size() + shown.size() + 2 > kMaxBannerBytes) break;  // room for the last line's end
    out += shown;
  }
  if (!out.empty() && !out.ends_with('\n')) out += "\r\n";
  return out;
}

bool ContainsFolded(std::string_view text, std::string_view word) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

// A hidden prompt for the account's password, not for a code, token or one-time password.
bool AsksForPassword(std::string_view prompt, bool echo) {
  if (echo) return false;
  if (!ContainsFolded(prompt, "password") && prompt.find("密码") == std::string_view::npos) return false;
  for (std::string_view other : {"one-time", "one time", "otp", "token", "code", "一次性", "验证码"}) {
    if (ContainsFolded(prompt, other)) return false;
  }
  return true;
}

// Servers that take passwords only through keyboard-interactive (PAM) ask for it there: the
// password answers its one hidden password prompt, once. Anything else it asks (a code, a
// second password round) is not answered with the password.
int KeyboardInteractive(ssh_session s, const std::string& password, bool& more_than_password) {
  bool answered = false;
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    if (round >= kMaxKbdIntRounds || n > 1) {
      more_than_password = true;
      return SSH_AUTH_DENIED;
    }
    if (n == 1) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(s, 0, &echo);
      if (prompt == nullptr || !AsksForPassword(prompt, echo != 0)) {
        more_than_password = true;
        return SSH_AUTH_DENIED;
      }
      if (answered) return SSH_AUTH_DENIED;  // asked again: the password was refused
      if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) < 0) return SSH_AUTH_ERROR;
      answered = true;
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// The password, by the plain method when the server offers it, else (or when it refuses
// it) through keyboard-interactive.
int PasswordLogin(ssh_session s, const std::string& password, bool& more_than_password) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) return rc;
  int methods = ssh_userauth_list(s, nullptr);
  // A server that names no method gets the password, as before.
  if (methods == 0 || (methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
    rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc != SSH_AUTH_DENIED && rc != SSH_AUTH_PARTIAL) return rc;
    methods = ssh_userauth_list(s, nullptr);
  }
  if ((methods & SSH_AUTH_METHOD_INTERACTIVE) == 0) return rc;
  return KeyboardInteractive(s, password, more_than_password);
}

base::Error Aborted(const base::Context& ctx, std::string_view stage) {
  std::optional<base::Error> why = ctx.Err();
  base::Error cause = why ? *why : base::kCanceled;
  if (why && base::Is(*why, base::kDeadlineExceeded)) {
    return base::Error::Wrapping(std::string(stage) + ": i/o timeout", cause);
  }
  return base::Error::Wrap(stage, cause);
}

base::Result<int> TcpConnect(const std::string& host, int port, const std::string& address, const base::Context& ctx) {
  const std::string stage = "dial tcp " + address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::Fail(stage + ": lookup " + host + ": " + gai_strerror(rc));
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = errno;
        close(fd);
        continue;
      }
      // Short slices, so a cancel or the deadline ends the wait promptly.
      for (;;) {
        if (ctx.Done()) {
          close(fd);
          freeaddrinfo(res);
          return base::Fail(Aborted(ctx, stage));
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = err;
        close(fd);
        continue;
      }
    }
    freeaddrinfo(res);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // keystrokes go out at once
    return fd;
  }
  freeaddrinfo(res);
  return base::Fail(stage + ": connect: " + base::ErrnoText(last));
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

std::string DialAddress(const Spec& spec) { return JoinHostPort(spec.host, spec.port > 0 ? spec.port : 22); }

base::Result<std::shared_ptr<Conn>> Dial(const HostKeyCallback& host_keys, const Spec& spec,
                                         const DialOptions& options) {
  if (spec.host.empty()) return base::Fail("host is required");
  if (spec.user.empty()) return base::Fail("user is required");
  base::Result<Auth> auth = BuildAuth(spec);
  if (!auth) return std::unexpected(auth.error());

  int port = spec.port > 0 ? spec.port : 22;
  std::string address = DialAddress(spec);
  base::Context ctx = options.ctx.WithTimeout(options.timeout);
  base::Result<int> fd = TcpConnect(spec.host, port, address, ctx);
  if (!fd) return std::unexpected(fd.error());
  std::string remote = PeerAddress(*fd);

  // Closed here unless the connection takes it. Declared before the watchdog below, so it
  // closes only once the watchdog is gone.
  struct SocketGuard {
    std::optional<HandedSocket> socket;
    ~SocketGuard() {
      if (socket) socket->Close();
    }
  } guard{HandedSocket(*fd)};
  ssh_session s = ssh_new();
  if (s == nullptr) return base::Fail("ssh: cannot create session");
  bool no = false;
  long timeout_s = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.timeout).count()) + 1;
  ssh_options_set(s, SSH_OPTIONS_HOST, spec.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, spec.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh would reorder host-key types by the user's known-hosts files; trust is ours.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s);
  if (host_keys.known_type) {
    std::string type = host_keys.known_type(address, remote);
    if (!type.empty()) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, PreferHostKeyType(type).c_str());
  }
  int sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  const HandedSocket& handed = *guard.socket;

  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Conn>> {
    ssh_disconnect(s);
    ssh_free(s);
    return base::Fail(std::move(err));
  };
  const std::string stage = "ssh: handshake with " + address;
  {
    // A stalled server: shutting the socket down makes every blocked libssh call return.
    base::CancelCallback watchdog(ctx, [&handed] { handed.Shutdown(); });
    if (ssh_connect(s) != SSH_OK) {
      return fail(ctx.Done() ? Aborted(ctx, stage) : base::Error("ssh: " + std::string(ssh_get_error(s))));
    }
    ssh_key server_key = nullptr;
    char* b64 = nullptr;
    if (ssh_get_server_publickey(s, &server_key) != SSH_OK ||
        ssh_pki_export_pubkey_base64(server_key, &b64) != SSH_OK) {
      if (server_key != nullptr) ssh_key_free(server_key);
      return fail(base::Error("ssh: server sent no usable host key"));
    }
    ssh_key_free(server_key);
    base::Result<std::string> blob = base::Base64Decode(b64);
    ssh_string_free_char(b64);
    if (!blob) return fail(base::Error("ssh: server sent no usable host key"));
    if (host_keys.check) {
      base::Status trusted = host_keys.check(address, remote, *blob);
      if (!trusted) return fail(trusted.error());
    }

    int rc = SSH_AUTH_ERROR;
    const char* method = "password";
    bool more_than_password = false;
    switch (auth->kind) {
      case Auth::kPassword:
        rc = PasswordLogin(s, spec.password, more_than_password);
        break;
      case Auth::kKey:
        method = "publickey";
        rc = ssh_userauth_publickey(s, nullptr, auth->key);
        break;
      case Auth::kAgent:
        method = "agent";
        if (ssh_set_agent_socket(s, auth->agent_fd) == SSH_OK) auth->agent_fd = -1;  // libssh closes it
        rc = ssh_userauth_agent(s, nullptr);
        break;
    }
    if (rc != SSH_AUTH_SUCCESS) {
      if (ctx.Done()) return fail(Aborted(ctx, stage));
      if (rc == SSH_AUTH_ERROR) return fail(base::Error("ssh: authenticate: " + std::string(ssh_get_error(s))));
      if (more_than_password) {
        return fail(base::Error::Wrap("ssh: unable to authenticate", kAsksMoreThanPassword));
      }
      return fail(base::Error(std::string("ssh: unable to authenticate: permission denied (") + method + ")"));
    }
  }
  if (ctx.Done()) return fail(Aborted(ctx, stage));
  if (options.banner != nullptr) {
    char* banner = ssh_get_issue_banner(s);
    if (banner != nullptr) {
      *options.banner = TerminalBanner(banner);
      ssh_string_free_char(banner);
    }
  }
  HandedSocket socket = *guard.socket;
  guard.socket.reset();
  return Conn::Start(s, socket, std::move(remote), options.conn);
}

}  // namespace quillo::sshconn
