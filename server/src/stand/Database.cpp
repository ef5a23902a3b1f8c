#include "Database.h"

#include "stand/CardSchema.h"
#include "stand/ConsoleSessions.h"
#include "stand/UploadIds.h"

#include <atomic>
#include <string>

namespace zelvo {
namespace {

// Numbered migrations: each runs once, in its own transaction, which also
// sets user_version to its number. Never edit one that has shipped; add the
// next instead.
const char* const kMigrations[] = {
    // 1: the first schema.
    R"sql(
    CREATE TABLE settings (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL
    );
    CREATE TABLE devices (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        kind TEXT NOT NULL CHECK (kind IN ('robot', 'display', 'photographer')),
        name TEXT NOT NULL,
        token_hash BLOB NOT NULL UNIQUE,
        created_ms INTEGER NOT NULL,
        active INTEGER NOT NULL DEFAULT 1,
        crop_x REAL, crop_y REAL, crop_w REAL, crop_h REAL,
        zoom REAL NOT NULL DEFAULT 1.0,
        selfie_code TEXT,
        code_set_ms INTEGER,
        invite_id INTEGER
    );
    CREATE TABLE invites (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        token_hash BLOB NOT NULL UNIQUE,
        created_ms INTEGER NOT NULL,
        expires_ms INTEGER NOT NULL,
        uses INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE admin_sessions (
        token_hash BLOB PRIMARY KEY,
        created_ms INTEGER NOT NULL,
        expires_ms INTEGER NOT NULL
    );
    CREATE TABLE rounds (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        gallery_token TEXT NOT NULL UNIQUE,
        token_hash BLOB NOT NULL UNIQUE,
        created_ms INTEGER NOT NULL,
        archived_ms INTEGER,
        open_until_ms INTEGER,
        grace_until_ms INTEGER,
        deleted INTEGER NOT NULL DEFAULT 0,
        purged INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE photos (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        round_id INTEGER NOT NULL REFERENCES rounds(id),
        size INTEGER NOT NULL,
        etag TEXT NOT NULL,
        created_ms INTEGER NOT NULL,
        device_id INTEGER,
        source TEXT NOT NULL
    );
    CREATE INDEX photos_by_round ON photos(round_id, id);
    CREATE TABLE selfie_sessions (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        token_hash BLOB NOT NULL UNIQUE,
        robot_id INTEGER,
        gate INTEGER NOT NULL,
        created_ms INTEGER NOT NULL,
        expires_ms INTEGER NOT NULL,
        job_id TEXT
    );
    CREATE TABLE selfie_jobs (
        id TEXT PRIMARY KEY,
        robot_id INTEGER NOT NULL,
        visitor_hash BLOB NOT NULL,
        visitor_token TEXT,
        capture_at_ms INTEGER NOT NULL,
        countdown INTEGER NOT NULL,
        created_ms INTEGER NOT NULL,
        photo_id INTEGER,
        done_ms INTEGER
    );
    CREATE INDEX jobs_by_robot ON selfie_jobs(robot_id, created_ms);
    CREATE TABLE unlocks (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        round_id INTEGER NOT NULL,
        name TEXT NOT NULL,
        contact TEXT NOT NULL,
        message TEXT NOT NULL,
        created_ms INTEGER NOT NULL
    );
    )sql",
    // 2: postcard orders and their payments.
    cards::kCardSchema,
    // 3: payments' own records: used-up evidence (bank entry references, Nano
    // blocks) and the card checkouts handed out. No reference to the orders'
    // tables: the order store owns those.
    R"sql(
    CREATE TABLE payment_evidence (
        kind TEXT NOT NULL,
        evidence_id TEXT NOT NULL,
        seen_ms INTEGER NOT NULL,
        PRIMARY KEY (kind, evidence_id)
    );
    CREATE TABLE card_checkouts (
        checkout_id TEXT PRIMARY KEY,
        order_id INTEGER NOT NULL,
        reference TEXT NOT NULL,
        amount_cents INTEGER NOT NULL,
        created_ms INTEGER NOT NULL,
        state TEXT NOT NULL CHECK (state IN ('pending', 'paid', 'failed', 'expired'))
    );
    CREATE INDEX card_checkouts_by_order ON card_checkouts(order_id, created_ms);
    )sql",
    // 4: photos the admin deleted, held back for a day so a mis-tap can be
    // undone; the visitors' unlock requests looked up by their round.
    R"sql(
    ALTER TABLE photos ADD COLUMN held_until_ms INTEGER;
    CREATE INDEX unlocks_by_round ON unlocks(round_id);
    )sql",
    // 5: upload ids, so a repeated upload is filed once.
    kUploadIdSchema,
    // 6: the web console's sessions.
    kConsoleSessionSchema,
    // 7: paid cards at the stand's printer: the attempt and the printer's
    // job id, so a restart neither loses nor doubles a card.
    R"sql(
    CREATE TABLE card_prints (
        order_id INTEGER PRIMARY KEY,
        attempt INTEGER NOT NULL,
        job_id INTEGER,
        submitting INTEGER NOT NULL,
        updated_ms INTEGER NOT NULL
    );
    )sql",
    // 8: a robot's shutter as the staff set it ("auto", "manual", or NULL:
    // the kiosk's own default).
    R"sql(
    ALTER TABLE devices ADD COLUMN shutter TEXT CHECK (shutter IN ('auto', 'manual'));
    )sql",
    // 9: an upload is filed (durably, acknowledged) before its decode check;
    // until that passed, with its renditions made, nobody sees it. Its
    // EXIF orientation waits there to be applied, and its CRC-32 lets a
    // ZIP archive send the file without reading it first.
    R"sql(
    ALTER TABLE photos ADD COLUMN checked INTEGER NOT NULL DEFAULT 1;
    ALTER TABLE photos ADD COLUMN orientation INTEGER NOT NULL DEFAULT 1;
    ALTER TABLE photos ADD COLUMN crc32 INTEGER;
    )sql",
};

constexpr int kSchemaVersion = int(sizeof kMigrations / sizeof kMigrations[0]);

} // namespace

int Query::column(std::string_view name) const
{
    const int n = sqlite3_column_count(stmt_);
    for (int c = 0; c < n; ++c)
        if (const char* got = sqlite3_column_name(stmt_, c); got && name == got)
            return c;
    throw DbError("no column " + std::string(name) + " in " + sqlite3_sql(stmt_));
}

Query::Query(Database& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

Query::~Query()
{
    if (!stmt_)
        return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Query& Query::bind(int64_t v)
{
    sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
}
Query& Query::bind(double v)
{
    sqlite3_bind_double(stmt_, ++index_, v);
    return *this;
}
Query& Query::bind(std::string_view v)
{
    sqlite3_bind_text(stmt_, ++index_, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Query& Query::bind(const TokenHash& v)
{
    sqlite3_bind_blob(stmt_, ++index_, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Query& Query::bind(std::nullopt_t)
{
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
}

bool Query::next()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_.fail("step");
}

void Query::run()
{
    while (next()) {
    }
}

int64_t Query::i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Query::f64(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Query::text(int col) const
{
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt_, col)))
             : std::string();
}
bool Query::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::optional<int64_t> Query::optI64(int col) const
{
    return isNull(col) ? std::nullopt : std::optional<int64_t>(i64(col));
}
std::optional<double> Query::optF64(int col) const
{
    return isNull(col) ? std::nullopt : std::optional<double>(f64(col));
}
const unsigned char* Query::blob(int col, std::size_t& len) const
{
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    len = std::size_t(sqlite3_column_bytes(stmt_, col));
    return p;
}

Database::Database(const std::string& path)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw DbError("cannot open " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db_, int(kBusyTimeoutMs));
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec("PRAGMA foreign_keys = ON");
    try {
        migrate();
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

Database::~Database()
{
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

int Database::schemaVersion() { return kSchemaVersion; }

void Database::fail(const char* what) const
{
    throw DbError(std::string("database ") + what + ": " + sqlite3_errmsg(db_));
}

void Database::exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw DbError(std::string("database: ") + msg);
    }
}

sqlite3_stmt* Database::prepare(std::string_view sql)
{
    auto it = cache_.find(sql);
    if (it != cache_.end())
        return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("prepare");
    cache_.emplace(std::string(sql), stmt);
    return stmt;
}

void Database::begin() { query("BEGIN IMMEDIATE").run(); }
std::optional<Database::ChangeStamp> Database::changeStamp()
{
    constexpr int kRegionBytes = 32 * 1024; // SQLite maps its WAL index in regions of this size
    if (!walIndex_) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
            return std::nullopt;
        void volatile* region = nullptr;
        if (file->pMethods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK || !region)
            return std::nullopt;
        walIndex_ = static_cast<const volatile unsigned char*>(region);
    }
    // A writer stores the second copy of the header, then the first; reading
    // them the other way round and comparing catches one caught mid-write.
    ChangeStamp first{}, second{};
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = walIndex_[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = walIndex_[first.size() + i];
    constexpr std::size_t kIsInit = 12;
    if (first != second || first[kIsInit] == 0)
        return std::nullopt;
    return first;
}

bool Database::tryBegin()
{
    sqlite3_busy_timeout(db_, 0);
    const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, int(kBusyTimeoutMs));
    if (rc == SQLITE_BUSY)
        return false;
    if (rc != SQLITE_OK)
        fail("begin");
    return true;
}

void Database::commit() { query("COMMIT").run(); }
void Database::rollback() noexcept
{
    if (!sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::migrate()
{
    int version = 0;
    {
        auto q = query("PRAGMA user_version");
        if (q.next())
            version = int(q.i64(0));
    }
    if (version > kSchemaVersion)
        throw DbError("the database has schema version " + std::to_string(version) + ", newer than the " +
                      std::to_string(kSchemaVersion) + " this zelvo-server knows; refusing to touch it");
    for (int v = version + 1; v <= kSchemaVersion; ++v) {
        exec("BEGIN IMMEDIATE");
        try {
            // Another process (a command next to `serve`) may have migrated
            // while we waited for the write lock.
            int now = 0;
            {
                auto q = query("PRAGMA user_version");
                if (q.next())
                    now = int(q.i64(0));
            }
            if (now >= v) {
                exec("COMMIT");
                continue;
            }
            exec(kMigrations[v - 1]);
            // PRAGMA takes no bound parameters; v is our own loop counter.
            exec(("PRAGMA user_version = " + std::to_string(v)).c_str());
            exec("COMMIT");
        } catch (...) {
            rollback();
            throw;
        }
    }
}

} // namespace zelvo
