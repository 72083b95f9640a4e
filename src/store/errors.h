// Shared error values of the stores.
//
// Compare with base::Is, which sees through wrapping. Immutable; any thread.
#pragma once

#include "base/error.h"

namespace quillo::store {

// "not found": Get and Delete of the record stores, Delete of the memory store.
extern const base::Error kNotFound;

}  // namespace quillo::store
