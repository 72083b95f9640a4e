// The standard-stream transport: a plug-in run as a child process (its own process group)
// that reads one JSON-RPC message a line on its standard input and answers on its standard
// output.
//
// One reading task owns the child's output: it splits standard output into lines (a line
// past kMaxLine is dropped whole, so a hostile child cannot grow memory without bound),
// hands each answer to the request waiting for its id, keeps the last kMaxStderr bytes of
// standard error, and reaps the child once its output has ended. The transport dies for
// good when the output ends or a write fails; waiting requests then fail at once.
//
// Thread safety: Call and Notify may run on many threads at once; Close, Stderr and DeadErr
// from any thread. Locks: wmu_ (writes), pmu_ (waiting requests), dead_mu_ and stderr_mu_
// each guard their own fields and are never held together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/process.h"
#include "harness/mcp/client.h"
#include "harness/mcp/protocol.h"

namespace harness::mcp {

class StdioTransport final : public Transport {
 public:
  static constexpr std::size_t kMaxLine = 8 << 20;
  static constexpr std::size_t kMaxStderr = 16 << 10;

  // Starts `command` (program, then arguments; no shell) with our environment followed by
  // `extra_env` ("NAME=value"), in our current folder. Fails with "启动插件 %s: %w".
  static quillo::base::Result<std::shared_ptr<StdioTransport>> Start(const std::vector<std::string>& command,
                                                                    const std::vector<std::string>& extra_env);
  ~StdioTransport() override;  // kills a child still running and waits for the reading task

  quillo::base::Result<std::optional<quillo::base::Json>> Call(const quillo::base::Context& ctx, std::string_view method,
                                                               const quillo::base::Json& params) override;
  // Ends the child's input, waits up to 3 s for its output to end, else kills it.
  quillo::base::Status Close() override;
  quillo::base::Status Notify(const quillo::base::Context& ctx, std::string_view method,
                              const quillo::base::Json& params) override;

  // What the child wrote to its standard error (the last kMaxStderr bytes).
  std::string Stderr() const;
  std::optional<quillo::base::Error> DeadErr() const;
  // Kills the child's group and returns once it has been reaped.
  void KillAndReap();

 private:
  struct Waiter {
    std::optional<RpcResponse> answer;
  };

  explicit StdioTransport(std::unique_ptr<quillo::base::Process> proc) : proc_(std::move(proc)) {}
  void ReadLoop();
  void HandleLine(std::string_view line);
  void KeepStderr(std::string_view chunk);
  void MarkDead(const quillo::base::Error& err);
  void FailAll() EXCLUDES(pmu_, dead_mu_);

  std::unique_ptr<quillo::base::Process> proc_;
  std::thread reader_;

  quillo::base::Mutex wmu_;  // serialises writes to (and the closing of) standard input
  std::atomic<std::int64_t> next_id_{0};

  mutable quillo::base::Mutex pmu_;
  quillo::base::CondVar changed_;  // an answer arrived, the output ended, or a context ended
  std::map<std::int64_t, Waiter*> pending_ GUARDED_BY(pmu_);
  bool done_ GUARDED_BY(pmu_) = false;  // the reading task has finished with the output

  mutable quillo::base::Mutex dead_mu_;
  std::optional<quillo::base::Error> dead_err_ GUARDED_BY(dead_mu_);

  mutable quillo::base::Mutex stderr_mu_;
  std::string stderr_ GUARDED_BY(stderr_mu_);
};

// Starts the child and runs the handshake; `ctx` bounds the handshake only. A failed
// handshake stops the child and returns only once it has been reaped. An empty command
// fails with "stdio 插件命令为空".
quillo::base::Result<std::unique_ptr<Client>> DialStdio(const quillo::base::Context& ctx,
                                                        const std::vector<std::string>& command,
                                                        const std::vector<std::string>& extra_env);

}  // namespace harness::mcp
