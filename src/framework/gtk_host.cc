#include "framework/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"
#include "framework/event_queue.h"
#include "framework/gtk_panes.h"

namespace quillo::framework {

namespace {

constexpr const char* kScheme = "quillo";
constexpr const char* kOrigin = "quillo://app";
constexpr std::size_t kMaxBatchBytes = 2 << 20;
// Batches on their way at once: the next one travels while the page handles the last.
// The view runs its script calls in the order they were made, so order holds.
constexpr int kMaxInFlight = 2;
constexpr int kResizeBorder = 6;

// The page's content policy: our own origin only, no frames, fonts and images from data.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";

bool OnOwnOrigin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

// Calls a page function with `args` (a new, floating a{sv}). The view neither sinks nor
// releases the arguments it is given, so a floating value would never be freed: every
// event batch would stay in memory. It is sunk here and released once the call is made
// (the view copies what it needs into the page's call first).
void CallPage(WebKitWebView* view, const char* body, GVariant* args, GAsyncReadyCallback done, gpointer data) {
  g_variant_ref_sink(args);
  webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, done, data);
  g_variant_unref(args);
}

// Runs `fn` on the main loop.
void Invoke(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main loop and waits for its result (never call on the main thread).
template <typename T>
T InvokeAndWait(std::function<T()> fn) {
  std::promise<T> done;
  auto result = done.get_future();
  Invoke([&] { done.set_value(fn()); });
  return result.get();
}

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkHost::Impl& impl) : impl_(impl) {}
  base::Result<std::string> OpenFile(const DialogOptions& o) override {
    auto v = Run(GTK_FILE_CHOOSER_ACTION_OPEN, false, o);
    return v.empty() ? std::string() : v[0];
  }
  base::Result<std::vector<std::string>> OpenFiles(const DialogOptions& o) override {
    return Run(GTK_FILE_CHOOSER_ACTION_OPEN, true, o);
  }
  base::Result<std::string> OpenFolder(const DialogOptions& o) override {
    auto v = Run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, o);
    return v.empty() ? std::string() : v[0];
  }
  base::Result<std::string> SaveFile(const DialogOptions& o) override {
    auto v = Run(GTK_FILE_CHOOSER_ACTION_SAVE, false, o);
    return v.empty() ? std::string() : v[0];
  }

 private:
  std::vector<std::string> Run(GtkFileChooserAction action, bool many, const DialogOptions& o);
  GtkHost::Impl& impl_;
  // The folder of the last choice, where the next dialog without a folder of its own starts.
  std::string last_folder_;  // UI thread only
};

}  // namespace

class GtkWindowImpl;

struct GtkHost::Impl {
  GtkHost* host;
  GtkOptions gtk;
  WebKitWebContext* context = nullptr;
  GtkWindowImpl* main = nullptr;
  GtkDialogs dialogs{*this};
  std::unique_ptr<GtkPanes> panes;
  std::atomic<bool> quitting{false};
  bool running = false;
  // The main view's page is being replaced: its sessions are ending (UI thread only).
  bool replacing = false;

  // Event delivery to the main view, on the main thread only.
  EventQueue events{[this] { Invoke([this] { Pump(); }); }};
  int in_flight = 0;
  void Pump();

  explicit Impl(GtkHost* h, GtkOptions o) : host(h), gtk(std::move(o)) {}
  void Handle(GtkWindowImpl* from, JSCValue* value, WebKitScriptMessageReply* reply);
  void Launch(const std::string& url);
  std::uint64_t BeginDrop(Window* w, std::vector<std::string> files) { return host->BeginDrop(w, std::move(files)); }
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer self);
  void QuitNow();
  // The main view's page went (reloaded, or its web process ended): what it opened ends
  // before `uri` loads in its place, as the headless host does for a page that goes.
  void ReplacePage(GtkWindowImpl* w, std::string uri);
  GtkWindow* MainWindow() const;
};

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(GtkHost::Impl& impl, const WindowOptions& opts, bool bridge);
  ~GtkWindowImpl() override = default;

  const std::string& Name() const override { return opts_.name; }
  void SetTitle(const std::string& title) override {
    {
      base::MutexLock lock(&mu_);
      title_ = title;
    }
    Invoke([this, title] { gtk_window_set_title(window_, title.c_str()); });
  }
  std::string Title() const override {
    base::MutexLock lock(&mu_);
    return title_;
  }
  void Navigate(const std::string& url) override {
    Invoke([this, url] {
      std::string full = url.starts_with("/") ? std::string(kOrigin) + url : url;
      if (OnOwnOrigin(full.c_str())) webkit_web_view_load_uri(view_, full.c_str());
    });
  }
  void RunScript(const std::string& script) override {
    Invoke([this, script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  void Reload() override { Invoke([this] { webkit_web_view_reload(view_); }); }
  void Show() override { Invoke([this] { gtk_widget_show_all(GTK_WIDGET(window_)); }); }
  void Hide() override { Invoke([this] { gtk_widget_hide(GTK_WIDGET(window_)); }); }
  void Minimise() override { Invoke([this] { gtk_window_iconify(window_); }); }
  void ToggleMaximise() override {
    Invoke([this] {
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
    });
  }
  void Close() override { Invoke([this] { gtk_window_close(window_); }); }

  // The page asked to move the window with the press it saw. The move starts only once the
  // pointer moves with the button held: a grab taken at the press would eat a double click.
  void BeginMoveDrag() {
    if (last_press_.time == 0 || !last_press_.held) return;
    drag_armed_ = true;
  }
  void Destroy() {
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    window_ = nullptr;
  }
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  // The main view's container; browser panes lie above the view in it.
  GtkOverlay* overlay() const { return window_ != nullptr ? overlay_ : nullptr; }
  // The next load of the view is a new page (not the one whose sessions just ended).
  void ForgetPage() { page_loaded_ = false; }
  const std::string& start_uri() const { return start_uri_; }

 private:
  struct Press {
    guint button = 0;
    double x = 0, y = 0;  // in the view
    int x_root = 0, y_root = 0;
    guint32 time = 0;
    bool held = false;
  };
  // The window edge under (x, y) of the window, or -1.
  int EdgeAt(double x, double y) const;
  void AddResizeEdge(GtkAlign halign, GtkAlign valign, int width, int height);
  void SendWindowState(bool maximised);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnEdgePress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnEdgeMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnPageProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnDragDrop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void OnDragData(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                         guint time, gpointer self);

  GtkHost::Impl& impl_;
  WindowOptions opts_;
  bool bridge_;
  std::string start_uri_;
  mutable base::Mutex mu_;
  std::string title_ GUARDED_BY(mu_);
  GtkWindow* window_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<GtkWidget*> edges_;
  Press last_press_;
  bool drag_armed_ = false;
  bool page_loaded_ = false;
  bool drop_pending_ = false;
  int drop_x_ = 0, drop_y_ = 0;
};

GtkWindowImpl::GtkWindowImpl(GtkHost::Impl& impl, const WindowOptions& opts, bool bridge)
    : impl_(impl), opts_(opts), bridge_(bridge), title_(opts.title) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, opts.title.c_str());
  gtk_window_set_default_size(window_, opts.width, opts.height);
  if (opts.min_width > 0 || opts.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = opts.min_width;
    hints.min_height = opts.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, !opts.frameless);
  gtk_window_set_resizable(window_, TRUE);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (bridge) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quillo", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::quillo", G_CALLBACK(OnMessage), this);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  GdkRGBA bg{opts.background.red / 255.0, opts.background.green / 255.0, opts.background.blue / 255.0,
             opts.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: rgb(" + std::to_string(opts.background.red) + "," +
                     std::to_string(opts.background.green) + "," + std::to_string(opts.background.blue) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  if (opts.frameless) {
    // The resize border lies above the view and the browser panes (which go below it), so
    // every edge resizes whatever the window shows.
    AddResizeEdge(GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kResizeBorder);
    AddResizeEdge(GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kResizeBorder);
    AddResizeEdge(GTK_ALIGN_START, GTK_ALIGN_FILL, kResizeBorder, -1);
    AddResizeEdge(GTK_ALIGN_END, GTK_ALIGN_FILL, kResizeBorder, -1);
  }
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(OnRelease), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  if (bridge) {
    // The page draws its own menus; WebKit's (back, forward, reload) never stands over it.
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnPageProcessGone), this);
  }
  if (opts.file_drop) {
    g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragData), this);
  }

  start_uri_ = opts.url.starts_with("/") ? std::string(kOrigin) + opts.url : std::string(kOrigin) + "/";
  webkit_web_view_load_uri(view_, start_uri_.c_str());
  if (!opts.hidden) gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkWindowImpl::AddResizeEdge(GtkAlign halign, GtkAlign valign, int width, int height) {
  GtkWidget* edge = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(edge), FALSE);
  gtk_widget_set_halign(edge, halign);
  gtk_widget_set_valign(edge, valign);
  gtk_widget_set_size_request(edge, width, height);
  gtk_widget_add_events(edge, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(edge, "button-press-event", G_CALLBACK(OnEdgePress), this);
  g_signal_connect(edge, "motion-notify-event", G_CALLBACK(OnEdgeMotion), this);
  gtk_overlay_add_overlay(overlay_, edge);
  edges_.push_back(edge);
}

int GtkWindowImpl::EdgeAt(double x, double y) const {
  int w = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  int h = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return -1;
}

gboolean GtkWindowImpl::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  w->drag_armed_ = false;
  w->last_press_ = {e->button, e->x, e->y, static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time, true};
  return FALSE;
}

gboolean GtkWindowImpl::OnRelease(GtkWidget*, GdkEventButton*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->last_press_.held = false;
  w->drag_armed_ = false;
  return FALSE;
}

gboolean GtkWindowImpl::OnMotion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->drag_armed_) return FALSE;
  const Press& p = w->last_press_;
  if (!gtk_drag_check_threshold(widget, static_cast<int>(p.x), static_cast<int>(p.y), static_cast<int>(e->x),
                                static_cast<int>(e->y))) {
    return FALSE;
  }
  w->drag_armed_ = false;
  gtk_window_begin_move_drag(w->window_, p.button, p.x_root, p.y_root, e->time);
  return TRUE;
}

gboolean GtkWindowImpl::OnEdgePress(GtkWidget* widget, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, GTK_WIDGET(w->window_), static_cast<int>(e->x), static_cast<int>(e->y), &x, &y);
  int edge = w->EdgeAt(x, y);
  if (edge < 0) return FALSE;
  gtk_window_begin_resize_drag(w->window_, static_cast<GdkWindowEdge>(edge), e->button, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
  return TRUE;
}

gboolean GtkWindowImpl::OnEdgeMotion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, GTK_WIDGET(w->window_), static_cast<int>(e->x), static_cast<int>(e->y), &x, &y);
  int edge = w->EdgeAt(x, y);
  if (edge < 0) return FALSE;
  static const char* names[] = {"nw-resize", "n-resize", "ne-resize", "w-resize", "e-resize", "sw-resize", "s-resize", "se-resize"};
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), names[edge]);
  gdk_window_set_cursor(e->window, cursor);
  if (cursor) g_object_unref(cursor);
  return TRUE;
}

gboolean GtkWindowImpl::OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  constexpr auto kFilled = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((e->changed_mask & kFilled) == 0) return FALSE;
  // A maximised window has no edges to drag.
  bool filled = (e->new_window_state & kFilled) != 0;
  for (GtkWidget* edge : w->edges_) gtk_widget_set_visible(edge, !filled);
  // GTK's own flag changes after this handler: the event's state is the new one.
  w->SendWindowState((e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  return FALSE;
}

// Tells the page whether the window is maximised, so its button shows restore or maximise.
void GtkWindowImpl::SendWindowState(bool maximised) {
  if (!bridge_ || window_ == nullptr) return;
  // The view's page calls take numbers, not booleans: 1 or 0.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_int32(maximised ? 1 : 0));
  CallPage(view_, "window.__quillo && window.__quillo.windowState && window.__quillo.windowState(m)",
           g_variant_builder_end(&args), nullptr, nullptr);
}

gboolean GtkWindowImpl::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Closing quits at once through the quit path, which destroys the window itself.
  if (!w->NotifyClosing()) w->impl_.QuitNow();
  return TRUE;
}

namespace {

// `a` and `b` name one document: equal but for the fragment.
bool SameDocument(std::string_view a, std::string_view b) {
  auto base = [](std::string_view u) { return u.substr(0, u.find('#')); };
  return base(a) == base(b);
}

}  // namespace

gboolean GtkWindowImpl::OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && OnOwnOrigin(uri)) {
    const char* now = webkit_web_view_get_uri(view);
    bool in_page = now != nullptr && std::string_view(uri).find('#') != std::string_view::npos &&
                   webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD &&
                   SameDocument(uri, now);
    if (w->bridge_ && w->page_loaded_ && !in_page) {
      // A new page in the main view (a reload, or the page sent itself anew): the one that
      // goes takes its sessions with it before the new one loads.
      webkit_policy_decision_ignore(d);
      w->impl_.ReplacePage(w, uri);
      return TRUE;
    }
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Everything else stays out of the view; outside links go to the system's browser.
  if (uri && Application::IsExternalUrl(uri) && webkit_navigation_action_is_user_gesture(action)) {
    w->impl_.Launch(uri);
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkWindowImpl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) w->page_loaded_ = true;
  if (event == WEBKIT_LOAD_FINISHED) w->SendWindowState(gtk_window_is_maximized(w->window_));
}

void GtkWindowImpl::OnPageProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  w->impl_.host->log().Warn("page process ended", {{"detail", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"}});
  w->impl_.ReplacePage(w, w->start_uri_);
}

gboolean GtkWindowImpl::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->impl_.Handle(w, value, reply);
  return TRUE;
}

gboolean GtkWindowImpl::OnDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  if (g_list_find(gdk_drag_context_list_targets(ctx), GDK_ATOM_TO_POINTER(uris)) == nullptr) return FALSE;
  w->drop_pending_ = true;
  w->drop_x_ = x;
  w->drop_y_ = y;
  gtk_drag_get_data(widget, ctx, uris, time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void GtkWindowImpl::OnDragData(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                               guint time, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->drop_pending_) return;
  w->drop_pending_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> files;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        files.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(ctx, !files.empty(), FALSE, time);
  if (files.empty()) return;
  // The page names the element under the point; the files stay here until it answers.
  std::uint64_t id = w->impl_.BeginDrop(w, std::move(files));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_int64(static_cast<gint64>(id)));
  g_variant_builder_add(&args, "{sv}", "x", g_variant_new_int32(w->drop_x_));
  g_variant_builder_add(&args, "{sv}", "y", g_variant_new_int32(w->drop_y_));
  CallPage(w->view_, "window.__quillo && window.__quillo.drop(id, x, y)", g_variant_builder_end(&args), nullptr,
           nullptr);
}

void GtkHost::Impl::Handle(GtkWindowImpl* from, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only our own page may call: the view must still show the app origin.
  if (!OnOwnOrigin(webkit_web_view_get_uri(from->view())) || !jsc_value_is_string(value)) {
    GError* err = nullptr;
    (void)err;
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The reply is answered on the main thread, where its JavaScript value is made.
  auto answer = [js, reply](std::string out) {
    Invoke([js, reply, out = std::move(out)] {
      JSCValue* v = jsc_value_new_string(js, out.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!host->HandleMessage(from, message, answer)) {
    JSCValue* v = jsc_value_new_null(js);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
}

void GtkHost::Impl::Pump() {
  while (in_flight < kMaxInFlight && main != nullptr && !quitting) {
  std::string batch = events.Take(kMaxBatchBytes).data;
  if (batch.empty()) return;
  ++in_flight;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "b", g_variant_new_take_string(g_strdup(batch.c_str())));
  CallPage(
      main->view(), "window.__quillo && window.__quillo.events(b)", g_variant_builder_end(&args),
      [](GObject* source, GAsyncResult* res, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v) g_object_unref(v);
        if (err) {
          impl->host->log().Warn("page events not delivered", {{"error", err->message}});
          g_error_free(err);
        }
        --impl->in_flight;
        impl->Pump();
      },
      this);
  }
}

void GtkHost::Impl::Launch(const std::string& url) {
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    host->log().Warn("open address", {{"url", url}, {"error", err->message}});
    g_error_free(err);
  }
}

void GtkHost::Impl::ServeScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (OnOwnOrigin(uri) && impl->host->assets()) asset = impl->host->assets()(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->body.data(), asset->body.size(), nullptr);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  std::string mime(asset->mime);
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(res, mime.substr(0, semi).c_str());
  webkit_uri_scheme_response_set_status(res, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
}

void GtkHost::Impl::ReplacePage(GtkWindowImpl* w, std::string uri) {
  if (replacing || quitting) return;
  replacing = true;
  w->ForgetPage();
  std::thread([this, w, uri = std::move(uri)] {
    if (const auto& gone = host->on_page_gone()) gone();
    Invoke([this, w, uri] {
      replacing = false;
      if (quitting) return;
      // What the ended sessions said on the way out was for the page that went.
      events.Clear();
      webkit_web_view_load_uri(w->view(), uri.c_str());
    });
  }).detach();
}

GtkWindow* GtkHost::Impl::MainWindow() const { return main != nullptr && !quitting ? main->window() : nullptr; }

void GtkHost::Impl::QuitNow() {
  if (quitting.exchange(true)) return;
  host->RunShutdownHook();
  panes.reset();  // before the window that holds them
  if (main) main->Destroy();
  if (running) gtk_main_quit();
}

namespace {

std::vector<std::string> GtkDialogs::Run(GtkFileChooserAction action, bool many, const DialogOptions& o) {
  return InvokeAndWait<std::vector<std::string>>([&]() {
    // Attached to the main window, so it stays above it and the window manager knows whose it is.
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(o.title.c_str(), impl_.MainWindow(), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, many);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!o.filename.empty()) gtk_file_chooser_set_current_name(chooser, o.filename.c_str());
    }
    // The caller's folder, else the last one chosen from, else the home folder (never the
    // folder the program was started in).
    const std::string& start = !o.directory.empty() ? o.directory : !last_folder_.empty() ? last_folder_ : std::string(g_get_home_dir());
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      std::string_view patterns = f.pattern;
      while (!patterns.empty()) {
        auto semi = patterns.find(';');
        std::string one(patterns.substr(0, semi));
        if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
        if (semi == std::string_view::npos) break;
        patterns = patterns.substr(semi + 1);
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
        last_folder_ = folder;
        g_free(folder);
      }
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        out.emplace_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    }
    g_object_unref(dlg);
    // The keyboard goes back to the page, to the element that had it before the dialog.
    if (impl_.main != nullptr && impl_.main->view() != nullptr) gtk_widget_grab_focus(GTK_WIDGET(impl_.main->view()));
    return out;
  });
}

}  // namespace

namespace {

// The program's icon from the page's own files, in the sizes window managers and task bars
// ask for, so every window carries it (_NET_WM_ICON) without an installed icon theme.
void SetProgramIcon(const AssetHandler& assets) {
  auto png = assets ? assets("/quillo-256.png") : std::nullopt;
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->body.data()), png->body.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* full = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (full != nullptr) {
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER));
    }
    icons = g_list_append(icons, g_object_ref(full));
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  g_object_unref(loader);
}

bool HasRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

void GtkHost::PrepareProcess() {
  if (!HasRenderNode()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

GtkHost::GtkHost(ApplicationOptions opts, GtkOptions gtk)
    : Application(std::move(opts)), impl_(std::make_unique<Impl>(this, std::move(gtk))) {}

GtkHost::~GtkHost() = default;

base::Result<std::unique_ptr<GtkHost>> GtkHost::Create(ApplicationOptions opts, GtkOptions gtk) {
  // The window's class, which the installed desktop entry names (StartupWMClass).
  g_set_prgname("quillo");
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("gtk: cannot open the display");
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(opts), std::move(gtk)));
  SetProgramIcon(host->assets());
  // Text carets stay steady: the web view's caret blink (the terminal's hidden input field
  // holds one whenever a terminal has the keyboard) repaints the whole window each time
  // without a GPU, a few percent of a core while nothing happens. The terminal blinks its
  // own cursor, cheaply. Blinking is kept on with the longest period rather than switched
  // off: with blinking off the web view redraws a focused field's caret every frame.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", G_MAXINT, nullptr);
  }
  Impl& impl = *host->impl_;
  std::string data = impl.gtk.website_data_dir;
  WebKitWebsiteDataManager* manager = nullptr;
  if (!data.empty()) {
    if (auto st = base::MakeDirs(data, 0700, true); !st) {
      host->log().Warn("website data folder", {{"error", st.error().message()}});
    }
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              (data + "/cache").c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  impl.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(impl.context, TRUE);
  webkit_web_context_register_uri_scheme(impl.context, kScheme, &Impl::ServeScheme, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Panes find the main window when they are made: it may not exist yet now.
  impl.panes = std::make_unique<GtkPanes>([p = &impl]() -> GtkOverlay* {
    return p->main != nullptr && !p->quitting ? p->main->overlay() : nullptr;
  });
  return host;
}

Window* GtkHost::CreateWindow(const WindowOptions& opts) {
  bool is_main = impl_->main == nullptr;
  auto w = std::make_unique<GtkWindowImpl>(*impl_, opts, is_main);
  GtkWindowImpl* raw = w.get();
  if (is_main) impl_->main = raw;
  AddWindow(std::move(w));
  return raw;
}

base::Status GtkHost::Run() {
  impl_->running = true;
  auto quit = +[](gpointer self) -> gboolean {
    static_cast<GtkHost*>(self)->Quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, this);
  g_unix_signal_add(SIGINT, quit, this);
  gtk_main();
  impl_->running = false;
  return base::Ok();
}

void GtkHost::Quit() {
  Invoke([this] { impl_->QuitNow(); });
}

void GtkHost::RunOnUi(std::function<void()> fn) { Invoke(std::move(fn)); }

Dialogs& GtkHost::dialogs() { return impl_->dialogs; }

PaneHost* GtkHost::panes() { return impl_->panes.get(); }

void GtkHost::PostEvent(std::string piece) { impl_->events.Push(std::move(piece)); }

void GtkHost::WindowCommand(Window* from, std::string_view op) {
  auto* w = static_cast<GtkWindowImpl*>(from);
  if (w == nullptr) return;
  std::string name(op);
  Invoke([this, w, name] {
    if (name == "drag") w->BeginMoveDrag();
    else if (name == "minimise") w->Minimise();
    else if (name == "toggle-maximise") w->ToggleMaximise();
    else if (name == "close") w->Close();
    else log().Warn("window command refused", {{"op", name}});
  });
}

void GtkHost::LaunchUrl(const std::string& url) {
  Invoke([this, url] { impl_->Launch(url); });
}

void GtkHost::SetClipboardText(const std::string& text) {
  Invoke([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
}

void GtkHost::ClipboardText(Selection which, std::function<void(std::string)> done) {
  Invoke([which, done = std::move(done)]() mutable {
    auto* heap = new std::function<void(std::string)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(which == Selection::kPrimary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* fn = static_cast<std::function<void(std::string)>*>(data);
          (*fn)(text ? text : "");
          delete fn;
        },
        heap);
  });
}

void GtkHost::SetColourScheme(bool dark) {
  Invoke([dark] {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
  });
}

}  // namespace quillo::framework
