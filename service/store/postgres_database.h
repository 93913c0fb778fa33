#pragma once
// The accounts store in PostgreSQL, shared by several service instances. A few
// connections are opened on demand and reused. Every call has a deadline, taking
// a connection and connecting included, so that a database that hangs makes the
// call fail soon (StoreUnavailable) rather than hold it; a connection that the
// server closed while it was idle (a restart) is replaced before use, and a call
// that found its connection broken is run once more on a new one when that is safe.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/store/sql_database.h"

struct pg_conn;

namespace velmora::service {

class PostgresDatabase : public SqlDatabase {
public:
    // Connects once to check the URL. Throws std::runtime_error.
    explicit PostgresDatabase(std::string url, std::size_t max_connections = 8,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    SqlDialect dialect() const override { return SqlDialect::Postgres; }
    SqlRows transaction(const std::vector<SqlStatement>& statements) override;
    bool ping(std::chrono::milliseconds within) override;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    pg_conn* connect(Deadline deadline) const;
    // A connection, and whether it had been used before.
    pg_conn* take(Deadline deadline, bool& reused);
    void give_back(pg_conn* conn);
    void drop(pg_conn* conn);
    void drop_idle();

    std::string url_;
    std::size_t max_connections_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<pg_conn*> idle_;
    std::size_t open_ = 0;
};

}  // namespace velmora::service
