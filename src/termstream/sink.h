// TerminalSink: the one road from a terminal's output to the page, for SSH shells, SSH
// exec sessions, local shells and local exec sessions alike. It owns the terminal's event
// names ("term:<id>:…" for a shell tab, "exec:<id>:…" for an exec session), cuts output
// into pieces of at most kPieceBytes raw bytes, kept as bytes (StreamPiece), and sends
// the exit, disconnected and closed payloads. Every byte a terminal prints passes Output,
// which counts it in the terminal's OutputFlow; the flow is listed in the FlowTable it is
// given under the terminal's id for as long as the sink lives, so the page's
// acknowledgements reach it (exec views acknowledge what they draw as terminal tabs do).
// Without a table nothing acknowledges the output: it pauses once the high mark is
// outstanding.
//
// Thread safety: immutable after construction; every method may be called from any
// thread. Events of one call leave in order; callers order calls among themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "events/emit.h"
#include "termstream/flow.h"

namespace quillo::termstream {

class TerminalSink {
 public:
  enum class Road { kShell, kExec };

  // A null `emit` drops every event.
  TerminalSink(events::EmitFunc emit, std::string_view id, Road road, std::shared_ptr<FlowTable> flows = nullptr);
  ~TerminalSink();
  TerminalSink(const TerminalSink&) = delete;
  TerminalSink& operator=(const TerminalSink&) = delete;

  // Nothing for empty `data`.
  void Output(std::string_view data) const;
  // {"code": …, "message": …}.
  void Exit(const base::Json& payload) const;
  // Shell tabs only: "term:<id>:disconnected" and "term:<id>:closed", null payloads.
  void Disconnected() const;
  void Closed() const;
  // Shell tabs only: "term:<id>:unresponsive" (the server stopped answering) and
  // "term:<id>:responsive" (it is heard from again), null payloads.
  void Responsive(bool answering) const;

  // The terminal's flow (its source attaches here).
  OutputFlow& flow() const { return *flow_; }

 private:
  const std::string id_;
  const events::EmitFunc emit_;
  const std::shared_ptr<OutputFlow> flow_;
  const std::shared_ptr<FlowTable> flows_;
  const std::string output_event_, exit_event_, disconnected_event_, closed_event_;
  const std::string responsive_event_, unresponsive_event_;
};

}  // namespace quillo::termstream
