// Bindings: the table of bound operations the page calls by method id.
//
// Each Method decodes its positional JSON arguments, runs the operation and encodes its
// result (null for an operation without one). Call checks the id, the JSON and the
// argument count before the operation runs, and turns an escaped exception into an error
// text, so no input from the page can crash the process. A service's own error text is
// passed on unchanged: the page shows it as it stands.
//
// Thread safety: Add only while building (before the first call); Call and Find from any
// number of threads at once afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "framework/codec.h"

namespace quillo::framework {

struct Method {
  std::string service;
  std::string name;
  std::size_t arity = 0;
  // Receives a JSON list of exactly `arity` elements.
  std::function<base::Result<base::Json>(const base::Json& args)> invoke;
  // In place of `invoke` for an operation the page may cancel: it also receives the call's
  // context, which the page's cancel of the call cancels.
  std::function<base::Result<base::Json>(const base::Json& args, const base::Context& ctx)> invoke_cancellable = nullptr;
};

class Bindings {
 public:
  // Registers a method under MethodId(service, name); a second method with the same id
  // (a repeated name or a hash collision) is refused.
  base::Status Add(Method method);

  const Method* Find(std::uint32_t id) const;
  // Ids in registration order.
  const std::vector<std::uint32_t>& Ids() const { return order_; }

  // `args_json` is the JSON text of the argument list; the result is compact JSON text.
  base::Result<std::string> Call(std::uint32_t id, std::string_view args_json) const;
  base::Result<base::Json> CallJson(std::uint32_t id, const base::Json& args,
                                    const base::Context& ctx = base::Context::Background()) const;

 private:
  std::unordered_map<std::uint32_t, Method> methods_;
  std::vector<std::uint32_t> order_;
};

// Decodes argument `index` (0-based) of a positional list for operation `where`
// ("SettingsAPI.Update"); errors read "SettingsAPI.Update: argument 1: …".
template <typename T>
base::Status DecodeArg(const base::Json& args, std::size_t index, T& out, std::string_view where) {
  if (auto st = Codec<T>::Decode(args[index], out); !st) {
    return std::unexpected(
        base::Error::Wrap(std::string(where) + ": argument " + std::to_string(index + 1), st.error()));
  }
  return base::Ok();
}

}  // namespace quillo::framework
