#include "sshconn/socks5.h"

#include <arpa/inet.h>

namespace quillo::sshconn::socks5 {
namespace {

constexpr char kVersion = 0x05;
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kNoAcceptable = 0xFF;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIPv4 = 0x01, kDomain = 0x03, kIPv6 = 0x04;

const base::Error kBadVersion("unsupported socks version");
const base::Error kNoAuthMethod("no acceptable auth method");
const base::Error kOnlyConnect("only CONNECT supported");
const base::Error kBadAddressType("unsupported address type");
const base::Error kNulInName("socks request: host name holds a NUL byte");
const base::Error kShortRead("socks request: read failed");
const base::Error kWriteFailed("socks: write failed");

}  // namespace

std::string Reply(ReplyCode code) {
  std::string r(10, '\0');
  r[0] = kVersion;
  r[1] = static_cast<char>(code);
  r[3] = static_cast<char>(kIPv4);
  return r;
}

base::Status Handshake(const ReadExactly& read, const WriteAll& write) {
  char head[2];
  if (!read(head, 2)) return base::Fail(kShortRead);
  if (head[0] != kVersion) return base::Fail(kBadVersion);
  std::string methods(static_cast<unsigned char>(head[1]), '\0');
  if (!methods.empty() && !read(methods.data(), methods.size())) return base::Fail(kShortRead);
  if (methods.find(static_cast<char>(kNoAuth)) == std::string::npos) {
    (void)write(std::string{kVersion, static_cast<char>(kNoAcceptable)});
    return base::Fail(kNoAuthMethod);
  }
  if (!write(std::string{kVersion, static_cast<char>(kNoAuth)})) return base::Fail(kWriteFailed);
  return base::Ok();
}

Request ReadRequest(const ReadExactly& read, const WriteAll& write) {
  auto refuse = [&](ReplyCode code, const base::Error& err) {
    (void)write(Reply(code));
    return Request{std::unexpected(err), true};
  };
  auto fail = [](const base::Error& err) { return Request{std::unexpected(err), false}; };

  unsigned char head[4];
  if (!read(reinterpret_cast<char*>(head), 4)) return fail(kShortRead);
  if (head[0] != kVersion) return fail(kBadVersion);
  if (head[1] != kConnect) return refuse(ReplyCode::kCommandNotSupported, kOnlyConnect);

  std::string host;
  switch (head[3]) {
    case kIPv4:
    case kIPv6: {
      const bool v4 = head[3] == kIPv4;
      unsigned char addr[16];
      if (!read(reinterpret_cast<char*>(addr), v4 ? 4 : 16)) return fail(kShortRead);
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(v4 ? AF_INET : AF_INET6, addr, text, sizeof text) == nullptr) return fail(kShortRead);
      host = text;
      // inet_ntop writes a mapped address as ::ffff:1.2.3.4; the plain dotted form is meant.
      if (!v4 && host.rfind("::ffff:", 0) == 0 && host.find('.') != std::string::npos) host.erase(0, 7);
      break;
    }
    case kDomain: {
      unsigned char len;
      if (!read(reinterpret_cast<char*>(&len), 1)) return fail(kShortRead);
      host.assign(len, '\0');
      if (len > 0 && !read(host.data(), len)) return fail(kShortRead);
      // The name goes on as C text: a NUL would cut it to another host than the one asked for.
      if (host.find('\0') != std::string::npos) return refuse(ReplyCode::kGeneralFailure, kNulInName);
      break;
    }
    default:
      return refuse(ReplyCode::kAddressTypeNotSupported, kBadAddressType);
  }
  unsigned char port[2];
  if (!read(reinterpret_cast<char*>(port), 2)) return fail(kShortRead);
  std::string port_text = std::to_string((port[0] << 8) | port[1]);
  if (host.find(':') != std::string::npos) return Request{"[" + host + "]:" + port_text, false};
  return Request{host + ":" + port_text, false};
}

}  // namespace quillo::sshconn::socks5
