// quillo-serve's WebSocket: the upgrade request, the frames after it, and the page's calls
// inside them. The first byte picks which of the three the rest of the input is.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "framework/serve_host.h"

using namespace quillo;

namespace {

struct Host {
  base::Logger quiet{base::LogLevel::kError, [](std::string_view) {}};
  framework::ServeHost host;
  std::thread loop;

  static framework::ApplicationOptions Options(const base::Logger* log) {
    framework::ApplicationOptions o;
    o.name = "fuzz";
    o.log = log;
    (void)o.bindings.Add(framework::Method{"Echo", "Say", 1, [](const base::Json& args) -> base::Result<base::Json> {
                                             return args[0];
                                           }});
    return o;
  }
  Host() : host(Options(&quiet), framework::ServeOptions{}) {
    if (!host.Listen()) __builtin_trap();
    framework::WindowOptions main;
    main.name = "main";
    host.CreateWindow(main);
    loop = std::thread([this] { (void)host.Run(); });
  }
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads what arrives until `until` is seen, the peer closes, or a short wait passes.
std::string ReadSome(int fd, std::string_view until, int wait_ms) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

// One client text frame, masked as a browser sends it.
std::string TextFrame(std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x81);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host* h = new Host();  // lives for the whole run
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string port = std::to_string(h->host.Port());
  int fd = Connect(h->host.Port());
  if (mode == 0) {  // an HTTP request of any shape
    SendAll(fd, rest);
  } else {
    SendAll(fd, "GET /_quillo/ws?token=" + h->host.Token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                    "\r\nOrigin: http://127.0.0.1:" + port +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // A refused upgrade is the fault; a slow one is not: two loaded cores, with the host still
    // ending the last input's connection, took over ten seconds to answer.
    if (ReadSome(fd, "\r\n\r\n", 60000).find(" 101 ") == std::string::npos) __builtin_trap();
    SendAll(fd, mode == 1 ? std::string(rest) : TextFrame(rest));
  }
  shutdown(fd, SHUT_WR);
  (void)ReadSome(fd, "", 200);
  close(fd);
  return 0;
}
