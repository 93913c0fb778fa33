#pragma once
// The accounts store in one SQLite file (mode 0600), the default. Its
// write-ahead log is checkpointed and cut back to nothing whenever it has grown
// past 1,000 pages, so it never keeps its largest size.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "service/store/sql_database.h"

struct sqlite3;

namespace velmora::service {

class SqliteDatabase : public SqlDatabase {
public:
    // Opens or creates the file; a call waits at most `timeout` for another
    // process's lock. Throws std::runtime_error.
    explicit SqliteDatabase(const std::filesystem::path& file,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    SqlDialect dialect() const override { return SqlDialect::Sqlite; }
    SqlRows transaction(const std::vector<SqlStatement>& statements) override;
    bool ping(std::chrono::milliseconds within) override;

private:
    SqlRows run(const SqlStatement& statement);
    sqlite3* db_ = nullptr;
    std::timed_mutex mutex_;
};

}  // namespace velmora::service
