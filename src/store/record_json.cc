/*
 * Reads and writes single JSON members for the record types. The Get functions share one pattern:
 * an absent or null member succeeds without touching the target, a wrong type gives an error
 * naming the field, and the target is assigned only once the whole value has been read. FirstError
 * then reduces a record's results to one status.
 */
#include "store/record_json.h"

#include "base/files.h"

namespace quillo::store {
namespace {

base::Error FieldError(std::string_view key, std::string_view want, const base::Json& got) {
  return base::Error("json: field \"" + std::string(key) + "\": want " + std::string(want) + ", got " +
                     got.type_name());
}

}  // namespace

base::Json TimeJson(const Time& t) {
  if (!t) return std::string(kZeroTime);
  return base::FormatRfc3339(*t);
}

base::Status GetTime(const base::Json& obj, std::string_view key, Time& out) {
  const base::Json* v = base::JsonField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(FieldError(key, "string", *v));
  const std::string& text = v->get_ref<const std::string&>();
  // The zero time clears the target, unlike an absent member, which keeps what was there. It is
  // matched as exact text before parsing, so it becomes unset and TimeJson writes the same text
  // again.
  if (text == kZeroTime) {
    out.reset();
    return base::Ok();
  }
  auto t = base::ParseRfc3339(text);
  if (!t) return base::Fail(base::Error::Wrap("json: field \"" + std::string(key) + "\"", t.error()));
  out = *t;
  return base::Ok();
}

base::Status GetStrings(const base::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const base::Json* v = base::JsonField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(FieldError(key, "array", *v));
  // Collected apart from `out`, so a bad item halfway through leaves the caller's list as it was.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const base::Json& item : *v) {
    // The error gives the type of the item, not of the list: ["a", 5] under "tags" reports "want
    // array of strings, got number". A null item fails too, although a null member is accepted.
    if (!item.is_string()) return base::Fail(FieldError(key, "array of strings", item));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return base::Ok();
}

base::Status GetStringMap(const base::Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const base::Json* v = base::JsonField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_object()) return base::Fail(FieldError(key, "object", *v));
  // A fresh map means the stored object replaces the target's entries and is not merged into them.
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return base::Fail(FieldError(key, "object of strings", it.value()));
    items[it.key()] = it.value().get<std::string>();
  }
  out = std::move(items);
  return base::Ok();
}

base::Status FirstError(std::initializer_list<base::Status> statuses) {
  // List order decides which error is reported when several reads failed; an empty list gives Ok.
  for (const base::Status& s : statuses) {
    if (!s) return s;
  }
  return base::Ok();
}

base::Status ExpectObject(const base::Json& v, bool allow_null) {
  if (v.is_object() || (allow_null && v.is_null())) return base::Ok();
  return base::Fail(std::string("json: want object, got ") + v.type_name());
}

}  // namespace quillo::store
