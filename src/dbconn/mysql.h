// The MySQL/MariaDB driver on MariaDB Connector/C, through its non-blocking API so every
// wait honours the context: utf8mb4, no multi-statements, no LOCAL INFILE, TLS as the
// "tls" option says, the dial time-out from "dialTimeoutSecs". A statement still running
// when its context ends is stopped by KILL QUERY from a second connection.
// Statements with arguments go as server-side prepared statements.
//
// Thread safety: a connection is used by one thread at a time, as `Conn` says.
#pragma once

#include <memory>

#include "dbconn/spec.h"
#include "dbconn/sql.h"

namespace quillo::dbconn {

base::Result<std::unique_ptr<Conn>> OpenMysql(const base::Context& ctx, const Spec& spec);

}  // namespace quillo::dbconn
