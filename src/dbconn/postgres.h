// The PostgreSQL driver on libpq: a non-blocking connect bounded by the context, the
// extended protocol (one statement a call, arguments as text), rows streamed one by one,
// a cancel request sent when the context ends, type names from the result's OIDs.
//
// Thread safety: a connection is used by one thread at a time, as `Conn` says.
#pragma once

#include <memory>

#include "dbconn/spec.h"
#include "dbconn/sql.h"

namespace quillo::dbconn {

base::Result<std::unique_ptr<Conn>> OpenPostgres(const base::Context& ctx, const Spec& spec);

// The upper-case type name of a built-in type OID ("INT4", "TIMESTAMPTZ"), empty if unknown.
std::string PostgresTypeName(unsigned oid);

}  // namespace quillo::dbconn
