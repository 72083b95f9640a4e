/*
 * Defines the one error value shared for a missing secret.
 */
#include "app/service_errors.h"

namespace quillo::app {

const base::Error kSecretRequired("secret required");

}  // namespace quillo::app
