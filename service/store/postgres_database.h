#pragma once
// The accounts store in PostgreSQL, shared by several service instances. A few
// connections are opened on demand and reused; a broken one is reset before reuse.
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
    explicit PostgresDatabase(std::string url, std::size_t max_connections = 8);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    SqlDialect dialect() const override { return SqlDialect::Postgres; }
    SqlRows transaction(const std::vector<SqlStatement>& statements) override;

private:
    pg_conn* connect() const;
    pg_conn* take();
    void give_back(pg_conn* conn);

    std::string url_;
    std::size_t max_connections_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<pg_conn*> idle_;
    std::size_t open_ = 0;
};

}  // namespace velmora::service
