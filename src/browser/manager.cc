/*
 * Maps tab ids to native panes and keeps their addresses, place and visibility in step with what
 * the page asks for. Ensure is the one place that makes a pane; Navigate, OpenTab and Show go
 * through it after checking that a pane host exists. Showing a pane needs three things that may
 * arrive in any order (the tab is active, it has an address, a rectangle is known), so
 * RevealActive is tried again after each change that could complete them.
 */
#include "browser/manager.h"

namespace quillo::browser {

// An empty address passes: Ensure takes it to mean that the pane keeps what it has.
bool Manager::Refused(const std::string& url) const {
  if (url.empty() || framework::IsPaneUrl(url)) return false;
  log_.Warn("[browser] address refused", {{"url", url}});
  return true;
}

Manager::Tab* Manager::Ensure(const std::string& tab, const std::string& url) {
  if (auto it = tabs_.find(tab); it != tabs_.end()) {
    if (!url.empty()) {
      panes_->Load(tab, url);
      it->second.navigated = true;
    }
    return &it->second;
  }
  // The pane is made before the map entry, so a failure leaves no entry behind and a later call
  // tries again.
  if (!panes_->Create(tab, url.empty() ? "about:blank" : url)) {
    log_.Error("[browser] child window embed failed; tab dropped");
    return nullptr;
  }
  Tab& t = tabs_[tab];
  t.navigated = !url.empty();
  if (has_rect_) panes_->Place(tab, rect_);
  return &t;
}

void Manager::Layout() {
  if (!has_rect_) return;
  for (const auto& [id, t] : tabs_) panes_->Place(id, rect_);
}

void Manager::RevealActive() {
  if (!has_rect_) return;
  auto it = tabs_.find(active_);
  if (it != tabs_.end() && it->second.navigated) panes_->SetVisible(active_, true);
}

void Manager::Navigate(const std::string& tab, const std::string& url) {
  if (panes_ == nullptr) {
    log_.Warn("[browser] main window not ready; navigation dropped");
    return;
  }
  if (Refused(url)) return;
  if (Ensure(tab, url) == nullptr) return;
  Layout();
  if (tab == active_) RevealActive();
}

void Manager::OpenTab(const std::string& tab, const std::string& url) {
  if (panes_ == nullptr) {
    log_.Warn("[browser] main window not ready; new tab dropped");
    return;
  }
  if (Refused(url)) return;
  (void)Ensure(tab, url);
}

void Manager::Show(const std::string& tab) {
  if (panes_ == nullptr) return;
  // A tab not seen before gets a blank pane with navigated false, so it stays hidden until
  // Navigate gives it an address.
  if (Ensure(tab, "") == nullptr) return;
  active_ = tab;
  for (const auto& entry : tabs_) {
    if (entry.first != tab) panes_->SetVisible(entry.first, false);
  }
  Layout();
  RevealActive();
}

void Manager::Hide(const std::string& tab) {
  // Without this, the next SetRect or Navigate would reveal the pane again through RevealActive.
  if (tab == active_) active_.clear();
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return;
  panes_->SetVisible(tab, false);
}

void Manager::SetRect(int x, int y, int width, int height) {
  rect_ = {x, y, width, height};
  has_rect_ = true;
  if (panes_ == nullptr) return;
  Layout();  // hidden panes move too, so none shows at an old place later
  RevealActive();  // the active pane may have waited for its first rectangle
}

void Manager::Back(const std::string& tab) {
  // An entry exists only once Ensure has made a pane, so a known tab implies that panes_ is set.
  if (tabs_.contains(tab)) panes_->Back(tab);
}

void Manager::Forward(const std::string& tab) {
  if (tabs_.contains(tab)) panes_->Forward(tab);
}

void Manager::Reload(const std::string& tab) {
  if (tabs_.contains(tab)) panes_->Reload(tab);
}

void Manager::CloseTab(const std::string& tab) {
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return;
  const std::string id = tab;  // `tab` may be the key erased below
  if (id == active_) active_.clear();
  tabs_.erase(it);
  panes_->Destroy(id);
}

void Manager::Close() {
  while (!tabs_.empty()) CloseTab(tabs_.begin()->first);
  active_.clear();
}

}  // namespace quillo::browser
