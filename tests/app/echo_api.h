// EchoAPI: a service for tests only, bound like a product service, with operations that
// exercise the bridge: echoes, records, errors, an exception, ordered events from several
// threads, a flood of stream events and the window title.
//
// Thread safety: every operation may run concurrently.
#pragma once

#include <string>
#include <vector>

#include "app/api/EchoAPI.h"
#include "app/frontend.h"
#include "app/service_entry.h"
#include "base/error.h"

namespace quillo::app {

// The tests' services with their makers (EchoAPI gets the road to the page).
std::vector<ServiceEntry> EchoServices();

class EchoAPI {
 public:
  explicit EchoAPI(Frontend& front) : front_(front) {}

  base::Result<std::string> Echo(const std::string& text);
  base::Result<int> Add(int a, int b);
  base::Result<EchoItem> Describe(const EchoItem& item);
  base::Result<std::vector<EchoItem>> List(int n);
  base::Result<std::vector<std::string>> Nothing();
  base::Status Fail(const std::string& text);
  base::Status Throw();
  // `threads` threads each emit `perThread` events {"n": emit number within this call,
  // "thread": t};
  // returns when all were emitted.
  base::Status Emit(const std::string& name, int threads, int per_thread);
  // Emits `bytes` of terminal-like output as base64 pieces of at most `piece` raw bytes;
  // returns the number of events.
  base::Result<int> Flood(const std::string& name, int bytes, int piece);
  base::Status SetTitle(const std::string& title);
  // Writes "report: <text>" to standard output (the smoke test reads it).
  base::Status Report(const std::string& text);
  // Whether any page of this process has reported yet; from any thread. The desktop test
  // host stops offering its start-up script then, so an idle window is idle.
  static bool AnyReport();

 private:
  Frontend& front_;
};

}  // namespace quillo::app
