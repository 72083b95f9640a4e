// ServiceEntry: how App makes one bound service and binds its operations.
//
// The entries are generated from the service manifests (src/app/api/*.json): adding a
// service means adding its manifest and its class, whose constructor takes the App. App
// decides the order (its fixed bind order) and keeps the made objects for the whole run.
//
// Thread safety: plain values; used while App is built.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace quillo::framework {
class Bindings;
}

namespace quillo::app {

class App;

struct ServiceEntry {
  std::string_view name;
  std::function<std::shared_ptr<void>(App& app)> make;
  // Registers every operation of the service made by `make`.
  std::function<base::Status(void* service, framework::Bindings& bindings)> bind;
};

// ServiceName<T>::value is the type name the method ids are made from; each generated
// service header specialises it.
template <typename T>
struct ServiceName;

}  // namespace quillo::app
