// FakeDesktop: an in-process framework application for tests. It records the events the
// page would get and the window operations, runs "UI" work inline, and lets a test send
// page messages and collect the answers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/application.h"

namespace quillo::framework::testing {

// A window without a screen: it keeps its name and title and ignores navigation, scripts and
// visibility calls.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(const WindowOptions& opts) : opts_(opts), title_(opts.title) {}
  // Returns a reference without locking, which holds because opts_ does not change after
  // construction.
  const std::string& Name() const override { return opts_.name; }
  void SetTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  std::string Title() const override {
    std::lock_guard lock(mu_);
    return title_;
  }
  void Navigate(const std::string&) override {}
  void RunScript(const std::string&) override {}
  void Reload() override {}
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void ToggleMaximise() override {}
  // Only tells the closing listeners; the window object itself stays with the application that
  // owns it.
  void Close() override { NotifyClosing(); }

 private:
  WindowOptions opts_;
  // Guards title_ alone, and is mutable so that the const Title can lock it.
  mutable std::mutex mu_;
  std::string title_;
};

// Every dialog succeeds at once with an empty result, the same answer a cancelled page dialog
// gives, so code under test never blocks on a person.
class FakeDialogs : public Dialogs {
 public:
  base::Result<std::string> OpenFile(const DialogOptions&) override { return std::string(); }
  base::Result<std::vector<std::string>> OpenFiles(const DialogOptions&) override { return std::vector<std::string>{}; }
  base::Result<std::string> OpenFolder(const DialogOptions&) override { return std::string(); }
  base::Result<std::string> SaveFile(const DialogOptions&) override { return std::string(); }
};

// Stands in for a platform backend: the overrides record what the framework asks for, and the
// public helpers play the page's part. The getters return copies made under the lock, so a test
// can look at them while other threads still add entries.
class FakeDesktop : public Application {
 public:
  explicit FakeDesktop(ApplicationOptions opts) : Application(std::move(opts)) {}

  Window* CreateWindow(const WindowOptions& opts) override {
    auto w = std::make_unique<FakeWindow>(opts);
    // The pointer is taken before the move, since AddWindow becomes the owner and w is empty
    // afterwards.
    Window* raw = w.get();
    AddWindow(std::move(w));
    return raw;
  }
  // There is no event loop; a test calls the methods directly and never has to wait for Run.
  base::Status Run() override { return base::Ok(); }
  // Goes straight to the shutdown hook, as there is no loop to stop.
  void Quit() override { RunShutdownHook(); }
  // Runs fn on the calling thread before returning, so a caller that holds a lock which fn also
  // takes would deadlock.
  void RunOnUi(std::function<void()> fn) override { fn(); }
  Dialogs& dialogs() override { return dialogs_; }

  // Sends a page message and waits (bounded) for its answer; "" when none came.
  std::string Send(const std::string& message, Window* from = nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    std::string answer;
    bool done = false;
    // The reply may come inline, before HandleMessage returns, or later from another thread. The
    // test's lock is therefore taken only after this call; held across it, an inline reply would
    // block on mu.
    HandleMessage(from, message, [&](std::string text) {
      std::lock_guard lock(mu);
      answer = std::move(text);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so an answer that is already there is not missed,
    // and a spurious wake-up does not end the wait.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    return answer;
  }
  // Sends a message that has no answer.
  void Post(const std::string& message, Window* from = nullptr) {
    HandleMessage(from, message, [](std::string) {});
  }
  // The returned id is what the page's "drop" message has to repeat to complete the drop.
  uint64_t Drop(Window* w, std::vector<std::string> files) { return BeginDrop(w, std::move(files)); }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<std::string> Launched() const {
    std::lock_guard lock(mu_);
    return launched_;
  }
  std::string clipboard;

 protected:
  // Each piece is already encoded as the JSON text of [name, payload], and is kept in the order it
  // was posted.
  void PostEvent(std::string piece) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(piece));
  }
  void WindowCommand(Window*, std::string_view op) override {
    std::lock_guard lock(mu_);
    commands_.emplace_back(op);
  }
  void LaunchUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    launched_.push_back(url);
  }
  void SetClipboardText(const std::string& text) override { clipboard = text; }
  // Calls done before returning and ignores which selection was asked for.
  void ClipboardText(Selection, std::function<void(std::string)> done) override { done(clipboard); }

 private:
  FakeDialogs dialogs_;
  // Guards the three lists below.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> commands_;
  std::vector<std::string> launched_;
};

}  // namespace quillo::framework::testing
