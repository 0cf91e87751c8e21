#pragma once
// The bench host's history as another program holding it sees it: the end-to-end and
// history store tests read, damage and lock it through this.

#include <filesystem>
#include <string>

struct sqlite3;

namespace e2e {

namespace fs = std::filesystem;

class Database {
public:
    explicit Database(const fs::path& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    bool exec(const std::string& sql);
    // The first column of the first row; -1 (a number) or "" (text) when none.
    long long number(const std::string& sql);
    std::string text(const std::string& sql);
    // Flips one byte of a row's record in place, as a damaged disk block would.
    bool damage(long long row, int offset);
    // The bytes of the pages that hold rows: what --keep-size bounds.
    long long used_bytes();

private:
    ::sqlite3* db_ = nullptr;
};

}  // namespace e2e
