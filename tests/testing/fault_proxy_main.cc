// quillo-fault-proxy HOST PORT — the fault proxy as a process, for tests that are not C++
// (the page tests spawn it). It prints "port N" once it listens, then reads one command a
// line on standard input and answers each with "ok", a figure line, or "error: …":
//   pass | stall on|off | refuse on|off | throttle BYTES_PER_S | delay MS | drop-after BYTES
//   reset | stats  (answers "live N accepted N relayed N")
// It ends when standard input closes.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/fault_proxy.h"

namespace {

bool Number(const std::string& text, std::int64_t& out) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

bool Switch(const std::string& text, bool& out) {
  if (text != "on" && text != "off") return false;
  out = text == "on";
  return true;
}

std::string Apply(quillo::testing::FaultProxy& proxy, const std::string& line) {
  std::istringstream words(line);
  std::string verb, arg, extra;
  words >> verb >> arg >> extra;
  if (!extra.empty()) return "error: too many words";
  std::int64_t n = 0;
  bool on = false;
  if (verb == "pass" && arg.empty()) {
    proxy.Pass();
  } else if (verb == "reset" && arg.empty()) {
    proxy.Reset();
  } else if (verb == "stats" && arg.empty()) {
    return "live " + std::to_string(proxy.Live()) + " accepted " + std::to_string(proxy.Accepted()) +
           " relayed " + std::to_string(proxy.Relayed());
  } else if (verb == "stall" && Switch(arg, on)) {
    proxy.Stall(on);
  } else if (verb == "refuse" && Switch(arg, on)) {
    proxy.Refuse(on);
  } else if (verb == "throttle" && Number(arg, n) && n >= 0) {
    proxy.Throttle(n);
  } else if (verb == "delay" && Number(arg, n) && n >= 0) {
    proxy.Delay(std::chrono::milliseconds(n));
  } else if (verb == "drop-after" && Number(arg, n)) {
    proxy.DropAfter(n);
  } else {
    return "error: unknown command: " + line;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t port = 0;
  if (argc != 3 || !Number(argv[2], port) || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: quillo-fault-proxy HOST PORT\n");
    return 2;
  }
  quillo::testing::FaultProxy proxy(argv[1], static_cast<int>(port));
  if (!proxy.ok()) {
    std::fprintf(stderr, "quillo-fault-proxy: cannot listen\n");
    return 1;
  }
  std::cout << "port " << proxy.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << Apply(proxy, line) << std::endl;
  }
  return 0;
}
