/*
 * Reads a time from page JSON, keeping three cases apart: null leaves `out` untouched, the zero
 * time clears it, and other text must parse.
 */
#include "app/store_codecs.h"

#include "base/files.h"

namespace quillo::framework {

base::Status Codec<store::Time>::Decode(const base::Json& j, store::Time& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return std::unexpected(WantError("string", j));
  const std::string& text = j.get_ref<const std::string&>();
  // A prefix match, so any fraction such as ".000Z" passes.
  if (text.starts_with("0001-01-01T00:00:00")) {
    out.reset();
    return base::Ok();
  }
  auto t = base::ParseRfc3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return base::Ok();
}

}  // namespace quillo::framework
