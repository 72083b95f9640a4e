/*
 * Copies connection fields into the value the SSH library dials with. Neither conversion checks
 * anything or calls CheckSecret, so a caller that wants a missing secret refused before dialling
 * must call it first.
 */
#include "app/dial_spec.h"

#include "app/service_errors.h"

namespace quillo::app {

sshconn::Spec SpecOf(const store::Connection& c, const store::Credential& cred) {
  return sshconn::Spec{.host = c.host,
                       .port = c.port,
                       .user = c.user,
                       .auth_mode = c.auth_mode,
                       .password = cred.password,
                       .private_key = cred.private_key,
                       .passphrase = cred.passphrase,
                       .forward_agent = c.forward_agent};
}

sshconn::Spec SpecOf(const DirectConnectSpec& d) {
  // Sets just the fields the other overload reads. A field newly read there must be copied here
  // too, or typed connections get its default.
  store::Connection c;
  c.host = d.host;
  c.port = d.port;
  c.user = d.user;
  c.auth_mode = d.auth_mode;
  c.forward_agent = d.forward_agent;
  return SpecOf(c, store::Credential{.password = d.password, .private_key = d.private_key, .passphrase = d.passphrase});
}

base::Status CheckSecret(const store::Connection& c, const store::Credential& cred) {
  // An empty passphrase passes, and so does any other auth mode without a secret.
  if (c.auth_mode == sshconn::kAuthKey && cred.private_key.empty()) {
    return base::Fail(base::Error::WithDetail(kSecretRequired, "private key"));
  }
  if (c.auth_mode == sshconn::kAuthPassword && cred.password.empty()) {
    return base::Fail(base::Error::WithDetail(kSecretRequired, "password"));
  }
  return base::Ok();
}

}  // namespace quillo::app
