/*
 * Each call loads the desktop pointer once and works on that copy, so the null test and the use
 * see the same value.
 */
#include "app/frontend.h"

namespace quillo::app {

void Frontend::EmitData(std::string_view name, const base::Json& data) const {
  framework::Application* desktop = desktop_.load();
  if (desktop == nullptr) return;
  desktop->Emit(name, data);
}

events::EmitFunc Frontend::Sink() const {
  // The sink captures this, so the Frontend must outlive every copy of it.
  return [this](std::string_view name, const base::Json& payload) { EmitData(name, payload); };
}

void Frontend::SetWindowTitle(const std::string& title) const {
  framework::Application* desktop = desktop_.load();
  if (desktop == nullptr) return;
  if (framework::Window* main = desktop->FindWindow("main")) main->SetTitle(title);
}

}  // namespace quillo::app
