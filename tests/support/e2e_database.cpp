/*
 * Wraps one SQLite connection, held from constructor to destructor, through which tests run
 * statements, read single values and alter stored bytes.
 */
#include "e2e_database.h"

#include <sqlite3.h>

namespace e2e {

Database::Database(const fs::path& path) { sqlite3_open(path.c_str(), &db_); }

Database::~Database() { sqlite3_close(db_); }

bool Database::exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQL that fails to prepare or step also gives -1, the same as a query without rows.
long long Database::number(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
}

std::string Database::text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string v;
    // A NULL column yields a null pointer, which must not reach the string assignment, so it reads
    // as empty text.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
        v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
}

bool Database::damage(long long row, int offset) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "history", "record", row, 1, &blob) != SQLITE_OK)
        return false;
    unsigned char byte = 0;
    // XOR with a non-zero mask changes any byte, 0x00 to 0x5A for example. An offset past the end
    // fails the read, so nothing is written.
    const bool ok = sqlite3_blob_read(blob, &byte, 1, offset) == SQLITE_OK &&
                    (byte ^= 0x5A, sqlite3_blob_write(blob, &byte, 1, offset) == SQLITE_OK);
    sqlite3_blob_close(blob);
    return ok;
}

long long Database::used_bytes() {
    return (number("PRAGMA page_count") - number("PRAGMA freelist_count")) *
           number("PRAGMA page_size");
}

}  // namespace e2e
