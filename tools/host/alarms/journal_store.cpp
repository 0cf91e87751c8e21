/*
 * Keeps alarm events as rows of one SQLite table, inside a database file that must already exist.
 * Rows are added in whole batches under ids the caller assigns, and no row is updated later: a
 * clear or an acknowledgement is a row of its own that names its raise by raised_id. Whether an
 * alarm still stands is therefore worked out by query, and pruning has to respect the same link. A
 * store has to be opened before it is queried, and its connection belongs to one thread at a time;
 * JournalSink holds one store for writing and another for reading.
 */
#include "alarms/journal_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string_view>

namespace alarms {

namespace {

constexpr int kBusyMs = 5000;

// Run at each opening for writing. IF NOT EXISTS leaves a table already there as it is, so a
// column added here does not reach existing databases. The index on raised_id serves the lookups
// from a raise to its clear and acknowledgements.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS alarm_events("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " alarm TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " rule INTEGER NOT NULL DEFAULT 0,"
    " event TEXT NOT NULL,"
    " time TEXT NOT NULL,"
    " t INTEGER NOT NULL,"
    " value TEXT NOT NULL DEFAULT '',"
    " threshold TEXT NOT NULL DEFAULT '',"
    " unit TEXT NOT NULL DEFAULT '',"
    " signal TEXT NOT NULL DEFAULT '',"
    " detail TEXT NOT NULL DEFAULT '',"
    " duration REAL NOT NULL DEFAULT 0,"
    " raised_id INTEGER NOT NULL DEFAULT 0,"
    " note TEXT NOT NULL DEFAULT '',"
    " who TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS alarm_events_by_time ON alarm_events(data_id, t);"
    "CREATE INDEX IF NOT EXISTS alarm_events_by_raise ON alarm_events(raised_id);";

// The order is a contract: read_event takes columns by position from 0, and append binds the same
// order from 1. A change here must be made in both.
constexpr const char* kColumns =
    "id, data_id, alarm, name, rule, event, time, t, value, threshold, unit, signal, detail, "
    "duration, raised_id, note, who";

// An open raise: no clear names it.
constexpr const char* kOpen =
    "NOT EXISTS (SELECT 1 FROM alarm_events c WHERE c.raised_id = r.id AND c.event = 'cleared')";

// Owns one prepared statement for a scope. A failed prepare leaves it null, so callers test it
// before binding and take the reason from the connection.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT has SQLite copy the text during the call, so a temporary string may be
        // bound.
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(stmt_); }
    // sqlite3_reset alone keeps the old bindings; clearing them stops one row's values from
    // reaching the next.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The text is fetched before its byte count, because the fetch may convert the value and change
// its size. NULL becomes an empty string.
std::string text(sqlite3_stmt* s, int col) {
    const auto* p = sqlite3_column_text(s, col);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
                        : std::string();
}

AlarmEvent read_event(sqlite3_stmt* s) {
    AlarmEvent e;
    e.id = sqlite3_column_int64(s, 0);
    e.data_id = static_cast<unsigned int>(sqlite3_column_int64(s, 1));
    e.alarm = text(s, 2);
    e.name = text(s, 3);
    e.rule = sqlite3_column_int(s, 4) != 0;
    kind_from_word(text(s, 5), e.kind);
    e.time = text(s, 6);
    e.t = sqlite3_column_int64(s, 7);
    e.value = text(s, 8);
    e.threshold = text(s, 9);
    e.unit = text(s, 10);
    e.signal = text(s, 11);
    e.detail = text(s, 12);
    e.duration = sqlite3_column_double(s, 13);
    e.raised_id = sqlite3_column_int64(s, 14);
    e.note = text(s, 15);
    e.who = text(s, 16);
    return e;
}

}  // namespace

// Closing a null handle does nothing. sqlite3_close refuses while statements are unfinalized, so
// they are kept local to the methods that use them.
JournalStore::~JournalStore() { sqlite3_close(db_); }

JournalStore& JournalStore::operator=(JournalStore&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = other.db_;
        // Without this both objects would close the same connection.
        other.db_ = nullptr;
    }
    return *this;
}

std::string JournalStore::db_error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "not open";
}

bool JournalStore::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : db_error();
    sqlite3_free(message);
    return false;
}

bool JournalStore::open(const std::string& path, bool write, std::string& error) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the regular-file test below instead
    // of being followed.
    if (lstat(path.c_str(), &st) != 0) {
        error = path + ": no such database";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    // No create flag is given, so opening never makes a new database. NOMUTEX turns off SQLite's
    // own locking of the connection, which leaves it to the caller to keep two threads from using
    // it at once.
    const int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and must be
        // closed; hence the text is read first.
        error = path + ": " + db_error();
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // A lock held by another connection is waited for, up to five seconds, before a call fails as
    // busy.
    sqlite3_busy_timeout(db_, kBusyMs);
    if (write && !exec(kSchema, error)) {
        error = path + ": the alarm journal's table: " + error;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

// Opening read-only does not create the table, so an open store may lack it. A failed query also
// answers false.
bool JournalStore::has_table() {
    Statement s(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'alarm_events'");
    return s && s.step() == SQLITE_ROW;
}

bool JournalStore::open_alarms(std::optional<unsigned int> data_id, std::vector<ActiveAlarm>& out,
                               std::string& error) {
    // With rows 7 raised, 8 raised and 9 cleared with raised_id 7, only 8 is returned. No data_id
    // means the alarms of all devices, oldest first.
    std::string sql = std::string("SELECT ") + kColumns +
                      " FROM alarm_events r WHERE r.event = 'raised' AND " + kOpen;
    if (data_id) sql += " AND r.data_id = ?1";
    sql += " ORDER BY r.t, r.id";
    Statement s(db_, sql);
    if (!s) {
        error = db_error();
        return false;
    }
    if (data_id) s.bind(1, static_cast<std::int64_t>(*data_id));
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
        ActiveAlarm a;
        a.raised = read_event(s.get());
        out.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE) {
        error = db_error();
        return false;
    }
    // Of several acknowledgements of one raise, the one with the highest id counts.
    Statement ack(db_,
                  "SELECT who, time FROM alarm_events WHERE raised_id = ?1 AND "
                  "event = 'acknowledged' ORDER BY id DESC LIMIT 1");
    if (!ack) {
        error = db_error();
        return false;
    }
    for (auto& a : out) {
        ack.bind(1, a.raised.id);
        if (ack.step() == SQLITE_ROW) {
            a.acknowledged_by = text(ack.get(), 0);
            a.acknowledged_time = text(ack.get(), 1);
        }
        // The statement must be reset before the next id can be bound to it.
        ack.reset();
    }
    return true;
}

std::int64_t JournalStore::next_id() {
    // max(id) is NULL on an empty table, and coalesce turns that into 0, so numbering starts at 1.
    Statement s(db_, "SELECT coalesce(max(id), 0) + 1 FROM alarm_events");
    return s && s.step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 1;
}

std::int64_t JournalStore::count() {
    Statement s(db_, "SELECT count(*) FROM alarm_events");
    return s && s.step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

bool JournalStore::events(const EventFilter& f, std::vector<AlarmEvent>& out, std::string& error) {
    // "WHERE 1" lets each filter simply add its AND. The parameters have fixed numbers, so a bind
    // below keeps its index whichever other filters are absent.
    std::string sql = std::string("SELECT ") + kColumns + " FROM alarm_events WHERE 1";
    if (f.data_id) sql += " AND data_id = ?1";
    if (f.since) sql += " AND t >= ?2";
    if (f.until) sql += " AND t <= ?3";
    // The order also decides which rows a limit keeps: the latest or the earliest. The id settles
    // ties within one second.
    sql += f.newest_first ? " ORDER BY t DESC, id DESC" : " ORDER BY t, id";
    if (f.limit > 0) sql += " LIMIT ?4";
    Statement s(db_, sql);
    if (!s) {
        error = db_error();
        return false;
    }
    if (f.data_id) s.bind(1, static_cast<std::int64_t>(*f.data_id));
    if (f.since) s.bind(2, *f.since);
    if (f.until) s.bind(3, *f.until);
    if (f.limit > 0) s.bind(4, static_cast<std::int64_t>(f.limit));
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(read_event(s.get()));
    if (rc != SQLITE_DONE) {
        error = db_error();
        return false;
    }
    return true;
}

bool JournalStore::append(const std::vector<AlarmEvent>& events, std::string& error) {
    if (events.empty()) return true;
    // Takes the write lock at once, so waiting for another writer happens before a row is
    // inserted. The batch is one transaction because JournalSink sends it again after a failure,
    // and rows kept from the first try would clash on id.
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    Statement s(db_, std::string("INSERT INTO alarm_events(") + kColumns +
                         ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                         "?15, ?16, ?17)");
    bool ok = static_cast<bool>(s);
    for (const auto& e : events) {
        if (!ok) break;
        s.bind(1, e.id);
        s.bind(2, static_cast<std::int64_t>(e.data_id));
        s.bind(3, e.alarm);
        s.bind(4, e.name);
        s.bind(5, static_cast<std::int64_t>(e.rule ? 1 : 0));
        s.bind(6, std::string(kind_word(e.kind)));
        s.bind(7, e.time);
        s.bind(8, e.t);
        s.bind(9, e.value);
        s.bind(10, e.threshold);
        s.bind(11, e.unit);
        s.bind(12, e.signal);
        s.bind(13, e.detail);
        s.bind(14, e.duration);
        s.bind(15, e.raised_id);
        s.bind(16, e.note);
        s.bind(17, e.who);
        ok = s.step() == SQLITE_DONE;
        s.reset();
    }
    if (!ok) {
        // Read before the rollback, whose own result would replace the connection's message.
        error = db_error();
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }
    return exec("COMMIT", error);
}

std::int64_t JournalStore::prune(const bench::Retention& retention,
                                 std::chrono::system_clock::time_point now, std::int64_t max_rows,
                                 int batch, std::string& error) {
    // A row may go once the alarm it belongs to has been cleared: the raise of an alarm
    // that still stands, and its acknowledgements, stay whatever their age.
    const std::string closed =
        "EXISTS (SELECT 1 FROM alarm_events c WHERE c.event = 'cleared' AND "
        "c.raised_id = (CASE WHEN e.event = 'raised' THEN e.id ELSE e.raised_id END))"
        " OR (e.event = 'cleared')";
    std::int64_t deleted = 0;
    if (retention.keep_days) {
        // Keeping 30 days puts the cutoff 2,592,000 seconds before now.
        const auto cutoff =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
            *retention.keep_days * 86400;
        // The parentheses around the condition matter: it contains an OR that would otherwise
        // escape the age test. Going by id removes a raise before a clear with a higher id, so
        // stopping between batches does not make that alarm look open again.
        Statement s(db_, "DELETE FROM alarm_events WHERE id IN (SELECT e.id FROM alarm_events e "
                         "WHERE e.t < ?1 AND (" + closed + ") ORDER BY e.id LIMIT ?2)");
        if (!s) {
            error = db_error();
            return -1;
        }
        // Each pass commits by itself, which frees the write lock between batches. With a batch of
        // 500, 1,200 matching rows go as 500, 500 and 200, and the short pass ends the loop.
        for (;;) {
            s.bind(1, static_cast<std::int64_t>(cutoff));
            s.bind(2, static_cast<std::int64_t>(batch));
            if (s.step() != SQLITE_DONE) {
                error = db_error();
                return -1;
            }
            const int n = sqlite3_changes(db_);
            s.reset();
            deleted += n;
            if (n < batch) break;
        }
    }
    if (max_rows > 0) {
        Statement s(db_, "DELETE FROM alarm_events WHERE id IN (SELECT e.id FROM alarm_events e "
                         "WHERE (" + closed + ") ORDER BY e.id LIMIT ?1)");
        if (!s) {
            error = db_error();
            return -1;
        }
        // Counted after the age pass, so only the remaining excess is removed.
        for (std::int64_t over = count() - max_rows; over > 0;) {
            const std::int64_t n = over < batch ? over : batch;
            s.bind(1, n);
            if (s.step() != SQLITE_DONE) {
                error = db_error();
                return -1;
            }
            const int gone = sqlite3_changes(db_);
            s.reset();
            deleted += gone;
            // Only rows of standing alarms are left, so the table may stay above its bound;
            // without this the loop would not end.
            if (gone == 0) break;
            over -= gone;
        }
    }
    return deleted;
}

// Zero means no bound, and prune then skips its row pass. 100,000,000 bytes give 31,250 rows;
// 1,000,000 would give 312 and is raised to 1,000.
std::int64_t journal_row_bound(const bench::Retention& retention) {
    if (!retention.keep_bytes) return 0;
    const auto rows = static_cast<std::int64_t>(*retention.keep_bytes / 16 / 200);
    return rows < 1000 ? 1000 : rows;
}

}  // namespace alarms
