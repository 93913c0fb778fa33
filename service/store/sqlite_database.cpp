/*
 * Runs statements on one SQLite connection that its calls share behind a timed mutex. A
 * transaction takes the mutex, then runs a lone statement directly or wraps several in BEGIN
 * IMMEDIATE and COMMIT; ping takes the same mutex but gives up when its time is over. The helper
 * that prepares, binds and steps a statement takes no lock itself, so its caller must hold the
 * mutex.
 */
#include "service/store/sqlite_database.h"

#include <sqlite3.h>

#include <stdexcept>
#include <system_error>

namespace velmora::service {
namespace {

[[noreturn]] void fail(int rc, const std::string& text) {
    // Another process held its lock for the whole busy time-out.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) throw StoreUnavailable("database: " + text);
    throw std::runtime_error("database: " + text);
}

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        // SQLite allocated the message, so it is copied first and freed before fail throws.
        sqlite3_free(message);
        fail(rc, text);
    }
}

constexpr int kCheckpointPages = 1000;  // SQLite's own point for a checkpoint

// After a commit: a log of that many pages is copied into the database and cut
// to nothing. SQLite's own checkpoint would copy it and leave the file as large.
int checkpoint_large_log(void*, sqlite3* db, const char* name, int pages) {
    // The commit is already made when this hook runs, so a checkpoint that fails is not reported
    // as an error of it; the pages stay in the log.
    if (pages >= kCheckpointPages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    if (sqlite3_open_v2(file.u8string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // A failed open can still leave a handle, which carries the error text and has to be
        // closed.
        std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the accounts database " + file.u8string() + ": " + text);
    }
    std::error_code ec;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    try {
        exec(db_, "PRAGMA foreign_keys = ON");
        // A commit then costs no sync of its own; a crash still leaves the file whole.
        exec(db_, "PRAGMA journal_mode = WAL");
        exec(db_, "PRAGMA synchronous = NORMAL");
        // This takes the place of SQLite's automatic checkpoint, which uses the same single hook.
        sqlite3_wal_hook(db_, checkpoint_large_log, nullptr);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

SqlRows SqliteDatabase::run(const SqlStatement& statement) {
    sqlite3_stmt* stmt = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, statement.sql.c_str(), -1, &stmt, nullptr); rc != SQLITE_OK)
        fail(rc, sqlite3_errmsg(db_));
    // Finalizes the statement on every way out, the throws below included.
    struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    // Parameters count from 1, while the result columns below count from 0.
    int i = 1;
    for (const auto& p : statement.params) {
        switch (p.kind) {
            case SqlValue::Kind::Text:
                sqlite3_bind_text(stmt, i, p.data.data(), static_cast<int>(p.data.size()), SQLITE_TRANSIENT);
                break;
            case SqlValue::Kind::Bytes:
                sqlite3_bind_blob(stmt, i, p.data.data(), static_cast<int>(p.data.size()), SQLITE_TRANSIENT);
                break;
            case SqlValue::Kind::Integer:
                sqlite3_bind_int64(stmt, i, p.number);
                break;
        }
        ++i;
    }
    SqlRows rows;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(rc, sqlite3_errmsg(db_));
        SqlRow row;
        int n = sqlite3_column_count(stmt);
        for (int c = 0; c < n; ++c) {
            int type = sqlite3_column_type(stmt, c);
            if (type == SQLITE_NULL) {
                row.columns.emplace_back(std::nullopt);
            } else if (type == SQLITE_BLOB) {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
                row.columns.emplace_back(
                    std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            } else {
                // The text is fetched before its length: the fetch converts a number, so 42
                // becomes "42" and the length is then 2.
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                row.columns.emplace_back(
                    std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

SqlRows SqliteDatabase::transaction(const std::vector<SqlStatement>& statements) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    // A lone statement is a transaction of its own in SQLite and needs no BEGIN.
    if (statements.size() == 1) return run(statements.front());
    // Takes the write lock at the start, so a wait for another writer comes before any statement
    // has run.
    exec(db_, "BEGIN IMMEDIATE");
    try {
        SqlRows rows;
        for (const auto& s : statements) rows = run(s);
        exec(db_, "COMMIT");
        return rows;
    } catch (...) {
        // Called directly rather than through exec, so that a failed rollback cannot replace the
        // error being rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool SqliteDatabase::ping(std::chrono::milliseconds within) {
    std::unique_lock<std::timed_mutex> lock(mutex_, within);
    if (!lock.owns_lock()) return false;
    try {
        run({"SELECT 1", {}});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velmora::service
