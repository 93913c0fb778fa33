#pragma once
// The accounts store's view of a SQL database: statements with '?' placeholders,
// run alone or several in one transaction, with rows of texts, byte strings and
// integers. SQLite and PostgreSQL implement it.
#include <cstdint>
#include <memory>
#include <optional>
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

class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    virtual SqlDialect dialect() const = 0;
    // Runs one statement and answers its rows. Throws std::runtime_error.
    SqlRows query(const std::string& sql, std::vector<SqlValue> params = {}) {
        return transaction({SqlStatement{sql, std::move(params)}});
    }
    // Runs the statements in one transaction and answers the last one's rows;
    // nothing is kept when one fails. Throws std::runtime_error.
    virtual SqlRows transaction(const std::vector<SqlStatement>& statements) = 0;
};

// "postgresql://…" or "postgres://…" opens PostgreSQL; anything else is a SQLite file.
bool is_postgres_url(const std::string& where);
std::unique_ptr<SqlDatabase> open_sql_database(const std::string& where);

}  // namespace velmora::service
