// The JSON reader: everything the page, the model endpoints and the stores hand to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quillo::base::JsonParse(text);
  if (!parsed) return 0;
  // What we write, we read back as the same value.
  std::string again = quillo::base::JsonCompact(*parsed);
  auto reread = quillo::base::JsonParse(again);
  if (!reread || *reread != *parsed) __builtin_trap();
  return 0;
}
