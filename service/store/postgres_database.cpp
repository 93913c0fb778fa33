#include "service/store/postgres_database.h"

#include <libpq-fe.h>

#include <stdexcept>

namespace velmora::service {
namespace {

constexpr Oid kByteaOid = 17;

std::string error_of(PGconn* conn) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "database: " + text;
}

// '?' placeholders become $1, $2, …; the statements here hold no '?' in literals.
std::string numbered(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

struct Result {
    PGresult* r;
    ~Result() { PQclear(r); }
};

void exec_plain(PGconn* conn, const char* sql) {
    Result res{PQexec(conn, sql)};
    if (PQresultStatus(res.r) != PGRES_COMMAND_OK) throw std::runtime_error(error_of(conn));
}

SqlRows run(PGconn* conn, const SqlStatement& s) {
    std::vector<std::string> texts(s.params.size());
    std::vector<const char*> values(s.params.size());
    std::vector<int> lengths(s.params.size()), formats(s.params.size());
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const SqlValue& p = s.params[i];
        texts[i] = p.kind == SqlValue::Kind::Integer ? std::to_string(p.number) : p.data;
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
        formats[i] = p.kind == SqlValue::Kind::Bytes ? 1 : 0;
    }
    Result res{PQexecParams(conn, numbered(s.sql).c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                            lengths.data(), formats.data(), 0)};
    auto status = PQresultStatus(res.r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(error_of(conn));
    SqlRows rows;
    int n = PQntuples(res.r), cols = PQnfields(res.r);
    for (int r = 0; r < n; ++r) {
        SqlRow row;
        for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(res.r, r, c)) {
                row.columns.emplace_back(std::nullopt);
                continue;
            }
            const char* v = PQgetvalue(res.r, r, c);
            if (PQftype(res.r, c) == kByteaOid) {
                std::size_t len = 0;
                unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
                if (!raw) throw std::runtime_error("database: out of memory");
                row.columns.emplace_back(std::string(reinterpret_cast<char*>(raw), len));
                PQfreemem(raw);
            } else {
                row.columns.emplace_back(std::string(v, static_cast<std::size_t>(PQgetlength(res.r, r, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

PostgresDatabase::PostgresDatabase(std::string url, std::size_t max_connections)
    : url_(std::move(url)), max_connections_(max_connections ? max_connections : 1) {
    idle_.push_back(connect());
    open_ = 1;
}

PostgresDatabase::~PostgresDatabase() {
    for (auto* c : idle_) PQfinish(c);
}

PGconn* PostgresDatabase::connect() const {
    PGconn* conn = PQconnectdb(url_.c_str());
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        // The message may name the host and user, never the password.
        std::string text = error_of(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot open the accounts database: " + text);
    }
    Result res{PQexec(conn, "SET client_min_messages = warning")};
    return conn;
}

PGconn* PostgresDatabase::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return !idle_.empty() || open_ < max_connections_; });
    if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        lock.unlock();
        if (PQstatus(c) != CONNECTION_OK) PQreset(c);
        return c;
    }
    ++open_;
    lock.unlock();
    try {
        return connect();
    } catch (...) {
        std::lock_guard<std::mutex> again(mutex_);
        --open_;
        available_.notify_one();
        throw;
    }
}

void PostgresDatabase::give_back(PGconn* conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(conn);
    available_.notify_one();
}

SqlRows PostgresDatabase::transaction(const std::vector<SqlStatement>& statements) {
    PGconn* conn = take();
    struct Return {
        PostgresDatabase* db;
        PGconn* c;
        ~Return() { db->give_back(c); }
    } give_back_later{this, conn};
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(error_of(conn));
    if (statements.size() == 1) return run(conn, statements.front());
    exec_plain(conn, "BEGIN");
    try {
        SqlRows rows;
        for (const auto& s : statements) rows = run(conn, s);
        exec_plain(conn, "COMMIT");
        return rows;
    } catch (...) {
        Result res{PQexec(conn, "ROLLBACK")};
        throw;
    }
}

}  // namespace velmora::service
