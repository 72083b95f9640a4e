/*
 * Decodes a tool call's JSON argument text into the caller's variables. DecodeJSON parses the
 * text, insists on an object and hands it to a callback; the overload with a field list uses
 * ReadFields as that callback, which fills one typed pointer per key. DecodeJSON reports failures
 * as an "invalid arguments" error that quotes the text and wraps the cause.
 */
#include "harness/tools/args.h"

#include <string>

#include "base/format.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

const char* TypeName(const qb::Json& v) {
  switch (v.type()) {
    case qb::Json::value_t::object: return "object";
    case qb::Json::value_t::array: return "array";
    case qb::Json::value_t::string: return "string";
    case qb::Json::value_t::boolean: return "bool";
    case qb::Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

qb::Status ReadFields(const qb::Json& obj, std::initializer_list<std::pair<std::string_view, ArgField>> fields) {
  for (const auto& [key, field] : fields) {
    qb::Status st = std::visit(
        [&](auto* out) -> qb::Status {
          using T = std::remove_pointer_t<decltype(out)>;
          if constexpr (std::is_same_v<T, qb::Json>) {
            const qb::Json* v = qb::JsonField(obj, key);
            // An absent or null value leaves *out as the caller set it, so a default survives.
            if (v != nullptr && !v->is_null()) *out = *v;
            return qb::Ok();
          } else {
            return qb::JsonGet(obj, key, *out);
          }
        },
        field);
    // The first failure stops the loop, and fields read before it stay written.
    if (!st) return st;
  }
  return qb::Ok();
}

qb::Status DecodeJSON(std::string_view args, const std::function<qb::Status(const qb::Json& obj)>& decode) {
  auto wrap = [&](const qb::Error& cause) {
    return qb::Fail(qb::Error::Wrapping("invalid arguments " + qb::Quote(args) + ": " + cause.message(), cause));
  };
  std::string_view trimmed = qb::TrimSpace(args);
  // Blank text, like a JSON null below, counts as an empty object, so a call without arguments
  // still reaches decode.
  if (trimmed.empty()) trimmed = "{}";
  qb::Result<qb::Json> parsed = qb::JsonParse(trimmed);
  if (!parsed) return wrap(parsed.error());
  if (parsed->is_null()) *parsed = qb::Json::object();
  if (!parsed->is_object()) {
    return wrap(qb::Error(std::string("json: cannot unmarshal ") + TypeName(*parsed) + " into the arguments object"));
  }
  qb::Status st = decode(*parsed);
  if (!st) return wrap(st.error());
  return qb::Ok();
}

qb::Status DecodeJSON(std::string_view args, std::initializer_list<std::pair<std::string_view, ArgField>> fields) {
  return DecodeJSON(args, [&](const qb::Json& obj) { return ReadFields(obj, fields); });
}

}  // namespace harness::tools
