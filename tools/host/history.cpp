/*
 * Keeps saved records in an SQLite file, reads them back with their checksums verified, and trims
 * the file to its bounds. open() comes first: it picks the journal mode and prepares the
 * statements the other methods share. insert_ is null on a read-only connection, and the methods
 * that change rows test it before they start. checksums_from_ separates old rows, which may lack a
 * checksum, from later ones, where a missing one counts as damage. For a restart,
 * open_history_for_restart() runs the steps in order: open, check, find each device's last sound
 * row, set damaged ones aside, upgrade.
 */
#include "history.h"

#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "outputs.h"

namespace bench {

namespace {

// Every table and index of the history file, in the order they are made: the one place
// that creates them (another table is one more line). The checksum column is nullable:
// a database made before it gains it by ALTER TABLE, and its old rows read as before,
// unchecked. The damaged table has no column types, so that what a damaged row held is
// kept as it was.
constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " crc32 INTEGER)",
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (data_id, id)",
    "CREATE TABLE IF NOT EXISTS history_meta (key TEXT PRIMARY KEY, value)",
    "CREATE TABLE IF NOT EXISTS history_damaged ("
    " id INTEGER PRIMARY KEY,"
    " row_id INTEGER NOT NULL,"
    " data_id, time, record, crc32,"
    " reason TEXT NOT NULL,"
    " found TEXT NOT NULL)",
};
// The column is added without a default, so existing rows read as NULL, which is how row_of()
// recognises a row without a checksum.
constexpr const char* kAddChecksum = "ALTER TABLE history ADD COLUMN crc32 INTEGER";
// Gives 1 or 0. prepare_reads() asks it each time, since upgrade() can add the column while the
// file is open.
constexpr const char* kHasChecksum =
    "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'crc32'";
// A row's id is never one a row set aside had: what a person was told to look at stays
// that row.
#define TARVEX_NEXT_ROW_ID                                                  \
    "(SELECT max(coalesce((SELECT max(id) FROM history), 0),"              \
    " coalesce((SELECT max(row_id) FROM history_damaged), 0)) + 1)"
// Takes the highest id known to either table plus one: with 10 in history and 12 in
// history_damaged the next row is 13, and with both empty it is 1. Left to itself SQLite would
// give the id of a deleted last row out again.
constexpr const char* kInsert = "INSERT INTO history (id, data_id, time, record) VALUES (" TARVEX_NEXT_ROW_ID
                                ", ?1, ?2, ?3)";
constexpr const char* kInsertChecked =
    "INSERT INTO history (id, data_id, time, record, crc32) VALUES (" TARVEX_NEXT_ROW_ID
    ", ?1, ?2, ?3, ?4)";
#undef TARVEX_NEXT_ROW_ID
// max() over no rows still returns one row, holding NULL, so prune() checks the type before it
// uses the value.
constexpr const char* kLastIdOf = "SELECT max(id) FROM history WHERE data_id = ?1";
// prepare_reads() spells this key out in its own query; the two have to stay the same.
constexpr const char* kChecksumsFromKey = "checksums_from";
// Readers must not wait for the writer; a commit is on the disk before it returns (one
// sync per batch of rows); the log is cut back after each checkpoint.
constexpr const char* kWriteAhead[] = {"PRAGMA synchronous = FULL",
                                       "PRAGMA journal_size_limit = 4194304"};

// The row's columns, the checksum where the table has one.
std::string select_of(bool crc) {
    // Both forms have five columns, with a constant NULL for a missing checksum, so row_of() can
    // read by position whatever the table's shape.
    return crc ? "SELECT id, data_id, time, record, crc32 FROM history"
               : "SELECT id, data_id, time, record, NULL FROM history";
}

// Clears the caller's pointer as well, so finalizing twice, as prepare_reads() followed by the
// destructor does, is harmless.
void finalize(sqlite3_stmt*& s) {
    if (s != nullptr) sqlite3_finalize(s);
    s = nullptr;
}

}  // namespace

// Statements go before the connection: sqlite3_close() refuses to close while any is left and the
// connection would leak.
History::~History() {
    finalize(insert_);
    finalize(last_of_);
    finalize(last_any_);
    finalize(by_id_);
    finalize(after_);
    finalize(last_id_of_);
    if (db_ != nullptr) sqlite3_close(db_);
}

std::uint32_t crc32_of(const std::string& bytes) {
    return crc32_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The common CRC-32 with reflected polynomial 0xEDB88320, one table lookup per byte. "123456789"
// gives 0xCBF43926 and empty input gives 0. Saved rows hold these values, so a change of the
// algorithm would make every one of them look damaged.
std::uint32_t crc32_of(const unsigned char* bytes, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Works one index through its 8 bits. For 128 the first seven steps only shift, down
            // to 1; the eighth shifts that out and leaves 0xEDB88320 as the entry.
            for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    // The low byte of the running value, mixed with the next input byte, picks the entry; the rest
    // moves down by 8 bits.
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ bytes[i]) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

namespace {

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned int>(v));
    return text;
}

}  // namespace

// Says what is wrong with a row, or returns "" when nothing is known against it. That includes a
// row from before the checksums, which passes unchecked. A value that cannot be a CRC-32 is told
// first, then a missing one, then one that does not match the record.
std::string row_damage(const HistoryRow& row) {
    if (!row.bad_crc32.empty()) return "its checksum is no CRC-32 but " + row.bad_crc32;
    if (!row.crc32)
        return row.crc32_expected ? "it has no checksum (NULL), though it was saved after rows "
                                    "gained one"
                                  : std::string();
    const std::uint32_t actual = crc32_of(row.record);
    if (actual == *row.crc32) return {};
    return "its record's CRC-32 is " + hex32(actual) + ", the row holds " + hex32(*row.crc32);
}

// A twentieth of the disk, but at least 16 MiB and at most 256 MiB. A 100 MiB disk would give 5
// and gets 16, a 1 GiB disk gets 51.2, and a 100 GiB disk would give 5 GiB and gets 256 MiB.
std::uint64_t LowSpaceWatch::threshold(std::uint64_t disk_bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return std::min<std::uint64_t>(std::max<std::uint64_t>(disk_bytes / 20, 16 * kMiB), 256 * kMiB);
}

std::string LowSpaceWatch::update(const std::string& path, std::uint64_t free_bytes,
                                  std::uint64_t disk_bytes) {
    // Speaks just when the state changes, so it can be called after every save without repeating
    // itself. Free space equal to the threshold still counts as room.
    const bool low = free_bytes < threshold(disk_bytes);
    if (low == low_) return {};
    low_ = low;
    char mib[32];
    std::snprintf(mib, sizeof mib, "%.1f MiB", static_cast<double>(free_bytes) / (1024.0 * 1024.0));
    if (low)
        return "history " + path + ": the disk is nearly full (" + mib +
               " free); saves fail when it is full: free space or bound the history "
               "(--keep, --keep-size)";
    return "history " + path + ": the disk has room again (" + mib + " free)";
}

namespace {

// "YYYY-MM-DD HH:MM:SS" in local time, as rows carry their round time: the text order is
// the time order.
std::string local_time_text(std::chrono::system_clock::time_point t) {
    // localtime_r() fills a buffer of our own, where localtime() shares one between threads.
    // prune() compares this text with the rows' times, so both need the same format.
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace

// SQLite keeps the message of the latest call on the connection, so this has to be read before
// another call replaces it.
std::string History::db_error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "no database";
}

namespace {

// The database and the journal SQLite creates beside it: in a folder others can write
// to, either could be a link planted to make the host overwrite another file.
bool prepare_files(const std::string& path, std::string& error) {
    // Checks the names SQLite will derive from the path too, before it opens or creates any of
    // them. The first unusable one ends the opening.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (!output_path_usable(path + suffix, error)) {
            error = "history: " + error;
            return false;
        }
    }
    // O_EXCL makes this create a file or fail, and O_NOFOLLOW keeps it off a link. EEXIST is the
    // ordinary case of a history that is already there. The file is made here because open() does
    // not ask SQLite to create one.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);  // SQLite takes an empty file for a new database
    } else if (errno != EEXIST) {
        error = "cannot create history " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Needs at least 4 bytes, which restart_row_damage() makes sure of. The bytes E9 03 00 00 give
// 0x3E9, or 1001. Going through unsigned char keeps bytes above 0x7F from becoming negative.
unsigned int record_data_id(const std::string& record) {
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned int>(static_cast<unsigned char>(record[i]));
    };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// The record's last 7 bytes: year (2, little-endian), month, day, hour, minute, second.
std::string stamp_text(const std::string& record) {
    // Counts from the end, so the record must hold at least 7 bytes. E9 07 03 05 0E 1E 00 gives
    // "2025-03-05 14:30:00", as 0x07E9 is 2025. The numbers are printed without a check, so
    // damaged bytes give an impossible time that matches no row.
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned int>(static_cast<unsigned char>(record[record.size() - 7 + i]));
    };
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", b(0) | b(1) << 8, b(2), b(3),
                  b(4), b(5), b(6));
    return text;
}

// lstat() looks at the name itself, so even a link that leads nowhere counts as a log being there.
bool wal_present(const std::string& path) {
    struct stat st {};
    return ::lstat((path + "-wal").c_str(), &st) == 0;
}

// "file:" and the path, with what a URI gives a meaning to escaped.
std::string immutable_uri(const std::string& path) {
    // "/tmp/a b?.db" becomes "file:/tmp/a%20b%3F.db?immutable=1". Unescaped, the question mark in
    // the name would start the parameters early. With immutable=1 SQLite takes no locks and looks
    // for no changes, so it fits just a file that nobody is writing.
    std::string uri = "file:";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '/' || c == '.' || c == '-' || c == '_') {
            uri += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            uri += hex;
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

// sqlite3_open_v2() does not read the file yet; this first query does. It therefore shows whether
// the header, and in write-ahead mode the log's index, can be used at all.
bool History::readable() {
    sqlite3_stmt* s = nullptr;
    const bool ok = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &s,
                                       nullptr) == SQLITE_OK &&
                    sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return ok;
}

// Opens for writing and sets the file up when `create` is true, else for reading alone. The order
// is needed: paths are checked before SQLite touches them, the vacuum mode is set before the first
// table, and the statements are prepared last because they name the tables.
bool History::open(const std::string& path, bool create, std::string& error) {
    path_ = path;
    notices_.clear();
    set_aside_.clear();
    if (create && !prepare_files(path, error)) return false;
    if (!create) {
        // Opening a FIFO for reading would wait for a writer.
        struct stat st {};
        // A missing file passes here and is reported by sqlite3_open_v2() below.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            error = "history " + path + " is not a regular file";
            return false;
        }
    }
    // Neither form has SQLITE_OPEN_CREATE: a writer's file was made by prepare_files(), and a
    // reader must not make one. FULLMUTEX lets threads share the connection.
    const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = "cannot open history " + path + ": " + db_error();
        // SQLite usually hands out a connection even when opening fails, and it has to be closed.
        // The message above is taken first, since it comes from that connection.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Another process holding the lock is waited for up to 2 seconds before a call fails as busy.
    sqlite3_busy_timeout(db_, 2000);
    if (!create && !readable() && !wal_present(path)) {
        // A write-ahead file closed cleanly, in a folder this user cannot write to (the
        // service's, read by an operator): SQLite cannot make the log's index. With no
        // log there is no writer, and the file is read as it stands.
        sqlite3_close(db_);
        db_ = nullptr;
        if (sqlite3_open_v2(immutable_uri(path).c_str(), &db_,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            error = "cannot open history " + path + ": " + db_error();
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
    }
    if (create) {
        // Only a new, empty file takes the vacuum mode before its first table; pages
        // freed by retention then go back to the file system. An existing file is
        // converted by upgrade(), once it has passed its check.
        const bool fresh = pragma("page_count") == 0;
        // note_damage() follows the failure so that the caller can tell a damaged file from one
        // that cannot be set up.
        if ((fresh && !exec("PRAGMA auto_vacuum = INCREMENTAL", error)) || !create_tables(error)) {
            error = "cannot set up history " + path + ": " + error;
            note_damage();
            return false;
        }
        use_write_ahead_log();
    } else {
        wal_ = pragma_text("journal_mode") == "wal";
    }
    if (!prepare_reads(error)) return false;
    // A new table has every row checksummed: say so in the file, so that one saved
    // without is known as damaged.
    if (create && has_crc_ && !checksums_from_ && pragma_number("SELECT count(*) FROM history") == 0)
        store_checksums_from();
    return true;
}

// Runs at every opening for writing. IF NOT EXISTS leaves present tables as they are, so an old
// history table does not gain the checksum column here; upgrade() adds it.
bool History::create_tables(std::string& error) {
    for (const char* sql : kTables)
        if (!exec(sql, error)) return false;
    return true;
}

void History::use_write_ahead_log() {
    std::string why;
    if (pragma_text("journal_mode = WAL") == "wal") {
        wal_ = true;
        for (const char* sql : kWriteAhead) exec(sql, why);
        return;
    }
    wal_ = false;
    // Without the write-ahead log a commit is still synced to the disk; what changes is that
    // readers and the writer can block each other.
    exec("PRAGMA synchronous = FULL", why);
    notices_.push_back("history " + path_ +
                       ": keeps a rollback journal (this file system cannot hold SQLite's "
                       "write-ahead log): a reader may wait for a save");
}

std::string History::pragma_text(const char* name) {
    const std::string sql = std::string("PRAGMA ") + name;
    sqlite3_stmt* s = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        if (t != nullptr) v = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(s);
    return v;
}

std::int64_t History::pragma_number(const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_INTEGER)
        v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
}

void History::store_checksums_from() {
    // The next row's id: every row from it on is saved with its checksum.
    const std::int64_t last = pragma_number("SELECT max(id) FROM history");
    // With 41 as the last id this stores 42; an empty table gives -1 from the query and stores 1.
    remember_checksums_from(last > 0 ? last + 1 : 1);
}

// The value is kept in memory in either case, and written to the file where the connection can
// write. A reader works it out anew each time it opens the file.
void History::remember_checksums_from(std::int64_t id) {
    checksums_from_ = id;
    if (insert_ == nullptr) return;
    const std::string sql = "INSERT OR REPLACE INTO history_meta (key, value) VALUES ('" +
                            std::string(kChecksumsFromKey) + "', " + std::to_string(id) + ")";
    std::string why;
    exec(sql.c_str(), why);
}

// Finds the first id from which a row must have a checksum: the stored value, else the first row
// that has one, else, for a writer, the next id. A reader that finds none of these gets the
// largest possible number, so no missing checksum is taken for damage.
std::int64_t History::checksums_from() {
    if (checksums_from_) return *checksums_from_;
    // A file checksummed before the meta table: from its first row with a checksum. This
    // reads the rows before it, once.
    const std::int64_t first =
        pragma_number("SELECT min(id) FROM history WHERE crc32 IS NOT NULL");
    if (first > 0) remember_checksums_from(first);
    else if (insert_ != nullptr) store_checksums_from();
    return checksums_from_.value_or(std::numeric_limits<std::int64_t>::max());
}

// Prepares the shared statements to fit the table as it is now. It has to run again after the
// column is added or the file rewritten, and so releases the old statements first. On a read-only
// connection insert_ stays null.
bool History::prepare_reads(std::string& error) {
    for (sqlite3_stmt** st : {&last_of_, &last_any_, &by_id_, &after_, &last_id_of_, &insert_})
        finalize(*st);
    sqlite3_stmt* probe = nullptr;
    has_crc_ = sqlite3_prepare_v2(db_, kHasChecksum, -1, &probe, nullptr) == SQLITE_OK &&
               sqlite3_step(probe) == SQLITE_ROW && sqlite3_column_int(probe, 0) == 1;
    sqlite3_finalize(probe);
    // Forgets the earlier value and reads the stored one. A file without the meta table makes the
    // query fail with -1, which leaves it unset for checksums_from() to find.
    checksums_from_.reset();
    const std::int64_t from = pragma_number(
        "SELECT value FROM history_meta WHERE key = 'checksums_from'");
    if (has_crc_ && from > 0) checksums_from_ = from;
    const std::string select = select_of(has_crc_);
    const std::string last_of = select + " WHERE data_id = ?1 ORDER BY id DESC LIMIT 1";
    const std::string last_any = select + " ORDER BY id DESC LIMIT 1";
    const std::string by_id = select + " WHERE id = ?1";
    const std::string after = select + " WHERE id > ?1 ORDER BY id LIMIT ?2";
    const struct {
        const char* sql;
        sqlite3_stmt** stmt;
    } statements[] = {{last_of.c_str(), &last_of_},
                      {last_any.c_str(), &last_any_},
                      {by_id.c_str(), &by_id_},
                      {after.c_str(), &after_},
                      {kLastIdOf, &last_id_of_}};
    // Each query names the tables and columns it needs, so a database of another kind fails here
    // and is reported as no history.
    for (const auto& st : statements) {
        if (sqlite3_prepare_v2(db_, st.sql, -1, st.stmt, nullptr) != SQLITE_OK) {
            error = "history " + path_ + " is not a history database: " + db_error();
            note_damage();
            return false;
        }
    }
    // 0 means that the connection can write. The insert's form follows has_crc_, and save() binds
    // the fourth parameter under the same condition; the two must agree.
    if (sqlite3_db_readonly(db_, "main") == 0 &&
        sqlite3_prepare_v2(db_, has_crc_ ? kInsertChecked : kInsert, -1, &insert_, nullptr) !=
            SQLITE_OK) {
        error = "history " + path_ + " is not a history database: " + db_error();
        note_damage();
        return false;
    }
    return true;
}

// `error` is set on failure and left alone on success. The message belongs to SQLite and goes back
// through sqlite3_free(), which accepts null.
bool History::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : db_error();
    sqlite3_free(message);
    return false;
}

std::int64_t History::pragma(const char* name) {
    const std::string sql = std::string("PRAGMA ") + name;
    sqlite3_stmt* s = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
}

// Brings an older file up to date: the checksum column, and for retention the incremental vacuum
// mode. It returns false when the column cannot be added or the statements cannot be prepared
// again. A failed conversion is only a notice, because saving and pruning work without it.
bool History::upgrade(std::string& error, bool for_retention) {
    if (db_ == nullptr || insert_ == nullptr) {
        error = "history is not open for writing";
        return false;
    }
    if (!has_crc_) {
        if (!exec(kAddChecksum, error)) {
            error = "cannot add the checksum column to history " + path_ + ": " + error;
            return false;
        }
        if (!prepare_reads(error)) return false;
        // Must follow prepare_reads(), which clears the stored start and reopens insert_; without
        // insert_ the new start would not reach the file.
        store_checksums_from();
        notices_.push_back("history " + path_ +
                           ": rows saved from now on carry a checksum; older rows are read "
                           "unchecked");
    }
    // Mode 2 is incremental. On a file that already has tables, a change from no vacuum takes
    // effect only through a full VACUUM.
    if (for_retention && pragma("auto_vacuum") != 2) {
        // A whole rewrite, once: it needs as much free space as the file takes.
        const std::uint64_t before = file_bytes();
        std::string why;
        char size[32];
        std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(before) / 1048576.0);
        // The mode is read back at the end, since both statements can succeed and leave it as it
        // was; `why` is then empty and the notice says "mode unchanged".
        if (exec("PRAGMA auto_vacuum = INCREMENTAL", why) && exec("VACUUM", why) &&
            pragma("auto_vacuum") == 2) {
            notices_.push_back("history " + path_ + ": converted once to incremental vacuum (" +
                               size +
                               " rewritten); space freed by retention now returns to "
                               "the disk");
        } else {
            notices_.push_back("history " + path_ + ": cannot convert to incremental vacuum (" +
                               (why.empty() ? std::string("mode unchanged") : why) +
                               "); pages freed by retention are reused, the file does not shrink");
        }
        // The statements were prepared against the file before its rewrite.
        if (!prepare_reads(error)) return false;
    }
    return true;
}

void History::note_damage() {
    // Keeps the primary code out of an extended one: 267 & 0xFF is 11, SQLITE_CORRUPT. The code is
    // that of the latest call, so this has to run right after the one that failed.
    const int code = sqlite3_errcode(db_) & 0xFF;
    damaged_ = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// quick_check walks the file's structure and answers "ok" or a list of problems. It does not know
// the records' checksums; damage inside a record shows in row_damage().
bool History::check(std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) {
        error = "history " + path_ + " cannot be checked: " + db_error();
        return false;
    }
    const int rc = sqlite3_step(s);
    const unsigned char* first = rc == SQLITE_ROW ? sqlite3_column_text(s, 0) : nullptr;
    // Copied before the statement is finalized, because the text belongs to the statement.
    const std::string verdict =
        first != nullptr ? reinterpret_cast<const char*>(first) : db_error();
    sqlite3_finalize(s);
    if (verdict == "ok") return true;
    // One problem per line under a heading; the diagnostic is one line.
    std::vector<std::string> problems;
    std::size_t from = 0;
    while (from <= verdict.size()) {
        // Without another newline find() gives npos, and min() turns it into the end of the text.
        // A heading and two problem lines thus give the first problem and "(and 1 more problems)".
        const std::size_t to = std::min(verdict.find('\n', from), verdict.size());
        const std::string line = verdict.substr(from, to - from);
        if (!line.empty() && line.compare(0, 3, "***") != 0) problems.push_back(line);
        from = to + 1;
    }
    error = "history " + path_ + " is damaged: " + (problems.empty() ? verdict : problems.front());
    if (problems.size() > 1)
        error += " (and " + std::to_string(problems.size() - 1) + " more problems)";
    return false;
}

// Saves all the rows or none. The first that fails rolls the batch back, so a caller can try the
// same rows again without making duplicates. An empty batch succeeds without a transaction.
bool History::save_all(const std::vector<NewRow>& rows, std::string& error) {
    if (insert_ == nullptr) {
        error = "history is not open for writing";
        return false;
    }
    if (rows.empty()) return true;
    // One transaction, one sync: a kill loses at most the batch being saved.
    if (!exec("BEGIN IMMEDIATE", error)) {
        error = "cannot save history rows: " + error;
        return false;
    }
    for (const NewRow& r : rows) {
        if (!r.record) error = "a row of data id " + std::to_string(r.data_id) + " has no record";
        if (!r.record ||
            !save(r.data_id, r.time, reinterpret_cast<const unsigned char*>(r.record->data()),
                  static_cast<unsigned int>(r.record->size()), error)) {
            // The rollback's own message is dropped, so `error` keeps the reason for the failure.
            std::string unused;
            exec("ROLLBACK", unused);
            return false;
        }
    }
    if (!exec("COMMIT", error)) {
        error = "cannot save history rows: " + error;
        std::string unused;
        // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
        // BEGIN would then fail.
        exec("ROLLBACK", unused);
        return false;
    }
    return true;
}

// Inserts one row. Inside save_all() it is part of the batch; called alone, it is committed and
// synced by itself.
bool History::save(unsigned int data_id, const std::string& time, const unsigned char* data,
                   unsigned int len, std::string& error) {
    if (insert_ == nullptr) {
        error = "history is not open for writing";
        return false;
    }
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    // The chain stops at the first step that fails, so the message read after it is that step's.
    // SQLITE_TRANSIENT has SQLite copy the text and the record.
    const bool ok =
        sqlite3_bind_int64(insert_, 1, data_id) == SQLITE_OK &&
        sqlite3_bind_text(insert_, 2, time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_bind_blob(insert_, 3, data, static_cast<int>(len), SQLITE_TRANSIENT) == SQLITE_OK &&
        (!has_crc_ || sqlite3_bind_int64(insert_, 4, crc32_of(data, len)) == SQLITE_OK) &&
        sqlite3_step(insert_) == SQLITE_DONE;
    if (!ok) error = "cannot save history row: " + db_error();
    sqlite3_reset(insert_);
    return ok;
}

namespace {

// What a checksum column holds that is no CRC-32, as a person reads it.
std::string bad_checksum_text(sqlite3_stmt* stmt, int column) {
    // SQLite lets a column declared INTEGER hold any type, so a damaged row may have anything
    // here. "" is returned both for a number in range and for NULL, which row_of() then tells
    // apart; -1 gives "the number -1".
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: {
            const std::int64_t v = sqlite3_column_int64(stmt, column);
            if (v >= 0 && v <= 0xFFFFFFFFLL) return {};
            return "the number " + std::to_string(v);
        }
        case SQLITE_NULL: return {};
        case SQLITE_FLOAT: return "the real " + std::to_string(sqlite3_column_double(stmt, column));
        case SQLITE_TEXT: {
            const unsigned char* t = sqlite3_column_text(stmt, column);
            std::string text = t != nullptr ? reinterpret_cast<const char*>(t) : "";
            std::string shown;
            // Shows at most 24 characters, with quotes and unprintable ones as "?", so the text
            // cannot break the message's single line.
            for (const char c : text.substr(0, 24))
                shown += (c >= 0x20 && c < 0x7F && c != '\'') ? c : '?';
            return "TEXT '" + shown + (text.size() > 24 ? "...'" : "'");
        }
        default:
            return "a BLOB of " + std::to_string(sqlite3_column_bytes(stmt, column)) + " bytes";
    }
}

}  // namespace

// Copies everything out of the statement, whose pointers are valid just until its next step or
// reset. The column numbers follow select_of().
HistoryRow History::row_of(sqlite3_stmt* stmt) {
    HistoryRow r;
    r.id = sqlite3_column_int64(stmt, 0);
    r.data_id = static_cast<unsigned int>(sqlite3_column_int64(stmt, 1));
    const unsigned char* t = sqlite3_column_text(stmt, 2);
    r.time = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    const void* blob = sqlite3_column_blob(stmt, 3);
    // Asked after sqlite3_column_blob(), which may convert the value and so change its size. An
    // empty blob comes back as null, and the record then stays empty.
    const int n = sqlite3_column_bytes(stmt, 3);
    if (blob != nullptr && n > 0)
        r.record.assign(static_cast<const char*>(blob), static_cast<std::size_t>(n));
    r.bad_crc32 = bad_checksum_text(stmt, 4);
    if (r.bad_crc32.empty() && sqlite3_column_type(stmt, 4) == SQLITE_INTEGER)
        r.crc32 = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 4));
    // The cheap tests come first, as checksums_from() may have to search the table. With 42 as the
    // start, row 41 without a checksum is accepted and row 42 without one is damaged.
    r.crc32_expected = !r.crc32 && r.bad_crc32.empty() && has_crc_ && r.id >= checksums_from();
    return r;
}

// Runs a statement that is already bound and takes one row. No row with an empty `error` means
// that there is none; with a text, the read failed or the row is damaged. `error` is not cleared
// here, so callers pass it in empty.
std::optional<HistoryRow> History::fetch(sqlite3_stmt* stmt, bool verify, std::string& error) {
    std::optional<HistoryRow> out;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        out = row_of(stmt);
    } else if (rc != SQLITE_DONE) {
        error = "cannot read history: " + db_error();
    }
    // An unfinished statement would hold its read open and keep the log from being cut back, so it
    // is reset before the row is judged.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (out && verify) {
        const std::string damage = row_damage(*out);
        if (!damage.empty()) {
            error = "history " + path_ + ": row " + std::to_string(out->id) + " of data id " +
                    std::to_string(out->data_id) + " is damaged: " + damage;
            out.reset();
        }
    }
    return out;
}

// The last row of one device, or of the whole table without an id. With `verify` false a damaged
// row is returned too, which the restart needs in order to set it aside.
std::optional<HistoryRow> History::last(std::optional<unsigned int> data_id, std::string& error,
                                        bool verify) {
    if (db_ == nullptr) return std::nullopt;
    if (!data_id) return fetch(last_any_, verify, error);
    sqlite3_bind_int64(last_of_, 1, *data_id);
    return fetch(last_of_, verify, error);
}

// An id that is not in the table may belong to a row set aside earlier; the error then says so
// instead of reporting nothing.
std::optional<HistoryRow> History::row(std::int64_t id, std::string& error) {
    if (db_ == nullptr) return std::nullopt;
    sqlite3_bind_int64(by_id_, 1, id);
    auto out = fetch(by_id_, true, error);
    if (!out && error.empty()) {
        const std::string why = set_aside_reason(id);
        if (!why.empty()) error = "history " + path_ + ": row " + std::to_string(id) + " " + why;
    }
    return out;
}

// Returns "" when the row was not set aside, or when an older file has no such table and the query
// cannot be prepared.
std::string History::set_aside_reason(std::int64_t id) {
    sqlite3_stmt* s = nullptr;
    std::string why;
    if (sqlite3_prepare_v2(db_,
                           "SELECT found, reason FROM history_damaged WHERE row_id = ?1 "
                           "ORDER BY id DESC LIMIT 1",
                           -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) == SQLITE_ROW) {
            const auto text = [&](int c) {
                const unsigned char* t = sqlite3_column_text(s, c);
                return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
            };
            why = "was set aside as damaged at " + text(0) + " (" + text(1) +
                  "); it is kept in the table history_damaged";
        }
    }
    sqlite3_finalize(s);
    return why;
}

// Moves a row to history_damaged in one transaction, so that it is in exactly one of the tables
// even if the process ends midway. The copy is made inside SQL, not from `row`, which keeps each
// value's type as stored. `error` must be empty on entry, since a text already there would be
// taken for the cause.
bool History::set_aside(const HistoryRow& row, const std::string& reason, std::string& error) {
    if (insert_ == nullptr) {
        error = "history is not open for writing";
        return false;
    }
    const std::string found = local_time_text(std::chrono::system_clock::now());
    sqlite3_stmt* move = nullptr;
    sqlite3_stmt* drop = nullptr;
    bool ok = exec("BEGIN IMMEDIATE", error);
    // A table from before the checksum column has none to copy.
    const std::string copy = std::string(
                                 "INSERT INTO history_damaged (row_id, data_id, time, record, "
                                 "crc32, reason, found) SELECT id, data_id, time, record, ") +
                             (has_crc_ ? "crc32" : "NULL") + ", ?2, ?3 FROM history WHERE id = ?1";
    // sqlite3_changes() must be 1 before the delete may run: if the row is gone and nothing was
    // copied, the chain ends and the transaction is rolled back.
    ok = ok && sqlite3_prepare_v2(db_, copy.c_str(), -1, &move, nullptr) == SQLITE_OK &&
         sqlite3_bind_int64(move, 1, row.id) == SQLITE_OK &&
         sqlite3_bind_text(move, 2, reason.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_text(move, 3, found.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(move) == SQLITE_DONE && sqlite3_changes(db_) == 1 &&
         sqlite3_prepare_v2(db_, "DELETE FROM history WHERE id = ?1", -1, &drop, nullptr) ==
             SQLITE_OK &&
         sqlite3_bind_int64(drop, 1, row.id) == SQLITE_OK && sqlite3_step(drop) == SQLITE_DONE;
    if (ok) ok = exec("COMMIT", error);
    else if (error.empty()) error = db_error();
    sqlite3_finalize(move);
    sqlite3_finalize(drop);
    if (!ok) {
        std::string unused;
        exec("ROLLBACK", unused);
        error = "cannot set row " + std::to_string(row.id) + " aside: " + error;
        return false;
    }
    set_aside_.push_back("history " + path_ + ": row " + std::to_string(row.id) + " of data id " +
                       std::to_string(row.data_id) + " is damaged (" + reason +
                       "): set aside, not handed back to the device; look at it with: sqlite3 "
                       "-readonly " + path_ +
                       " \"SELECT row_id, data_id, time, reason, hex(record) FROM history_damaged "
                       "WHERE row_id = " + std::to_string(row.id) + "\"");
    return true;
}

// Pages through the history in id order: pass the last id received to get the next rows. They are
// not verified, so a caller that cares asks row_damage(). After an error the rows read so far are
// returned with it.
std::vector<HistoryRow> History::after(std::int64_t id, int limit, std::string& error) {
    std::vector<HistoryRow> out;
    if (db_ == nullptr) return out;
    sqlite3_bind_int64(after_, 1, id);
    sqlite3_bind_int(after_, 2, limit);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(after_)) == SQLITE_ROW) out.push_back(row_of(after_));
    if (rc != SQLITE_DONE) error = "cannot read history: " + db_error();
    sqlite3_reset(after_);
    sqlite3_clear_bindings(after_);
    return out;
}

// The database's pages times their size: 2560 pages of 4096 bytes are 10485760 bytes. The
// write-ahead log beside it is not counted. 0 means unknown or not open.
std::uint64_t History::file_bytes() {
    if (db_ == nullptr) return 0;
    const std::int64_t pages = pragma("page_count"), size = pragma("page_size");
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages * size) : 0;
}

// Leaves out pages that are free for reuse: of 2560 pages with 560 free, 2000 count, which is
// 8192000 bytes.
std::uint64_t History::used_bytes() {
    if (db_ == nullptr) return 0;
    const std::int64_t pages = pragma("page_count"), free = pragma("freelist_count"),
                       size = pragma("page_size");
    return pages > 0 && size > 0 && free >= 0 ? static_cast<std::uint64_t>((pages - free) * size)
                                              : 0;
}

// Counts by going through the table or an index, so it takes longer as the history grows. -1 means
// failure.
std::int64_t History::row_count(std::string& error) {
    sqlite3_stmt* s = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM history", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    else error = "cannot count history rows: " + db_error();
    sqlite3_finalize(s);
    return n;
}

bool History::disk_space(std::uint64_t& free_bytes, std::uint64_t& disk_bytes) const {
    struct statvfs st {};
    if (path_.empty() || ::statvfs(path_.c_str(), &st) != 0) return false;
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can still
    // write. Both counts are in units of f_frsize.
    free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    disk_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    return true;
}


// Deletes at most `batch` of the oldest rows per call, so that saves can run in between, and tells
// through `more` whether to call again. The size bound is looked at first; age has its turn once
// the size fits. Without a bound or on a read-only connection it just reports the file's size.
PruneResult History::prune(const Retention& retention, std::chrono::system_clock::time_point now,
                           const std::vector<unsigned int>& keep_last_of, int batch,
                           std::string& error) {
    PruneResult result;
    if (db_ == nullptr || insert_ == nullptr || !retention.any() || batch <= 0) {
        result.file_bytes = file_bytes();
        return result;
    }
    // The rows a restart hands back stay, whatever the bounds say. Ids are numbers of
    // our own, written into the statement as such.
    std::string spared;
    for (const unsigned int id : keep_last_of) {
        // A device without rows gives NULL and adds nothing; ids 17 and 42 give "17,42".
        sqlite3_bind_int64(last_id_of_, 1, id);
        if (sqlite3_step(last_id_of_) == SQLITE_ROW &&
            sqlite3_column_type(last_id_of_, 0) == SQLITE_INTEGER)
            spared +=
                (spared.empty() ? "" : ",") + std::to_string(sqlite3_column_int64(last_id_of_, 0));
        sqlite3_reset(last_id_of_);
        sqlite3_clear_bindings(last_id_of_);
    }
    // Ends in "LIMIT " on purpose: each use appends its own number. The lowest ids come first,
    // which are the rows saved first.
    const std::string candidates =
        "SELECT id FROM history" +
        (spared.empty() ? std::string() : " WHERE id NOT IN (" + spared + ")") +
        " ORDER BY id LIMIT ";
    const std::string cutoff =
        retention.keep_days ? local_time_text(now - std::chrono::hours(24 * *retention.keep_days))
                            : std::string();

    // What is due: the oldest row (but the spared) older than the cutoff; more pages in
    // use than the size allows. The size goes by rows of the last one's size.
    const auto age_due = [&]() {
        if (!retention.keep_days) return false;
        sqlite3_stmt* s = nullptr;
        bool due = false;
        // Looks at one row, the oldest that may go: rows are saved in time order, so if it is not
        // due, the later ones are not either.
        const std::string sql = "SELECT time < ?1 FROM history WHERE id IN (" + candidates + "1)";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, cutoff.c_str(), -1, SQLITE_TRANSIENT);
            due = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
        }
        sqlite3_finalize(s);
        return due;
    };
    const auto size_excess = [&]() -> std::uint64_t {
        if (!retention.keep_bytes) return 0;
        // Goes by the pages in use and not by the file's size. A file without incremental vacuum
        // does not shrink, and its size would call for deleting again and again.
        const std::uint64_t used = used_bytes();
        return used > *retention.keep_bytes ? used - *retention.keep_bytes : 0;
    };

    std::int64_t rows = 0;
    bool by_age = false;
    if (const std::uint64_t excess = size_excess(); excess > 0) {
        std::string unused;
        // Without verification, since even a damaged row tells the usual size.
        const auto newest = last(std::nullopt, unused, false);
        // A row takes about its record and a little of a page beside it.
        const std::uint64_t per_row = (newest ? newest->record.size() : 4096) + 64;
        // Rounds up, within the batch. With records of 4879 bytes a row counts as 4943, so an
        // excess of 100000 bytes takes (100000 + 4942) / 4943 = 21 rows.
        rows = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(batch),
                                                                 (excess + per_row - 1) / per_row));
    } else if (age_due()) {
        rows = batch;
        by_age = true;
    }
    if (rows > 0) {
        // By age, a full batch of the oldest rows is selected, and the condition on the time then
        // keeps those in it that are not yet past the cutoff.
        const std::string sql = "DELETE FROM history WHERE id IN (" + candidates +
                                std::to_string(rows) + ")" + (by_age ? " AND time < ?1" : "");
        sqlite3_stmt* s = nullptr;
        bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
        if (ok && by_age)
            ok = sqlite3_bind_text(s, 1, cutoff.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_step(s) == SQLITE_DONE;
        sqlite3_finalize(s);
        if (!ok) {
            error = "cannot delete old history rows: " + db_error();
            result.file_bytes = file_bytes();
            return result;
        }
        // Read at once, before another statement that changes rows can replace the count.
        result.deleted = sqlite3_changes(db_);
        // The freed pages go back to the file system (a file without incremental
        // vacuum keeps them for new rows).
        std::string why;
        // The rows are already deleted at this point, so a failure here sets `error` while
        // `deleted` still holds the true number.
        if (pragma("auto_vacuum") == 2 && !exec("PRAGMA incremental_vacuum", why))
            error = "cannot give freed history pages back: " + why;
    }
    // Asks for another call just when this one deleted something. If the spared rows alone exceed
    // the bound, a caller that repeats while `more` is set would otherwise not stop.
    result.more = result.deleted > 0 && (size_excess() > 0 || age_due());
    result.file_bytes = file_bytes();
    return result;
}

namespace {

// Counted for each device separately, at each restart.
constexpr int kSetAsideAtMost = 8;

// Why a row cannot be handed back to its device, or "".
std::string restart_row_damage(const HistoryRow& row, std::size_t record_size) {
    // The length comes first because record_data_id() and stamp_text() index into the record
    // without checking it.
    if (row.record.size() != record_size)
        return "it holds " + std::to_string(row.record.size()) + " bytes, not a record of " +
               std::to_string(record_size);
    // A row is saved from the record the device published: it starts with the data id
    // and ends in the stamp of the round time saved with it.
    const std::string stamped = stamp_text(row.record);
    if (record_data_id(row.record) != row.data_id || stamped != row.time)
        return "its record carries data id " + std::to_string(record_data_id(row.record)) +
               " and time " + stamped;
    // Bytes damaged anywhere else in the record show only in its checksum.
    return row_damage(row);
}

}  // namespace

// Returns 0 when the history is ready, 1 when it is damaged or its rows cannot be read or set
// aside, and 2 when it cannot be opened or upgraded for another reason. last_rows runs parallel to
// `ids`; an empty entry means that the device has no row to be handed.
int open_history_for_restart(History& history, const std::string& path,
                             const std::vector<unsigned int>& ids, std::size_t record_size,
                             std::vector<std::optional<HistoryRow>>& last_rows, std::string& error,
                             bool for_retention) {
    if (!history.open(path, true, error)) return history.damaged() ? 1 : 2;
    if (!history.check(error)) return 1;
    last_rows.assign(ids.size(), std::nullopt);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A damaged row goes aside and the one before it is looked at; a few at most, so
        // that a history damaged through and through is told quickly.
        for (int tries = 0; tries < kSetAsideAtMost; ++tries) {
            std::string why;
            // Unverified, so a damaged record arrives as a row to be judged below, and a text in
            // `why` can only mean that the read itself failed.
            auto row = history.last(ids[i], why, false);
            if (!why.empty()) {
                error = "history " + path + ": the last row of data id " + std::to_string(ids[i]) +
                        " cannot be read: " + why;
                return 1;
            }
            if (!row) break;
            const std::string damage = restart_row_damage(*row, record_size);
            if (damage.empty()) {
                last_rows[i] = std::move(row);
                break;
            }
            // This takes the row out of the table, so the next turn's last() finds the one before
            // it. If all eight rows looked at are damaged, the entry stays empty and older rows
            // are not tried.
            if (!history.set_aside(*row, damage, error)) return 1;
        }
    }
    // Comes last because it may rewrite the whole file, which should happen only to one that has
    // passed its check.
    if (!history.upgrade(error, for_retention)) return 2;
    return 0;
}

}  // namespace bench
