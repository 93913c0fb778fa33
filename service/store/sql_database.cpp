/*
 * Reads column texts back as strings or numbers, and picks the engine for a location string:
 * PostgreSQL for its two URL prefixes, SQLite for the rest.
 */
#include "service/store/sql_database.h"

#include <stdexcept>

#include "service/store/postgres_database.h"
#include "service/store/sqlite_database.h"

namespace velmora::service {

const std::string& SqlRow::text(std::size_t i) const {
    static const std::string empty;
    // at() throws for an index past the row, so the plain index after it stays in range.
    return columns.at(i) ? *columns[i] : empty;
}

long long SqlRow::integer(std::size_t i) const {
    const auto& v = columns.at(i);
    // NULL and an empty text both count as 0.
    if (!v || v->empty()) return 0;
    try {
        return std::stoll(*v);
    } catch (const std::exception&) {
        throw std::runtime_error("database: a number column holds '" + *v + "'");
    }
}

bool is_postgres_url(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::unique_ptr<SqlDatabase> open_sql_database(const std::string& where, std::chrono::milliseconds timeout) {
    if (is_postgres_url(where)) return std::make_unique<PostgresDatabase>(where, 8, timeout);
    return std::make_unique<SqliteDatabase>(std::filesystem::u8path(where), timeout);
}

}  // namespace velmora::service
