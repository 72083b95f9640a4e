// Window: one window of the desktop framework, showing a page.
//
// Every operation may be called from any thread: the host carries it to the UI thread and
// returns without waiting (Title reads the last title set).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillo::framework {

struct Colour {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 1024;
  int height = 768;
  int min_width = 0;
  int min_height = 0;
  std::string url = "/";  // start address, on the app's own origin
  bool frameless = false;
  Colour background;
  bool file_drop = false;
  bool hidden = false;
};

// What the page found under a drop: the attributes of the nearest element marked with
// data-file-drop-target, and the dropped files' local paths in the order given.
struct FileDrop {
  std::map<std::string, std::string> target;  // empty: the drop hit no marked element
  std::vector<std::string> files;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& Name() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string Title() const = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void RunScript(const std::string& script) = 0;
  virtual void Reload() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  // Asks the window to close, as the close button does: the closing listener runs.
  virtual void Close() = 0;

  // Listeners; set before the event loop runs. A drop listener runs on a worker task.
  void OnFilesDropped(std::function<void(const FileDrop&)> fn) { on_drop_ = std::move(fn); }
  void OnClosing(std::function<void()> fn) { on_closing_ = std::move(fn); }
  // Called by the host.
  void NotifyDrop(const FileDrop& drop) const {
    if (on_drop_) on_drop_(drop);
  }
  // False when no closing listener is set.
  bool NotifyClosing() const {
    if (!on_closing_) return false;
    on_closing_();
    return true;
  }

 protected:
  std::function<void(const FileDrop&)> on_drop_;
  std::function<void()> on_closing_;
};

}  // namespace quillo::framework
