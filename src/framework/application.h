// Application: the desktop framework's application object, shared by both hosts.
//
// It owns the bound operations, the worker pool that runs page calls, the page asset
// handler and the shutdown hook, and it speaks the page protocol (calls by number with
// their answers, window commands, drops, clipboard, outside links). A host (GTK window or
// headless loopback server) derives from it and supplies the transport and the UI thread.
//
// Page messages are JSON objects with "t" naming the kind:
//   {"t":"call","id":"…","m":<method id>,"a":[…]}  → {"t":"ret","id":"…","ok":true,"r":…}
//                                                   or {"t":"ret","id":"…","ok":false,"e":"…"}
//   {"t":"cancel","id":"…"}   {"t":"win","op":"drag|minimise|toggle-maximise|close|…"}
//   {"t":"open","url":"…"}    {"t":"clip-set","text":"…"}   {"t":"clip-get","id":"…"[,"sel":"primary"]}
//   {"t":"scheme","dark":true|false}  (the page's colour scheme, for the host's own widgets)
//   {"t":"drop","id":N,"target":{attributes}|null}
// Events reach the page as batches: a JSON list of ["name",data] pairs, in emit order.
//
// Thread safety: Emit, FindWindow, RunOnUi, Quit and OpenExternal from any thread;
// CreateWindow and Run on the main thread; the shutdown hook runs once on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "framework/assets.h"
#include "framework/bindings.h"
#include "framework/dialogs.h"
#include "framework/panes.h"
#include "framework/window.h"
#include "framework/worker_pool.h"

namespace quillo::framework {

struct ApplicationOptions {
  std::string name;
  std::string description;
  Bindings bindings;
  AssetHandler assets;
  std::function<void()> on_shutdown;
  // The headless host's page went for good (closed and not back in time, or loaded anew):
  // everything it opened ends. Runs on a thread of its own, never with the page's calls.
  std::function<void()> on_page_gone;
  const base::Logger* log = nullptr;  // nullptr: a logger of its own on standard error
};

class Application {
 public:
  explicit Application(ApplicationOptions opts);
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Queues one event for the main page; returns at once. A binary payload is a piece of a
  // byte stream (terminal output): it stays bytes as far as the host's transport allows.
  void Emit(std::string_view name, const base::Json& data);

  virtual Window* CreateWindow(const WindowOptions& opts) = 0;
  Window* FindWindow(std::string_view name) const;

  // Runs the event loop until the application quits.
  virtual base::Status Run() = 0;
  // The quit path: on the UI thread the shutdown hook runs (once), the windows go and the
  // loop ends. A second request does nothing.
  virtual void Quit() = 0;
  virtual void RunOnUi(std::function<void()> fn) = 0;
  virtual Dialogs& dialogs() = 0;
  // The browser panes of the main window; nullptr where the host has none (headless).
  // Used on the UI thread only.
  virtual PaneHost* panes() { return nullptr; }

  // Opens an outside address in the system's browser: http, https and mailto only.
  base::Status OpenExternal(const std::string& url);

  const Bindings& bindings() const { return opts_.bindings; }
  const AssetHandler& assets() const { return opts_.assets; }
  const std::function<void()>& on_page_gone() const { return opts_.on_page_gone; }
  const std::string& name() const { return opts_.name; }
  const base::Logger& log() const { return *log_; }

  // Whether `url` may be opened outside (scheme http, https or mailto).
  static bool IsExternalUrl(std::string_view url);

 protected:
  // One page message from window `from`. `reply` gets the answer text (for calls it runs on
  // a worker thread); messages without an answer never call it. Returns whether `reply`
  // will be called.
  bool HandleMessage(Window* from, std::string_view text, std::function<void(std::string)> reply);

  // Delivers one event piece (["name",data]) to the main page, keeping order.
  virtual void PostEvent(std::string piece) = 0;
  // Delivers one piece of a byte stream, keeping order with PostEvent's; by default as an
  // event with the bytes as standard base64 text (a page's script call takes only text).
  virtual void PostStreamPiece(std::string_view name, std::string_view bytes);
  // Window buttons and the drag region.
  virtual void WindowCommand(Window* from, std::string_view op) = 0;
  virtual void LaunchUrl(const std::string& url) = 0;
  virtual void SetClipboardText(const std::string& text) = 0;
  // The clipboard's text, or the X primary selection's (what was last selected, which a
  // middle click pastes); the empty text when there is none.
  enum class Selection { kClipboard, kPrimary };
  virtual void ClipboardText(Selection which, std::function<void(std::string)> done) = 0;
  // The page drew itself dark or light: the host's own widgets (a select's popup, file
  // dialogs) follow. Hosts without widgets of their own ignore it.
  virtual void SetColourScheme(bool /*dark*/) {}


  // Registers dropped files until the page names the drop target; returns the drop's id.
  std::uint64_t BeginDrop(Window* window, std::vector<std::string> files);
  // Runs the shutdown hook the first time only; true when it ran now.
  bool RunShutdownHook();

  void AddWindow(std::unique_ptr<Window> window);
  WorkerPool& pool() { return pool_; }

 private:
  void AnswerCall(const base::Json& msg, std::function<void(std::string)> reply);
  void FinishDrop(const base::Json& msg);

  ApplicationOptions opts_;
  std::unique_ptr<base::Logger> own_log_;
  const base::Logger* log_;
  std::atomic<bool> shutdown_done_{false};

  // The three locks are never held together.
  mutable base::Mutex windows_mu_;
  std::vector<std::unique_ptr<Window>> windows_ GUARDED_BY(windows_mu_);

  base::Mutex drops_mu_;
  std::uint64_t next_drop_ GUARDED_BY(drops_mu_) = 1;
  struct PendingDrop {
    Window* window;
    std::vector<std::string> files;
  };
  std::map<std::uint64_t, PendingDrop> drops_ GUARDED_BY(drops_mu_);

  // The running calls by the page's call id (its JSON text), so a cancel reaches its context;
  // `seq` tells a call from a later one that reused its id.
  struct RunningCall {
    std::uint64_t seq;
    base::Context ctx;
  };
  base::Mutex calls_mu_;
  std::uint64_t next_call_ GUARDED_BY(calls_mu_) = 1;
  std::map<std::string, RunningCall> calls_ GUARDED_BY(calls_mu_);

  // Last so it stops (waiting for running calls) before anything they use goes.
  WorkerPool pool_;
};

}  // namespace quillo::framework
