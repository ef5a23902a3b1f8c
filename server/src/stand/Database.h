#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Crypto.h"

namespace zelvo {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How long a statement waits for another connection's write lock.
inline constexpr int64_t kBusyTimeoutMs = 5000;

class Database;

// One use of a cached prepared statement: binds on construction, steps with
// next(), resets on destruction. Values only ever reach SQL through binds.
class Query {
public:
    Query(Database& db, sqlite3_stmt* stmt);
    Query(Query&& other) noexcept : db_(other.db_), stmt_(other.stmt_), index_(other.index_) { other.stmt_ = nullptr; }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query();

    Query& bind(int64_t v);
    Query& bind(int v) { return bind(int64_t(v)); }
    Query& bind(double v);
    Query& bind(std::string_view v);
    Query& bind(const char* v) { return bind(std::string_view(v)); }
    Query& bind(const std::string& v) { return bind(std::string_view(v)); }
    Query& bind(const TokenHash& v);
    Query& bind(std::nullopt_t);
    template <typename T>
    Query& bind(const std::optional<T>& v)
    {
        return v ? bind(*v) : bind(std::nullopt);
    }

    bool next(); // true while a row is available
    void run();  // steps once, expecting no row

    int64_t i64(int col) const;
    double f64(int col) const;
    std::string text(int col) const;
    bool isNull(int col) const;
    std::optional<int64_t> optI64(int col) const;
    std::optional<double> optF64(int col) const;
    const unsigned char* blob(int col, std::size_t& len) const;
    // The index of the result column `name` (as the SELECT names it), so a
    // reader need not count columns. Throws DbError for a name not selected.
    int column(std::string_view name) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_;
    int index_ = 0;
};

class Database {
public:
    // Opens (creating if needed) the file, switches to WAL and brings the
    // schema up to date. Throws DbError when the schema is newer than this
    // program knows.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Statements are prepared once per connection and cached by their text.
    template <typename... Args>
    Query query(std::string_view sql, const Args&... args)
    {
        Query q(*this, prepare(sql));
        (q.bind(args), ...);
        return q;
    }
    int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }

    void begin(); // BEGIN IMMEDIATE
    // BEGIN IMMEDIATE without waiting: false while another connection holds
    // the write lock, so the caller can wait without holding its own locks.
    bool tryBegin();
    void commit();
    void rollback() noexcept;

    // The header of the shared WAL index, which every commit by any
    // connection or process rewrites: equal stamps mean nothing was committed
    // in between. Nothing while the header is being written or the index is
    // not mapped yet (before this connection's first read).
    using ChangeStamp = std::array<unsigned char, 48>;
    std::optional<ChangeStamp> changeStamp();

    static int schemaVersion(); // the newest migration this program has
    [[noreturn]] void fail(const char* what) const;

private:
    sqlite3_stmt* prepare(std::string_view sql);
    void exec(const char* sql);
    void migrate();

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
    const volatile unsigned char* walIndex_ = nullptr; // region 0 of the -shm file, mapped by SQLite
};

// Commits on commit(); rolls back when left without.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) { db_.begin(); }
    struct Begun {}; // takes over a transaction tryBegin() opened
    Transaction(Database& db, Begun) : db_(db) {}
    ~Transaction()
    {
        if (!done_)
            db_.rollback();
    }
    void commit()
    {
        db_.commit();
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

} // namespace zelvo
