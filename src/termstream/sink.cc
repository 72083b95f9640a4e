#include "termstream/sink.h"

#include "base/wake_batch.h"
#include "events/events.h"
#include "termstream/encode.h"

namespace quillo::termstream {

TerminalSink::TerminalSink(events::EmitFunc emit, std::string_view id, Road road)
    : id_(id),
      emit_(emit ? std::move(emit) : events::EmitFunc([](std::string_view, const base::Json&) {})),
      flow_(std::make_shared<OutputFlow>()),
      output_event_(road == Road::kShell ? events::TerminalOutput(id) : events::ExecOutput(id)),
      exit_event_(road == Road::kShell ? events::TerminalExit(id) : events::ExecExit(id)),
      disconnected_event_(road == Road::kShell ? events::TerminalDisconnected(id) : ""),
      closed_event_(road == Road::kShell ? events::TerminalClosed(id) : "") {
  FlowTable::Process().Add(id_, flow_);
}

TerminalSink::~TerminalSink() { FlowTable::Process().Remove(id_); }

void TerminalSink::Output(std::string_view data) const {
  // Counted first: the page may acknowledge a piece before this call returns.
  flow_->Sent(data.size());
  // One wake of the host for all the pieces, which can then leave as one frame.
  base::WakeBatch batch;
  EmitBase64(data, [this](std::string piece) { emit_(output_event_, base::Json(std::move(piece))); });
}

void TerminalSink::Exit(const base::Json& payload) const { emit_(exit_event_, payload); }

void TerminalSink::Disconnected() const {
  if (!disconnected_event_.empty()) emit_(disconnected_event_, nullptr);
}

void TerminalSink::Closed() const {
  if (!closed_event_.empty()) emit_(closed_event_, nullptr);
}

}  // namespace quillo::termstream
