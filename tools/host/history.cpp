/*
 * Keeps device records in an SQLite table and reads them back by device, by row id or in ascending
 * batches. open prepares the statements once, and the other methods bind, step and reset them, so
 * it has to succeed before rows can be saved or read. Opening with create allows writing; without
 * it the database is read-only and has no insert statement. For a restart,
 * open_history_for_restart opens the store, checks the whole database and then compares each
 * requested device's last row with the data inside its record.
 */
#include "history.h"

#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "outputs.h"

namespace bench {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " record BLOB NOT NULL)";
// Lets the query for a device's last row go straight to its highest id instead of scanning the
// table.
constexpr const char* kIndex =
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (data_id, id)";
// The id is left out, so SQLite assigns one above the highest present. Ordering by id therefore
// follows the order of saving.
constexpr const char* kInsert = "INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3)";
constexpr const char* kLastOf =
    "SELECT id, data_id, time, record FROM history WHERE data_id = ?1 ORDER BY id DESC LIMIT 1";
constexpr const char* kLastAny =
    "SELECT id, data_id, time, record FROM history ORDER BY id DESC LIMIT 1";
constexpr const char* kById = "SELECT id, data_id, time, record FROM history WHERE id = ?1";
constexpr const char* kAfter =
    "SELECT id, data_id, time, record FROM history WHERE id > ?1 ORDER BY id LIMIT ?2";

// Takes the pointer by reference to clear it, so a second call does nothing.
void finalize(sqlite3_stmt*& s) {
    if (s != nullptr) sqlite3_finalize(s);
    s = nullptr;
}

}  // namespace

// Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
// statements.
History::~History() {
    finalize(insert_);
    finalize(last_of_);
    finalize(last_any_);
    finalize(by_id_);
    finalize(after_);
    if (db_ != nullptr) sqlite3_close(db_);
}

std::string History::db_error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "no database";
}

namespace {

// The database and the journal SQLite creates beside it: in a folder others can write
// to, either could be a link planted to make the host overwrite another file.
bool prepare_files(const std::string& path, std::string& error) {
    for (const char* suffix : {"", "-journal", "-wal"}) {
        if (!output_path_usable(path + suffix, error)) {
            error = "history: " + error;
            return false;
        }
    }
    // O_EXCL creates the file only if nothing has that name. EEXIST means there is already a
    // history, which is kept as it is.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);  // SQLite takes an empty file for a new database
    } else if (errno != EEXIST) {
        error = "cannot create history " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Reads the first four bytes as a little-endian number: E9 03 00 00 gives 1001. The record must
// hold at least four bytes, and going through unsigned char prevents sign extension.
unsigned int record_data_id(const std::string& record) {
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned int>(static_cast<unsigned char>(record[i]));
    };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// The record's last 7 bytes: year (2, little-endian), month, day, hour, minute, second.
std::string stamp_text(const std::string& record) {
    // Counts from the end of the record, so a record shorter than 7 bytes would make the index
    // wrap around. Year bytes E8 07 give 2024.
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned int>(static_cast<unsigned char>(record[record.size() - 7 + i]));
    };
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", b(0) | b(1) << 8, b(2), b(3),
                  b(4), b(5), b(6));
    return text;
}

}  // namespace

bool History::open(const std::string& path, bool create, std::string& error) {
    path_ = path;
    if (create && !prepare_files(path, error)) return false;
    if (!create) {
        // Opening a FIFO for reading would wait for a writer.
        struct stat st {};
        // If stat fails, for example because the file is missing, the code goes on and the SQLite
        // open below reports the error.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            error = "history " + path + " is not a regular file";
            return false;
        }
    }
    // SQLITE_OPEN_CREATE is absent in both modes: when writing, prepare_files has already made the
    // file, and a read-only open must not make one.
    const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = "cannot open history " + path + ": " + db_error();
        // SQLite usually hands back a handle even when opening fails. It supplies the message
        // above and still has to be closed.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Waits up to two seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 2000);
    if (create) {
        for (const char* sql : {kSchema, kIndex}) {
            sqlite3_stmt* s = nullptr;
            const bool ok = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK &&
                            sqlite3_step(s) == SQLITE_DONE;
            sqlite3_finalize(s);
            if (!ok) {
                error = "cannot set up history " + path + ": " + db_error();
                note_damage();
                return false;
            }
        }
    }
    const struct {
        const char* sql;
        sqlite3_stmt** stmt;
    } statements[] = {
        {kLastOf, &last_of_}, {kLastAny, &last_any_}, {kById, &by_id_}, {kAfter, &after_}};
    // Preparing a query checks it against the schema, so a database without the expected table or
    // columns is refused here and not at the first read.
    for (const auto& st : statements) {
        if (sqlite3_prepare_v2(db_, st.sql, -1, st.stmt, nullptr) != SQLITE_OK) {
            error = "history " + path + " is not a history database: " + db_error();
            note_damage();
            return false;
        }
    }
    // A read-only history leaves insert_ null, which save uses to refuse writing.
    if (create && sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
        error = "history " + path + " is not a history database: " + db_error();
        note_damage();
        return false;
    }
    return true;
}

void History::note_damage() {
    // The low byte is the primary result code: the extended code 267 reduces to 11,
    // SQLITE_CORRUPT. The connection holds only its latest error, so this must run before another
    // database call.
    const int code = sqlite3_errcode(db_) & 0xFF;
    damaged_ = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool History::check(std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) {
        error = "history " + path_ + " cannot be checked: " + db_error();
        return false;
    }
    const int rc = sqlite3_step(s);
    const unsigned char* first = rc == SQLITE_ROW ? sqlite3_column_text(s, 0) : nullptr;
    // The text belongs to the statement, so it is copied before finalizing. If the step gave no
    // row, the database error serves as the verdict.
    const std::string verdict =
        first != nullptr ? reinterpret_cast<const char*>(first) : db_error();
    sqlite3_finalize(s);
    if (verdict == "ok") return true;
    // One problem per line under a heading; the diagnostic is one line.
    std::vector<std::string> problems;
    std::size_t from = 0;
    while (from <= verdict.size()) {
        // Without a further newline, find returns npos and min cuts it to the text's length. The
        // last pass then sets from past the end and the loop stops.
        const std::size_t to = std::min(verdict.find('\n', from), verdict.size());
        const std::string line = verdict.substr(from, to - from);
        if (!line.empty() && line.compare(0, 3, "***") != 0) problems.push_back(line);
        from = to + 1;
    }
    // If only headings were found, the whole verdict is shown. With three problems the message has
    // the first one and "(and 2 more problems)".
    error = "history " + path_ + " is damaged: " + (problems.empty() ? verdict : problems.front());
    if (problems.size() > 1)
        error += " (and " + std::to_string(problems.size() - 1) + " more problems)";
    return false;
}

// Null data is bound as SQL NULL, which the NOT NULL column rejects, so the save fails with an
// error.
bool History::save(unsigned int data_id, const std::string& time, const unsigned char* data,
                   unsigned int len, std::string& error) {
    if (insert_ == nullptr) {
        error = "history is not open for writing";
        return false;
    }
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    const bool ok =
        sqlite3_bind_int64(insert_, 1, data_id) == SQLITE_OK &&
        sqlite3_bind_text(insert_, 2, time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_bind_blob(insert_, 3, data, static_cast<int>(len), SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(insert_) == SQLITE_DONE;
    if (!ok) error = "cannot save history row: " + db_error();
    // Resetting ends the statement, so it holds no lock on the database between saves.
    sqlite3_reset(insert_);
    return ok;
}

namespace {

HistoryRow row_of(sqlite3_stmt* stmt) {
    HistoryRow r;
    r.id = sqlite3_column_int64(stmt, 0);
    r.data_id = static_cast<unsigned int>(sqlite3_column_int64(stmt, 1));
    const unsigned char* t = sqlite3_column_text(stmt, 2);
    r.time = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    // The blob is fetched before its size, the order SQLite advises. An empty blob comes back as a
    // null pointer and leaves the record empty.
    const void* blob = sqlite3_column_blob(stmt, 3);
    const int n = sqlite3_column_bytes(stmt, 3);
    if (blob != nullptr && n > 0)
        r.record.assign(static_cast<const char*>(blob), static_cast<std::size_t>(n));
    return r;
}

}  // namespace

// No row and a failed read both return nothing; only a failed read sets error, so callers must
// start with an empty string to tell them apart. The row is copied out before the reset makes its
// column data invalid.
std::optional<HistoryRow> History::fetch(sqlite3_stmt* stmt, std::string& error) {
    std::optional<HistoryRow> out;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        out = row_of(stmt);
    } else if (rc != SQLITE_DONE) {
        error = "cannot read history: " + db_error();
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return out;
}

std::optional<HistoryRow> History::last(std::optional<unsigned int> data_id, std::string& error) {
    if (db_ == nullptr) return std::nullopt;
    // Without a data id, the newest row of any device is returned.
    if (!data_id) return fetch(last_any_, error);
    sqlite3_bind_int64(last_of_, 1, *data_id);
    return fetch(last_of_, error);
}

std::optional<HistoryRow> History::row(std::int64_t id, std::string& error) {
    if (db_ == nullptr) return std::nullopt;
    sqlite3_bind_int64(by_id_, 1, id);
    return fetch(by_id_, error);
}

// Passing the last id received fetches the next batch: after id 10 with a limit of 5, up to five
// rows with higher ids follow. Gaps in the ids don't matter.
std::vector<HistoryRow> History::after(std::int64_t id, int limit, std::string& error) {
    std::vector<HistoryRow> out;
    if (db_ == nullptr) return out;
    sqlite3_bind_int64(after_, 1, id);
    sqlite3_bind_int(after_, 2, limit);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(after_)) == SQLITE_ROW) out.push_back(row_of(after_));
    // Rows read before a failure are still returned, so error has to be checked even when the list
    // isn't empty.
    if (rc != SQLITE_DONE) error = "cannot read history: " + db_error();
    sqlite3_reset(after_);
    sqlite3_clear_bindings(after_);
    return out;
}

// Returns 0 when the history can be used, 1 when its contents are damaged or don't fit, and 2 when
// it couldn't be opened for another reason.
int open_history_for_restart(History& history, const std::string& path,
                             const std::vector<unsigned int>& ids, std::size_t record_size,
                             std::vector<std::optional<HistoryRow>>& last_rows,
                             std::string& error) {
    if (!history.open(path, true, error)) return history.damaged() ? 1 : 2;
    if (!history.check(error)) return 1;
    last_rows.assign(ids.size(), std::nullopt);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Fresh on each pass, because last only writes to it on failure and an old message would
        // be blamed on the next device.
        std::string why;
        last_rows[i] = history.last(ids[i], why);
        const std::string of =
            "history " + path + ": the last row of data id " + std::to_string(ids[i]);
        if (!why.empty()) {
            error = of + " cannot be read: " + why;
            return 1;
        }
        // A device without rows is no error; its entry in last_rows stays empty, at the same index
        // as its id.
        if (!last_rows[i]) continue;
        const HistoryRow& row = *last_rows[i];
        const std::string which = of + " (row " + std::to_string(row.id) + ")";
        // Must come before the checks below, which index into the record without testing its
        // length.
        if (row.record.size() != record_size) {
            error = which + " holds " + std::to_string(row.record.size()) +
                    " bytes, not a record of " + std::to_string(record_size);
            return 1;
        }
        // A row is saved from the record the device published: it starts with the data
        // id and ends in the stamp of the round time saved with it.
        const std::string stamped = stamp_text(row.record);
        if (record_data_id(row.record) != row.data_id || stamped != row.time) {
            error = which + " is damaged: its record carries data id " +
                    std::to_string(record_data_id(row.record)) + " and time " + stamped;
            return 1;
        }
    }
    return 0;
}

}  // namespace bench
