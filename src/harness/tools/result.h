// A tool's outcome and the handler type every tool implements.
//
// A Result is what the model reads (`text`), pictures to attach to the next request
// (`images`) and, for a failed call, the error text (`err`, empty on success). Handlers get
// the call's context and the arguments as JSON text; an error they return reaches the model
// as "error: " and its text (see Registry::Execute).
//
// Plain values; copy freely between threads. A Handler may be called from several threads
// at once unless its tool says otherwise.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harness::tools {

struct Image {
  std::string mime;  // "image/png", "image/jpeg", "image/webp"
  std::string b64;   // standard base64 with padding
};

struct Result {
  std::string text;
  std::vector<Image> images;
  std::string err;
};

// A Result holding only `text`: every successful answer is built with it.
Result TextResult(std::string text);

using Handler =
    std::function<quillo::base::Result<Result>(const quillo::base::Context& ctx, std::string_view args)>;

}  // namespace harness::tools
