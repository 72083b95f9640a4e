/*
 * Serves test calls that return values, fail, throw, set the window title or send events to the
 * page through the shared `front_`. EchoServices swaps a maker into the service list, so each
 * EchoAPI is built around the Frontend it is handed. Emit sends from several threads under one
 * lock, while Flood cuts a repeating pattern into pieces on the calling thread. Report leaves a
 * process-wide mark that AnyReport reads without an instance.
 */
#include "app/echo_api.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/api/test_services.h"
#include "base/ids.h"
#include "events/events.h"
#include "termstream/pieces.h"

namespace quillo::app {

std::vector<ServiceEntry> EchoServices() {
  std::vector<ServiceEntry> all = TestServices();
  for (ServiceEntry& e : all) {
    if (e.name == "EchoAPI") e.make = [](Frontend& front) { return std::make_shared<EchoAPI>(front); };
  }
  return all;
}

base::Result<std::string> EchoAPI::Echo(const std::string& text) { return text; }

base::Result<int> EchoAPI::Add(int a, int b) { return a + b; }

base::Result<EchoItem> EchoAPI::Describe(const EchoItem& item) {
  EchoItem out = item;
  out.count += 1;
  return out;
}

base::Result<std::vector<EchoItem>> EchoAPI::List(int n) {
  std::vector<EchoItem> items;
  // Zero or a negative `n` skips the loop and gives an empty list; 2 gives item-0 and item-1.
  for (int i = 0; i < n; ++i) {
    EchoItem item;
    item.id = "item-" + std::to_string(i);
    item.count = i;
    items.push_back(std::move(item));
  }
  return items;
}

base::Result<std::vector<std::string>> EchoAPI::Nothing() { return std::vector<std::string>{}; }

base::Status EchoAPI::Fail(const std::string& text) { return base::Fail(text); }

base::Status EchoAPI::Throw() { throw std::runtime_error("boom"); }

base::Status EchoAPI::Emit(const std::string& name, int threads, int per_thread) {
  // Checked before any thread starts. The largest accepted request, 64 * 100000 = 6400000 events,
  // keeps `emitted` well within int.
  if (threads < 1 || threads > 64 || per_thread < 0 || per_thread > 100000) return base::Fail("emit: bad counts");
  std::mutex mu;
  int emitted = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is captured by reference and
    // stays alive until the joins below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // The number is drawn under the same lock as the Emit, so emit order is number order.
        std::lock_guard lock(mu);
        front_.Emit(name, base::Json{{"n", emitted++}, {"thread", t}});
      }
    });
  }
  for (auto& w : workers) w.join();
  return base::Ok();
}

base::Result<int> EchoAPI::Flood(const std::string& name, int bytes, int piece) {
  if (bytes < 0 || piece < 1) return base::Fail("flood: bad sizes");
  // Terminal-like: printable lines with escape sequences. Byte `at` of the stream is
  // pattern[at % kPeriod], so the page can check every byte.
  static constexpr long kPeriod = 80L * 97 * 13;
  // The period, 100880, is the least common multiple of 80, 97 and 26, so all three cycles restart
  // together. Two periods are stored so that a piece of up to one period can start at any offset
  // and still be one contiguous view.
  static const std::string pattern = [] {
    std::string p(kPeriod * 2, ' ');
    for (long at = 0; at < kPeriod * 2; ++at) {
      p[at] = at % 80 == 79 ? '\n' : (at % 97 == 0 ? '\x1b' : static_cast<char>('a' + at % 26));
    }
    return p;
  }();
  if (piece > kPeriod) return base::Fail("flood: piece too large");
  int events = 0;
  for (long produced = 0; produced < bytes; produced += piece, ++events) {
    // The last piece may be short: 10 bytes in pieces of 4 go as 4, 4 and 2, and the result is 3.
    long n = std::min<long>(piece, bytes - produced);
    std::string_view bytes = std::string_view(pattern).substr(produced % kPeriod, n);
    // A terminal's pieces go as bytes, as its sink sends them; any other event as text.
    front_.Emit(name, events::IsStreamEvent(name) ? termstream::StreamPiece(bytes) : base::Json(base::Base64Encode(bytes)));
  }
  return events;
}

base::Status EchoAPI::SetTitle(const std::string& title) {
  front_.SetWindowTitle(title);
  return base::Ok();
}

namespace {
// Shared by all instances and never cleared once set.
std::atomic<bool> reported{false};
}  // namespace

bool EchoAPI::AnyReport() { return reported.load(); }

base::Status EchoAPI::Report(const std::string& text) {
  reported = true;
  std::printf("report: %s\n", text.c_str());
  std::fflush(stdout);
  return base::Ok();
}

}  // namespace quillo::app
