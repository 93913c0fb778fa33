#pragma once
// The accounts store's one schema, brought up to date when the service starts.
#include "service/store/sql_database.h"

namespace velmora::service {

// Applies the migrations the database has not seen yet. Instances that start
// together take turns (PostgreSQL advisory lock; SQLite's write lock).
// Throws std::runtime_error.
void migrate_account_schema(SqlDatabase& db);

}  // namespace velmora::service
