// A PostgreSQL cancel request that never blocks: a second connection to the server's
// address, the 16-byte CancelRequest, then the server's close, each step taken only when
// its socket is ready. libpq 15's PQcancel does the same with blocking calls and no limit,
// so a dead link would hold its caller for ever; here the caller polls fd() beside its own
// socket and drops the request when its own limit passes.
//
// Thread safety: one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace quillo::dbconn {

class PgCancelRequest {
 public:
  // Starts the request for the statement running on `conn`; null when the connection's
  // address or key cannot be had (the caller then only drops the connection).
  static std::unique_ptr<PgCancelRequest> Start(PGconn* conn);
  ~PgCancelRequest();
  PgCancelRequest(const PgCancelRequest&) = delete;
  PgCancelRequest& operator=(const PgCancelRequest&) = delete;

  int fd() const { return fd_; }
  // The poll events the next step waits for.
  short events() const;
  // Takes the step the ready events allow; true once the request is over (the server closed
  // the connection, or it failed).
  bool Step(short revents);

 private:
  PgCancelRequest(int fd, const char* packet);

  int fd_;
  char packet_[16];
  int sent_ = 0;
  bool connected_ = false;
};

}  // namespace quillo::dbconn
