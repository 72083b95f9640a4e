/*
 * Defines the error value that the stores share for a missing record.
 */
#include "store/errors.h"

namespace quillo::store {

const base::Error kNotFound("not found");

}  // namespace quillo::store
