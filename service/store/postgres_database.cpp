/*
 * Runs SQL through libpq on a bounded pool of nonblocking connections. Each call has one deadline
 * that covers the wait for a connection, connecting, sending and reading. transaction() takes a
 * connection, lets run_all execute the statements, and ends by giving the connection back or
 * dropping it. Lost marks a connection that cannot be used again; other errors are the server's
 * answer to a statement. mutex_ guards idle_ and open_, where open_ counts idle and lent
 * connections together.
 */
#include "service/store/postgres_database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace velmora::service {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Oid kByteaOid = 17;

std::string error_of(PGconn* conn) {
    // libpq returns a null connection only when it cannot allocate one. Its messages end in a
    // newline, which is cut off.
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "database: " + text;
}

// The connection broke, or the server did not answer in time: it cannot be used again.
class Lost : public std::runtime_error {
public:
    // transaction() needs to tell the two cases apart: a break may be tried again, a timeout is
    // not.
    Lost(const std::string& what, bool expired) : std::runtime_error(what), timed_out_(expired) {}
    bool timed_out() const { return timed_out_; }

private:
    bool timed_out_;
};

// '?' placeholders become $1, $2, …; the statements here hold no '?' in literals.
std::string numbered(const std::string& sql) {
    // "account_id = ? AND address = ?" becomes "account_id = $1 AND address = $2", so the
    // parameters must be listed in the order of their placeholders.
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

// Owns one PGresult and moves but does not copy, so it is cleared once. PQclear accepts null.
struct Result {
    PGresult* r = nullptr;
    Result() = default;
    explicit Result(PGresult* result) : r(result) {}
    Result(Result&& other) noexcept : r(other.r) { other.r = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&&) = delete;
    ~Result() { PQclear(r); }
};

// Whether the connection's socket became ready for `events` before the deadline.
bool wait_socket(PGconn* conn, short events, Clock::time_point deadline) {
    for (;;) {
        const int fd = PQsocket(conn);
        if (fd < 0) return false;
        // Worked out anew on each round, so that signals interrupting poll do not extend the wait.
        // Less than a whole millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // Also true for a hang-up or a socket error; the libpq call that follows then reports the
        // break.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

[[noreturn]] void lose(PGconn* conn, bool timed_out) {
    throw Lost(timed_out ? "database: no answer within the time allowed" : error_of(conn), timed_out);
}

// Sends one statement and waits for its result until the deadline.
Result exec(PGconn* conn, const std::string& sql, const std::vector<std::string>& texts,
            const std::vector<int>& formats, Clock::time_point deadline) {
    std::vector<const char*> values(texts.size());
    std::vector<int> lengths(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // libpq reads a text value up to its terminating zero, which data() provides, and uses the
        // length only for binary values.
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
    }
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                           formats.data(), 0))
        lose(conn, false);
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed == 0) break;
        if (flushed < 0) lose(conn, false);
        // Waits for input as well as for room to write: a server that is itself blocked on sending
        // would otherwise never read the rest of the statement.
        if (!wait_socket(conn, POLLOUT | POLLIN, deadline)) lose(conn, true);
        if (!PQconsumeInput(conn)) lose(conn, false);
    }
    Result last;
    // PQgetResult must be called until it returns null, or the connection accepts no further
    // statement. The last result is kept.
    for (;;) {
        while (PQisBusy(conn)) {
            if (!wait_socket(conn, POLLIN, deadline)) lose(conn, true);
            if (!PQconsumeInput(conn)) lose(conn, false);
        }
        PGresult* next = PQgetResult(conn);
        if (!next) break;
        PQclear(last.r);
        last.r = next;
    }
    // A broken connection can also leave an ordinary error result behind. This check turns it into
    // Lost, so that it is not taken for an SQL error.
    if (PQstatus(conn) != CONNECTION_OK) lose(conn, false);
    return last;
}

void exec_plain(PGconn* conn, const char* sql, Clock::time_point deadline) {
    Result res = exec(conn, sql, {}, {}, deadline);
    if (PQresultStatus(res.r) != PGRES_COMMAND_OK) throw std::runtime_error(error_of(conn));
}

// Integers travel as decimal text and byte strings in binary. Results are asked for as text, so a
// bytea column arrives escaped and is decoded here: \x6162 becomes "ab". NULL becomes an empty
// optional, and a statement that returns no rows gives an empty list.
SqlRows run(PGconn* conn, const SqlStatement& s, Clock::time_point deadline) {
    std::vector<std::string> texts(s.params.size());
    std::vector<int> formats(s.params.size());
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const SqlValue& p = s.params[i];
        texts[i] = p.kind == SqlValue::Kind::Integer ? std::to_string(p.number) : p.data;
        formats[i] = p.kind == SqlValue::Kind::Bytes ? 1 : 0;
    }
    Result res = exec(conn, numbered(s.sql), texts, formats, deadline);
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

// The statements in one transaction; may_have_committed is set once COMMIT is on its way.
SqlRows run_all(PGconn* conn, const std::vector<SqlStatement>& statements, Clock::time_point deadline,
                bool& may_have_committed) {
    // PostgreSQL runs a lone statement as a transaction of its own, which saves the round trips
    // for BEGIN and COMMIT.
    if (statements.size() == 1) return run(conn, statements.front(), deadline);
    exec_plain(conn, "BEGIN", deadline);
    try {
        SqlRows rows;
        // Only the last statement's rows reach the caller.
        for (const auto& s : statements) rows = run(conn, s, deadline);
        // Set before sending: if the connection breaks from here on, nobody on this side can tell
        // whether the commit took effect.
        may_have_committed = true;
        exec_plain(conn, "COMMIT", deadline);
        return rows;
    } catch (const Lost&) {
        // Nothing more can be sent on this connection; the server rolls an open transaction back
        // when its connection ends.
        throw;
    } catch (...) {
        try {
            exec_plain(conn, "ROLLBACK", deadline);
        } catch (const std::exception&) {
            // The connection is then not given back (see give_back).
        }
        // Passes on the statement's own error, not one from the ROLLBACK.
        throw;
    }
}

}  // namespace

// One connection is opened right away, so a wrong URL or an unreachable server shows at
// construction and not at the first request. A limit of 0 becomes 1, since take() could otherwise
// never open one.
PostgresDatabase::PostgresDatabase(std::string url, std::size_t max_connections, std::chrono::milliseconds timeout)
    : url_(std::move(url)), max_connections_(max_connections ? max_connections : 1), timeout_(timeout) {
    idle_.push_back(connect(Clock::now() + timeout_));
    open_ = 1;
}

// Closes the idle connections only, so no call may still be running.
PostgresDatabase::~PostgresDatabase() {
    for (auto* c : idle_) PQfinish(c);
}

PGconn* PostgresDatabase::connect(Deadline deadline) const {
    const char* const keys[] = {"dbname", nullptr};
    const char* const values[] = {url_.c_str(), nullptr};
    // The final 1 lets libpq expand dbname, so the whole URL can be passed in it.
    PGconn* conn = PQconnectStartParams(keys, values, 1);
    auto fail = [&](const std::string& why) {
        PQfinish(conn);
        // The message may name the host and user, never the password.
        throw StoreUnavailable("cannot open the accounts database: " + why);
    };
    if (!conn || PQstatus(conn) == CONNECTION_BAD) fail(error_of(conn));
    // libpq requires the first wait to be for writing, then for whatever PQconnectPoll asks. The
    // socket may change between rounds, which is why wait_socket fetches it each time.
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;) {
        if (state == PGRES_POLLING_FAILED) fail(error_of(conn));
        if (!wait_socket(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
            fail("database: no connection within the time allowed");
        state = PQconnectPoll(conn);
    }
    try {
        // In blocking mode a send could wait on the socket past the deadline.
        if (PQsetnonblocking(conn, 1) != 0) throw std::runtime_error(error_of(conn));
        exec_plain(conn, "SET client_min_messages = warning", deadline);
        // The server gives up on a statement by itself too, should this side no longer be waiting.
        exec_plain(conn, ("SET statement_timeout = " + std::to_string(timeout_.count())).c_str(), deadline);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return conn;
}

PGconn* PostgresDatabase::take(Deadline deadline, bool& reused) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!available_.wait_until(lock, deadline, [this] { return !idle_.empty() || open_ < max_connections_; }))
        throw StoreUnavailable("database: no connection free within the time allowed");
    PGconn* idle = nullptr;
    if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
    } else {
        // The place is reserved under the lock, before connecting without it. Others can use the
        // pool meanwhile, and the limit still holds.
        ++open_;
    }
    lock.unlock();
    if (idle) {
        // A server that restarted closed its idle connections: that shows as an end of input here, and a new
        // connection takes the old one's place.
        if (PQconsumeInput(idle) && PQstatus(idle) == CONNECTION_OK && !PQisBusy(idle)) {
            reused = true;
            return idle;
        }
        // open_ stays as it is, because the new connection takes over this one's place.
        PQfinish(idle);
    }
    reused = false;
    try {
        return connect(deadline);
    } catch (...) {
        // The reserved place is returned when connecting fails; otherwise each failure would
        // shrink the pool for good.
        std::lock_guard<std::mutex> again(mutex_);
        --open_;
        available_.notify_one();
        throw;
    }
}

// Only a connection with no transaction open goes back to the pool. After a failed ROLLBACK, the
// next caller would otherwise run its statements inside the old transaction.
void PostgresDatabase::give_back(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) {
        drop(conn);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(conn);
    available_.notify_one();
}

// The connections are taken out under the lock but closed after it, so closing does not hold up
// other callers. Several places come free at once, hence notify_all.
void PostgresDatabase::drop_idle() {
    std::vector<PGconn*> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle.swap(idle_);
        open_ -= idle.size();
        available_.notify_all();
    }
    for (PGconn* c : idle) PQfinish(c);
}

void PostgresDatabase::drop(PGconn* conn) {
    PQfinish(conn);
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    available_.notify_one();
}

SqlRows PostgresDatabase::transaction(const std::vector<SqlStatement>& statements) {
    // Set once for both attempts, so trying again does not double the time a caller may wait.
    const Deadline deadline = Clock::now() + timeout_;
    for (int attempt = 0;; ++attempt) {
        bool reused = false;
        PGconn* conn = take(deadline, reused);
        bool may_have_committed = false;
        try {
            SqlRows rows = run_all(conn, statements, deadline, may_have_committed);
            give_back(conn);
            return rows;
        } catch (const Lost& e) {
            drop(conn);
            // A connection that waited in the pool and broke at once was closed by the server meanwhile (a
            // restart), and so were the others that wait there: the call never reached the server and runs
            // once more, on a new connection. One that was sent its COMMIT may have committed, and is not
            // sent twice.
            if (attempt == 0 && reused && !e.timed_out() && !may_have_committed) {
                drop_idle();
                continue;
            }
            throw StoreUnavailable(e.what());
        } catch (...) {
            // An SQL error, such as a violated constraint, leaves the connection usable, and
            // run_all has already tried to roll back.
            give_back(conn);
            throw;
        }
    }
}

// Uses the shorter of the two limits. It also answers false when every connection stays busy until
// the deadline, and a connection that fails the test is dropped from the pool.
bool PostgresDatabase::ping(std::chrono::milliseconds within) {
    const Deadline deadline = Clock::now() + std::min(within, timeout_);
    bool reused = false;
    PGconn* conn = nullptr;
    try {
        conn = take(deadline, reused);
        run(conn, {"SELECT 1", {}}, deadline);
        give_back(conn);
        return true;
    } catch (const std::exception&) {
        if (conn) drop(conn);
        return false;
    }
}

}  // namespace velmora::service
