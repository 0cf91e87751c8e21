#pragma once
// The bench host's history store: one SQLite row per SaveDeviceHistory, holding the
// device's data id, the round time, the record exactly as the device handed it and the
// record's CRC-32, so that a record damaged on disk is told from a good one.

#include <chrono>
#include <cstdint>
#include <memory>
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
    // The CRC-32 saved with the record; none in rows saved before the column existed.
    std::optional<std::uint32_t> crc32;
    // What the checksum column holds when it is no CRC-32 (text, a real, a blob, a number
    // out of range), as a person reads it: "TEXT 'abc'"; empty when it is one or NULL.
    std::string bad_crc32;
    // For a row without a checksum: it was saved after rows gained theirs, and is damaged.
    bool crc32_expected = false;
};

// A row to save: what SaveDeviceHistory gave, and the round time it carries.
struct NewRow {
    unsigned int data_id = 0;
    std::string time;
    std::shared_ptr<const std::string> record;
};

// CRC-32 (IEEE 802.3, as zlib computes it) of a byte string.
std::uint32_t crc32_of(const std::string& bytes);
std::uint32_t crc32_of(const unsigned char* bytes, std::size_t size);

// "" when the row's record matches the checksum saved with it (or it was saved before
// rows had one), else why not: "its record's CRC-32 is 0x..., the row holds 0x...", a
// checksum that is no number, one missing from a row saved since rows carry one.
std::string row_damage(const HistoryRow& row);

// How much of the history to keep; either bound, both or none.
struct Retention {
    std::optional<long long> keep_days;       // rows whose round time is at most this old
    std::optional<std::uint64_t> keep_bytes;  // the database's pages in use, at most
    bool any() const { return keep_days.has_value() || keep_bytes.has_value(); }
};

struct PruneResult {
    std::int64_t deleted = 0;      // rows deleted by this batch
    bool more = false;             // rows beyond the bounds remain: run another batch
    std::uint64_t file_bytes = 0;  // the database's size after the batch
};

// The free space of the disk holding the history, told once when it runs low and once
// when it has recovered, so that a full disk is on the console before saves fail.
class LowSpaceWatch {
public:
    // Low: under 5% of the disk, but at least 16 MiB and at most 256 MiB.
    static std::uint64_t threshold(std::uint64_t disk_bytes);
    // A line to print when the state changed, else "".
    std::string update(const std::string& path, std::uint64_t free_bytes, std::uint64_t disk_bytes);

private:
    bool low_ = false;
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
    // What open() did to the file that a person should hear of, a line each (a one-time
    // conversion); empty mostly.
    const std::vector<std::string>& notices() const { return notices_; }
    // A line for each row set aside since open(): what a person must look at.
    const std::vector<std::string>& set_aside_lines() const { return set_aside_; }
    // Whether rows carry a checksum (a database made before has none until opened to
    // be written).
    bool has_checksums() const { return has_crc_; }

    bool save(unsigned int data_id, const std::string& time, const unsigned char* data,
              unsigned int len, std::string& error);
    // Saves the rows in one transaction, in their order: all or none (then `error`).
    bool save_all(const std::vector<NewRow>& rows, std::string& error);
    // Moves a damaged row out of the history into the table history_damaged, with why
    // and when, where it stays for a person to look at; what to tell them is a line of
    // set_aside_lines().
    bool set_aside(const HistoryRow& row, const std::string& reason, std::string& error);
    // Whether the file keeps a write-ahead log (readers then never wait for a save).
    bool write_ahead() const { return wal_; }
    // Makes a database opened to be written ready for what this version writes: rows
    // gain a checksum column, and with `for_retention` a database made before incremental
    // vacuum is rewritten once to use it (said in notices(); without retention nothing is
    // freed, and the rewrite would cost a copy of the file for nothing). Run after
    // check(): a damaged file is left as it is. False only when the column cannot be
    // added; a failed rewrite is a notice.
    bool upgrade(std::string& error, bool for_retention = true);

    // The newest row, of one data id or of any, and a row by id. A row whose record does
    // not match its checksum is refused as damaged: none, and `error` says so (unless
    // `verify` is false: the caller checks the row itself).
    std::optional<HistoryRow> last(std::optional<unsigned int> data_id, std::string& error,
                                   bool verify = true);
    // A row set aside as damaged is refused with when and why.
    std::optional<HistoryRow> row(std::int64_t id, std::string& error);
    // Up to `limit` rows saved after row `id`, oldest first.
    std::vector<HistoryRow> after(std::int64_t id, int limit, std::string& error);

    // Deletes up to `batch` of the oldest rows that lie beyond `retention`, never the
    // newest row of any data id in `keep_last_of` (what a restart hands back), and
    // gives the freed pages back to the file system. `now` is the time that `keep_days`
    // counts back from. A batch is one transaction; run batches while `more`.
    PruneResult prune(const Retention& retention, std::chrono::system_clock::time_point now,
                      const std::vector<unsigned int>& keep_last_of, int batch, std::string& error);
    // The database's size and the bytes of its pages in use.
    std::uint64_t file_bytes();
    std::uint64_t used_bytes();
    std::int64_t row_count(std::string& error);
    // Free and total bytes of the disk holding the database; false when unknown.
    bool disk_space(std::uint64_t& free_bytes, std::uint64_t& disk_bytes) const;
    const std::string& path() const { return path_; }

private:
    std::optional<HistoryRow> fetch(sqlite3_stmt* stmt, bool verify, std::string& error);
    std::string db_error() const;
    void note_damage();
    bool exec(const char* sql, std::string& error);
    std::int64_t pragma(const char* name);
    std::string pragma_text(const char* name);
    // The first column of the first row of `sql` as a number; -1 when none.
    std::int64_t pragma_number(const char* sql);
    void store_checksums_from();
    void remember_checksums_from(std::int64_t id);
    bool set_up_vacuum(std::string& error);
    bool add_checksum_column(std::string& error);
    bool prepare_reads(std::string& error);
    bool create_tables(std::string& error);
    bool readable();
    void use_write_ahead_log();
    HistoryRow row_of(sqlite3_stmt* stmt);
    std::int64_t checksums_from();
    std::string set_aside_reason(std::int64_t id);

    std::string path_;
    bool damaged_ = false;
    bool has_crc_ = false;
    bool wal_ = false;
    // The first row id saved with a checksum; from the meta table or, for a file made
    // before it, the first row that has one (looked up once, when a row lacks one).
    std::optional<std::int64_t> checksums_from_;
    std::vector<std::string> notices_;
    std::vector<std::string> set_aside_;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* last_of_ = nullptr;
    sqlite3_stmt* last_any_ = nullptr;
    sqlite3_stmt* by_id_ = nullptr;
    sqlite3_stmt* after_ = nullptr;
    sqlite3_stmt* last_id_of_ = nullptr;
};

// Opens a history to poll into, as on a restart: 0 when it opens and passes SQLite's
// check; the last sound row of each data id in `ids` (a record of `record_size` bytes that
// matches its data id, stamp and checksum) in `last_rows`, none for an id without one.
// A damaged last row is set aside (History::set_aside), said in a notice, and the row
// before it is looked at instead. Else the reason, and 1 for a damaged database, 2 for
// one that cannot be opened at all.
// `for_retention` as for upgrade().
int open_history_for_restart(History& history, const std::string& path,
                             const std::vector<unsigned int>& ids, std::size_t record_size,
                             std::vector<std::optional<HistoryRow>>& last_rows, std::string& error,
                             bool for_retention = false);

}  // namespace bench
