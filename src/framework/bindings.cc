/*
 * Keeps methods in a hash map under an id derived from service and name, with a separate list for
 * their order. Text calls parse their arguments and then take the JSON path, which alone checks
 * the argument count and runs the method.
 */
#include "framework/bindings.h"

#include "framework/method_id.h"

namespace quillo::framework {

base::Status Bindings::Add(Method method) {
  std::uint32_t id = MethodId(method.service, method.name);
  // Checked before either container changes, so a refused method leaves no trace in the map or the
  // order.
  if (auto it = methods_.find(id); it != methods_.end()) {
    return base::Fail("bind " + method.service + "." + method.name + ": method id " + std::to_string(id) +
                      " already taken by " + it->second.service + "." + it->second.name);
  }
  order_.push_back(id);
  methods_.emplace(id, std::move(method));
  return base::Ok();
}

// The pointer survives later additions, because unordered_map keeps its elements in place when it
// rehashes.
const Method* Bindings::Find(std::uint32_t id) const {
  auto it = methods_.find(id);
  return it == methods_.end() ? nullptr : &it->second;
}

base::Result<std::string> Bindings::Call(std::uint32_t id, std::string_view args_json) const {
  const Method* m = Find(id);
  if (m == nullptr) return base::Fail("unknown method id " + std::to_string(id));
  auto args = base::JsonParse(args_json);
  if (!args) return std::unexpected(base::Error::Wrap(m->service + "." + m->name + ": malformed arguments", args.error()));
  auto result = CallJson(id, *args);
  if (!result) return std::unexpected(result.error());
  return base::JsonCompact(*result);
}

base::Result<base::Json> Bindings::CallJson(std::uint32_t id, const base::Json& args, const base::Context& ctx) const {
  const Method* m = Find(id);
  if (m == nullptr) return base::Fail("unknown method id " + std::to_string(id));
  const std::string where = m->service + "." + m->name;
  // Null stands for an empty list here; the nested call gets an array, so it recurses only once.
  if (args.is_null() && m->arity == 0) return CallJson(id, base::Json::array(), ctx);
  if (!args.is_array()) return std::unexpected(base::Error::Wrap(where + ": arguments", WantError("list", args)));
  if (args.size() != m->arity) {
    return base::Fail(where + ": want " + std::to_string(m->arity) + (m->arity == 1 ? " argument" : " arguments") +
                      ", got " + std::to_string(args.size()));
  }
  // The cancellable form wins when both are set.
  return base::Guard([&]() -> base::Result<base::Json> {
    return m->invoke_cancellable ? m->invoke_cancellable(args, ctx) : m->invoke(args);
  });
}

}  // namespace quillo::framework
