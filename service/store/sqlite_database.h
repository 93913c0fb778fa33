#pragma once
// The accounts store in one SQLite file (mode 0600), the default.
#include <filesystem>
#include <mutex>

#include "service/store/sql_database.h"

struct sqlite3;

namespace velmora::service {

class SqliteDatabase : public SqlDatabase {
public:
    // Opens or creates the file. Throws std::runtime_error.
    explicit SqliteDatabase(const std::filesystem::path& file);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    SqlDialect dialect() const override { return SqlDialect::Sqlite; }
    SqlRows transaction(const std::vector<SqlStatement>& statements) override;

private:
    SqlRows run(const SqlStatement& statement);
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace velmora::service
