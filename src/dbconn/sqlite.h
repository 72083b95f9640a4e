// The SQLite 3 driver: files opened by path (never read as a URI), busy timeout 5000 ms,
// WAL journal, foreign keys on, read-only when asked. A statement still running when its
// context is done is interrupted (a progress handler checks the context).
//
// Thread safety: a connection is used by one thread at a time, as `Conn` says.
#pragma once

#include <memory>
#include <string>

#include "dbconn/sql.h"

namespace quillo::dbconn {

base::Result<std::unique_ptr<Conn>> OpenSqlite(const base::Context& ctx, const std::string& path, bool read_only);

}  // namespace quillo::dbconn
