/*
 * Keeps browser panes by id, each a web view stacked over the main page. Create builds the view
 * hidden, SetVisible reveals it and Place moves it; the other calls look the id up in views_ and
 * do nothing when it is unknown. Addresses are checked with IsPaneUrl in Create and Load, and
 * again in OnDecidePolicy for navigations inside the pane. views_ holds plain pointers to widgets
 * the overlay owns, so Destroy must drop both together.
 */
#include "framework/gtk_panes.h"

#include <algorithm>

namespace quillo::framework {

GtkPanes::~GtkPanes() {
  while (!views_.empty()) Destroy(views_.begin()->first);
}

WebKitWebView* GtkPanes::Find(const std::string& id) const {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second;
}

// An id already in use counts as success and its pane keeps the page it has; `url` is not loaded
// then.
bool GtkPanes::Create(const std::string& id, const std::string& url) {
  if (Find(id) != nullptr) return true;
  GtkOverlay* overlay = overlay_();
  if (overlay == nullptr) return false;
  // Its own ephemeral context: no cookies, storage or cache shared with the page or other panes.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(view, &white);
  // Connected before the first load, so that load is checked too.
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  GtkWidget* w = GTK_WIDGET(view);
  // Start alignment pins the pane to the overlay's top left corner, so Place can use margins as x
  // and y.
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  // Keeps a gtk_widget_show_all on the window from revealing a pane not yet made visible.
  gtk_widget_set_no_show_all(w, TRUE);
  gtk_widget_set_size_request(w, 1, 1);
  gtk_overlay_add_overlay(overlay, w);
  // Below the window's resize border, which lies above everything else in the overlay.
  gtk_overlay_reorder_overlay(overlay, w, 0);
  views_[id] = view;
  webkit_web_view_load_uri(view, IsPaneUrl(url) ? url.c_str() : "about:blank");
  return true;
}

gboolean GtkPanes::OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  // Only these two types carry a navigation action, so the cast below depends on this test; FALSE
  // leaves other decisions to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !IsPaneUrl(uri)) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link meant for a new window opens in the pane itself.
    webkit_policy_decision_ignore(d);
    webkit_web_view_load_uri(view, uri);
    return TRUE;
  }
  webkit_policy_decision_use(d);
  return TRUE;
}

void GtkPanes::Load(const std::string& id, const std::string& url) {
  if (WebKitWebView* v = Find(id); v != nullptr && IsPaneUrl(url)) webkit_web_view_load_uri(v, url.c_str());
}

// GTK margins cannot be negative, and the size stays at least one pixel: {-20, 40, 300, 0} gives
// margins 0 and 40 and a size of 300 by 1.
void GtkPanes::Place(const std::string& id, const PaneRect& r) {
  WebKitWebView* v = Find(id);
  if (v == nullptr) return;
  GtkWidget* w = GTK_WIDGET(v);
  gtk_widget_set_margin_start(w, std::max(0, r.x));
  gtk_widget_set_margin_top(w, std::max(0, r.y));
  gtk_widget_set_size_request(w, std::max(1, r.width), std::max(1, r.height));
}

void GtkPanes::SetVisible(const std::string& id, bool visible) {
  WebKitWebView* v = Find(id);
  if (v == nullptr) return;
  if (visible) gtk_widget_show(GTK_WIDGET(v));
  else gtk_widget_hide(GTK_WIDGET(v));
}

void GtkPanes::Back(const std::string& id) {
  if (WebKitWebView* v = Find(id); v != nullptr && webkit_web_view_can_go_back(v)) webkit_web_view_go_back(v);
}

void GtkPanes::Forward(const std::string& id) {
  if (WebKitWebView* v = Find(id); v != nullptr && webkit_web_view_can_go_forward(v)) webkit_web_view_go_forward(v);
}

void GtkPanes::Reload(const std::string& id) {
  if (WebKitWebView* v = Find(id)) webkit_web_view_reload(v);
}

// `id` may be the map's own key, as it is from the destructor, so it must not be read after the
// erase.
void GtkPanes::Destroy(const std::string& id) {
  auto it = views_.find(id);
  if (it == views_.end()) return;
  gtk_widget_destroy(GTK_WIDGET(it->second));
  views_.erase(it);
}

std::string GtkPanes::Address(const std::string& id) const {
  WebKitWebView* v = Find(id);
  const char* uri = v != nullptr ? webkit_web_view_get_uri(v) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace quillo::framework
