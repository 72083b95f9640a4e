// The ClickHouse driver over our native-protocol client: "?" arguments are bound on the
// client as escaped literals (only outside quotes and comments), rows come block by block.
//
// Thread safety: a connection is used by one thread at a time, as `Conn` says.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbconn/spec.h"
#include "dbconn/sql.h"

namespace quillo::dbconn {

base::Result<std::unique_ptr<Conn>> OpenClickhouse(const base::Context& ctx, const Spec& spec);

// `sql` with every "?" outside quotes and comments replaced by the next argument as a
// ClickHouse literal; an error when the counts differ.
base::Result<std::string> BindClickhouse(std::string_view sql, const std::vector<Value>& args);

}  // namespace quillo::dbconn
