// ServiceEntry: one bound service as App sees it: its name and how its operations are bound.
//
// The entries are generated from the service manifests (src/app/api/*.json): adding a
// service means adding its manifest, its class (whose constructor takes the parts it uses)
// and its making in App. App decides the order (its fixed bind order) and keeps the made
// objects for the whole run. A service App does not make itself (a test's own) brings its
// maker, which gets the road to the page.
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

class Frontend;

struct ServiceEntry {
  std::string_view name;
  // Empty for the product's services, which App makes.
  std::function<std::shared_ptr<void>(Frontend& front)> make;
  // Registers every operation of the service made by `make`.
  std::function<base::Status(void* service, framework::Bindings& bindings)> bind;
};

// ServiceName<T>::value is the type name the method ids are made from; each generated
// service header specialises it.
template <typename T>
struct ServiceName;

}  // namespace quillo::app
