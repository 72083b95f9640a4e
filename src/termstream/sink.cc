/*
 * Turns a terminal's output and state changes into named events for one emit function. The
 * constructor builds the names from the road and leaves the shell-only ones empty for exec
 * sessions; the methods test for an empty name instead of remembering the road. Output runs
 * through the flow's counter, then the piece cutter, then emit.
 */
#include "termstream/sink.h"

#include "base/wake_batch.h"
#include "events/events.h"
#include "termstream/pieces.h"

namespace quillo::termstream {

// A null `emit` becomes a function that does nothing, so the methods call emit_ without a test.
TerminalSink::TerminalSink(events::EmitFunc emit, std::string_view id, Road road, std::shared_ptr<FlowTable> flows)
    : id_(id),
      emit_(emit ? std::move(emit) : events::EmitFunc([](std::string_view, const base::Json&) {})),
      flow_(std::make_shared<OutputFlow>()),
      flows_(std::move(flows)),
      output_event_(road == Road::kShell ? events::TerminalOutput(id) : events::ExecOutput(id)),
      exit_event_(road == Road::kShell ? events::TerminalExit(id) : events::ExecExit(id)),
      disconnected_event_(road == Road::kShell ? events::TerminalDisconnected(id) : ""),
      closed_event_(road == Road::kShell ? events::TerminalClosed(id) : ""),
      responsive_event_(road == Road::kShell ? events::TerminalResponsive(id) : ""),
      unresponsive_event_(road == Road::kShell ? events::TerminalUnresponsive(id) : "") {
  if (flows_) flows_->Add(id_, flow_);
}

TerminalSink::~TerminalSink() {
  if (flows_) flows_->Remove(id_);
}

void TerminalSink::Output(std::string_view data) const {
  // Counted first: the page may acknowledge a piece before this call returns.
  flow_->Sent(data.size());
  // One wake of the host for all the pieces, which can then leave as one frame.
  base::WakeBatch batch;
  // StreamPiece copies the view's bytes into the payload, so what emit_ receives does not point
  // into the caller's buffer.
  EmitPieces(data, [this](std::string_view piece) { emit_(output_event_, StreamPiece(piece)); });
}

void TerminalSink::Exit(const base::Json& payload) const { emit_(exit_event_, payload); }

void TerminalSink::Disconnected() const {
  if (!disconnected_event_.empty()) emit_(disconnected_event_, nullptr);
}

void TerminalSink::Responsive(bool answering) const {
  const std::string& name = answering ? responsive_event_ : unresponsive_event_;
  if (!name.empty()) emit_(name, nullptr);
}

void TerminalSink::Closed() const {
  if (!closed_event_.empty()) emit_(closed_event_, nullptr);
}

}  // namespace quillo::termstream
