#pragma once
// The accounts store's view of a SQL database: statements with '?' placeholders,
// run alone or several in one transaction, with rows of texts, byte strings and
// integers. SQLite and PostgreSQL implement it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::service {

struct SqlValue {
    enum class Kind { Text, Bytes, Integer };
    Kind kind = Kind::Text;
    std::string data;  // text or bytes
    long long number = 0;

    static SqlValue text(std::string s) { return {Kind::Text, std::move(s), 0}; }
    static SqlValue bytes(std::string b) { return {Kind::Bytes, std::move(b), 0}; }
    static SqlValue integer(long long n) { return {Kind::Integer, {}, n}; }
};

// One row: each column's value as text (integers in decimal) or raw bytes; nullopt for NULL.
struct SqlRow {
    std::vector<std::optional<std::string>> columns;
    const std::string& text(std::size_t i) const;
    long long integer(std::size_t i) const;
};
using SqlRows = std::vector<SqlRow>;

struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;
};

enum class SqlDialect { Sqlite, Postgres };

// The store cannot be reached, or did not answer within its time: the call may
// succeed later, and nothing of it was kept.
class StoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    virtual SqlDialect dialect() const = 0;
    // Runs one statement and answers its rows. Throws std::runtime_error.
    SqlRows query(const std::string& sql, std::vector<SqlValue> params = {}) {
        return transaction({SqlStatement{sql, std::move(params)}});
    }
    // Runs the statements in one transaction and answers the last one's rows;
    // nothing is kept when one fails. Throws std::runtime_error, StoreUnavailable
    // when the store did not answer within its time.
    virtual SqlRows transaction(const std::vector<SqlStatement>& statements) = 0;
    // Whether the store answers a trivial query within the time given.
    virtual bool ping(std::chrono::milliseconds within) = 0;
};

// "postgresql://…" or "postgres://…" opens PostgreSQL; anything else is a SQLite file.
bool is_postgres_url(const std::string& where);
// timeout: the longest one call may take, waiting for a connection or a lock included.
std::unique_ptr<SqlDatabase> open_sql_database(const std::string& where,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velmora::service
