#include "termstream/flow.h"

#include <algorithm>
#include <vector>

namespace quillo::termstream {

void OutputFlow::SetPausedLocked(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (source_) source_(paused);
}

void OutputFlow::Sent(std::size_t n) {
  base::MutexLock lock(&mu_);
  outstanding_ += n;
  if (outstanding_ >= high_) SetPausedLocked(true);
}

void OutputFlow::Acked(std::size_t n) {
  base::MutexLock lock(&mu_);
  outstanding_ -= std::min(n, outstanding_);
  if (outstanding_ <= low_) SetPausedLocked(false);
}

void OutputFlow::Release() {
  base::MutexLock lock(&mu_);
  outstanding_ = 0;
  SetPausedLocked(false);
}

void OutputFlow::Attach(Source source) {
  base::MutexLock lock(&mu_);
  source_ = std::move(source);
  if (source_ && paused_) source_(true);
}

void OutputFlow::Detach() {
  base::MutexLock lock(&mu_);
  source_ = nullptr;
}

bool OutputFlow::Paused() const {
  base::MutexLock lock(&mu_);
  return paused_;
}

std::size_t OutputFlow::Outstanding() const {
  base::MutexLock lock(&mu_);
  return outstanding_;
}

FlowTable& FlowTable::Process() {
  static FlowTable* table = new FlowTable;  // never destroyed: sinks may outlive main
  return *table;
}

void FlowTable::Add(const std::string& id, std::shared_ptr<OutputFlow> flow) {
  base::MutexLock lock(&mu_);
  flows_[id] = std::move(flow);
}

void FlowTable::Remove(const std::string& id) {
  base::MutexLock lock(&mu_);
  flows_.erase(id);
}

bool FlowTable::Ack(std::string_view id, std::size_t n) {
  std::shared_ptr<OutputFlow> flow;
  {
    base::MutexLock lock(&mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return false;
    flow = it->second;
  }
  flow->Acked(n);
  return true;
}

void FlowTable::ReleaseAll() {
  std::vector<std::shared_ptr<OutputFlow>> all;
  {
    base::MutexLock lock(&mu_);
    for (auto& [id, flow] : flows_) all.push_back(flow);
  }
  for (auto& flow : all) flow->Release();
}

}  // namespace quillo::termstream
