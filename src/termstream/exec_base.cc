/*
 * Sets up an exec session's identity and output sink, and guards its changeable title.
 */
#include "termstream/exec_base.h"

#include "base/ids.h"

namespace quillo::termstream {

// `sink_` is built from `id_`, so `id_` must stay declared before it in the class.
ExecBase::ExecBase(std::string parent_id, std::string title, events::EmitFunc emit,
                   std::shared_ptr<FlowTable> flows)
    : id_(base::NewUuid()),
      parent_id_(std::move(parent_id)),
      sink_(std::move(emit), id_, TerminalSink::Road::kExec, std::move(flows)),
      title_(std::move(title)) {}

std::string ExecBase::title() const {
  base::MutexLock lock(&title_mu_);
  return title_;
}

void ExecBase::set_title(std::string title) {
  base::MutexLock lock(&title_mu_);
  title_ = std::move(title);
}

}  // namespace quillo::termstream
