// ExecBase: what an SSH exec session and a local exec session share: their own id, the id
// of the terminal they were opened from, a title the opener may change, and the output
// road of an exec session ("exec:<id>:output", "exec:<id>:exit").
//
// Thread safety: every method may be called from any thread; the title has its own lock.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "events/emit.h"
#include "termstream/sink.h"

namespace quillo::termstream {

class ExecBase {
 public:
  ExecBase(const ExecBase&) = delete;
  ExecBase& operator=(const ExecBase&) = delete;

  const std::string& id() const { return id_; }
  const std::string& parent_id() const { return parent_id_; }
  // The command (or shell) it runs unless the opener set its own.
  std::string title() const;
  void set_title(std::string title);

 protected:
  // A fresh random id; the output's flow is listed in `flows`.
  ExecBase(std::string parent_id, std::string title, events::EmitFunc emit, std::shared_ptr<FlowTable> flows);
  ~ExecBase() = default;

  const TerminalSink& sink() const { return sink_; }

 private:
  const std::string id_;
  const std::string parent_id_;
  const TerminalSink sink_;
  mutable base::Mutex title_mu_;
  std::string title_ GUARDED_BY(title_mu_);
};

}  // namespace quillo::termstream
