// How an SSH terminal's dial spec is made: from a saved connection and its secrets, or
// from a connection typed into the page, which takes the same road field by field.
//
// Free functions; any thread.
#pragma once

#include "app/api/SessionsAPI.h"
#include "base/error.h"
#include "sshconn/spec.h"
#include "store/connection.h"
#include "store/credential_store.h"

namespace quillo::app {

sshconn::Spec SpecOf(const store::Connection& c, const store::Credential& cred);
sshconn::Spec SpecOf(const DirectConnectSpec& d);

// A saved connection's mode needs its secret: "secret required: private key" for key mode
// without a stored key, "secret required: password" for password mode without one.
base::Status CheckSecret(const store::Connection& c, const store::Credential& cred);

}  // namespace quillo::app
