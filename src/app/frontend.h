// Frontend: the back end's one road to the page and the desktop around it. Services send
// the page events through it (Emit), set the window title, and reach the desktop's dialogs
// and UI thread (desktop()); before Attach there is no desktop, events are dropped and
// desktop() is null.
//
// Thread safety: Attach runs on the main thread before the event loop; every other method
// may be called from any thread at any time.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "events/emit.h"
#include "framework/application.h"
#include "framework/codec.h"

namespace quillo::app {

class Frontend {
 public:
  Frontend() = default;
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  void Attach(framework::Application* desktop) { desktop_.store(desktop); }
  framework::Application* desktop() const { return desktop_.load(); }

  // Sends one event to the page: no value gives null data, one value that value, two or
  // more a JSON list of them.
  template <typename... V>
  void Emit(std::string_view name, const V&... values) const {
    if constexpr (sizeof...(V) == 0) {
      EmitData(name, base::Json(nullptr));
    } else if constexpr (sizeof...(V) == 1) {
      EmitData(name, Payload(values...));
    } else {
      base::Json list = base::Json::array();
      (list.push_back(Payload(values)), ...);
      EmitData(name, list);
    }
  }
  void EmitData(std::string_view name, const base::Json& data) const;
  // A sink for the managers' events that goes to EmitData.
  events::EmitFunc Sink() const;

  // The main window's title; nothing before it exists.
  void SetWindowTitle(const std::string& title) const;

 private:
  template <typename T>
  static base::Json Payload(const T& v) {
    if constexpr (std::is_constructible_v<base::Json, const T&>) {
      return base::Json(v);
    } else {
      return framework::Codec<T>::Encode(v);
    }
  }

  std::atomic<framework::Application*> desktop_{nullptr};
};

}  // namespace quillo::app
