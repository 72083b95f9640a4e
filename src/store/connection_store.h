// The stores of saved SSH connections ("connections.json") and saved database connections
// ("databases.json"); see RecordListStore for their rules and thread safety.
#pragma once

#include "store/connection.h"
#include "store/record_list_store.h"

namespace quillo::store {

using ConnectionStore = RecordListStore<Connection>;
using DatabaseStore = RecordListStore<DatabaseConnection>;

}  // namespace quillo::store
