/*
 * The pane operations copy their arguments into a closure and give it to OnUi, which hands it to
 * the UI thread to run against the pane manager. An Ok therefore means that the call was passed on
 * or dropped, not that the pane carried it out. Available differs: it asks the manager directly on
 * the calling thread, because it has an answer to return.
 */
#include "app/browser/browser_api.h"

#include "browser/manager.h"

namespace quillo::app {

template <typename F>
base::Status BrowserAPI::OnUi(F fn) {
  framework::Application* desktop = front_.desktop();
  browser::Manager* panes = panes_();
  if (desktop == nullptr || panes == nullptr) return base::Ok();
  // The closure may run after the caller has returned, so operations must capture ids and URLs by
  // value; a captured reference could dangle.
  desktop->RunOnUi([panes, fn = std::move(fn)] { fn(*panes); });
  return base::Ok();
}

base::Status BrowserAPI::Navigate(const std::string& id, const std::string& url) {
  return OnUi([id, url](browser::Manager& m) { m.Navigate(id, url); });
}

base::Status BrowserAPI::Open(const std::string& id, const std::string& url) { return Navigate(id, url); }

base::Status BrowserAPI::OpenTab(const std::string& id, const std::string& url) {
  return OnUi([id, url](browser::Manager& m) { m.OpenTab(id, url); });
}

base::Status BrowserAPI::Show(const std::string& id) {
  return OnUi([id](browser::Manager& m) { m.Show(id); });
}

base::Status BrowserAPI::Hide(const std::string& id) {
  return OnUi([id](browser::Manager& m) { m.Hide(id); });
}

base::Status BrowserAPI::SetRect(int x, int y, int width, int height) {
  return OnUi([=](browser::Manager& m) { m.SetRect(x, y, width, height); });
}

base::Status BrowserAPI::Back(const std::string& id) {
  return OnUi([id](browser::Manager& m) { m.Back(id); });
}

base::Status BrowserAPI::Forward(const std::string& id) {
  return OnUi([id](browser::Manager& m) { m.Forward(id); });
}

base::Status BrowserAPI::Reload(const std::string& id) {
  return OnUi([id](browser::Manager& m) { m.Reload(id); });
}

base::Status BrowserAPI::CloseTab(const std::string& id) {
  return OnUi([id](browser::Manager& m) { m.CloseTab(id); });
}

base::Status BrowserAPI::Restack(const std::string&) { return base::Ok(); }

base::Status BrowserAPI::Close() {
  return OnUi([](browser::Manager& m) { m.Close(); });
}

base::Result<bool> BrowserAPI::Available() {
  browser::Manager* panes = panes_();
  // Before the desktop is attached this answers false, not an error.
  return panes != nullptr && panes->Available();
}

}  // namespace quillo::app
