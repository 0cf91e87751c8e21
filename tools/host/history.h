#pragma once
// The bench host's history store: one SQLite row per SaveDeviceHistory, holding the
// device's data id, the round time and the record exactly as the device handed it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

struct HistoryRow {
    std::int64_t id = 0;  // the row id, in order of saving
    unsigned int data_id = 0;
    std::string time;    // "YYYY-MM-DD HH:MM:SS", local time of the round
    std::string record;  // the bytes saved
};

class History {
public:
    History() = default;
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Opens (and with `create`, creates) the database; false with a reason. A database
    // opened to be written must be a regular file, not a symbolic link, and so must its
    // journal; a new one is made with mode 0644.
    bool open(const std::string& path, bool create, std::string& error);
    // SQLite's quick check of the whole file; false with the first problem it reports.
    bool check(std::string& error);
    // Whether open() failed on the file's content rather than on opening it.
    bool damaged() const { return damaged_; }
    bool is_open() const { return db_ != nullptr; }

    bool save(unsigned int data_id, const std::string& time, const unsigned char* data,
              unsigned int len, std::string& error);
    // The newest row, of one data id or of any.
    std::optional<HistoryRow> last(std::optional<unsigned int> data_id, std::string& error);
    std::optional<HistoryRow> row(std::int64_t id, std::string& error);
    // Up to `limit` rows saved after row `id`, oldest first.
    std::vector<HistoryRow> after(std::int64_t id, int limit, std::string& error);

private:
    std::optional<HistoryRow> fetch(sqlite3_stmt* stmt, std::string& error);
    std::string db_error() const;
    void note_damage();

    std::string path_;
    bool damaged_ = false;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* last_of_ = nullptr;
    sqlite3_stmt* last_any_ = nullptr;
    sqlite3_stmt* by_id_ = nullptr;
    sqlite3_stmt* after_ = nullptr;
};

// Opens a history to poll into, as on a restart: 0 when it opens, passes SQLite's check
// and the last row of each data id in `ids` reads back as a record of `record_size` bytes
// (those rows in `last_rows`, none for an id without rows). Else the reason, and 1 for a
// damaged database or last row, 2 for one that cannot be opened at all.
int open_history_for_restart(History& history, const std::string& path,
                             const std::vector<unsigned int>& ids, std::size_t record_size,
                             std::vector<std::optional<HistoryRow>>& last_rows, std::string& error);

}  // namespace bench
