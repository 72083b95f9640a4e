// Error values the bound services share with the page, tested with base::Is through
// wrapping.
//
// Thread safety: immutable values.
#pragma once

#include "base/error.h"

namespace quillo::app {

// "secret required": a saved connection cannot open without the secret its mode needs;
// wrapped as "secret required: password" or "secret required: private key".
extern const base::Error kSecretRequired;

}  // namespace quillo::app
