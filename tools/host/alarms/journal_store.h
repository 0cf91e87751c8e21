#pragma once
// The alarm journal's table in the history database, on a connection of its own: the
// history's writer and the journal's take turns through SQLite's locking (a busy timeout
// each), and neither ever runs on the poll thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_event.h"
#include "history.h"

struct sqlite3;

namespace alarms {

// Which events to read.
struct EventFilter {
    std::optional<unsigned int> data_id;
    std::optional<std::int64_t> since;  // seconds since the epoch, inclusive
    std::optional<std::int64_t> until;  // inclusive
    std::size_t limit = 0;              // 0: all
    bool newest_first = false;
};

class JournalStore {
public:
    JournalStore() = default;
    ~JournalStore();
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;
    JournalStore& operator=(JournalStore&& other) noexcept;

    // Opens the database at `path` (which must exist and be no symbolic link); to
    // write, it makes the journal's table where there is none. False with a reason.
    bool open(const std::string& path, bool write, std::string& error);
    bool is_open() const { return db_ != nullptr; }
    // Whether the database holds a journal at all (a read-only open of an older one).
    bool has_table();

    // The raises with no clear, each with its acknowledgement if any, oldest first.
    bool open_alarms(std::optional<unsigned int> data_id, std::vector<ActiveAlarm>& out,
                     std::string& error);
    // The row id the next event is to get.
    std::int64_t next_id();
    // Events in time order (or newest first), bound to the filter.
    bool events(const EventFilter& filter, std::vector<AlarmEvent>& out, std::string& error);
    // The events in one transaction: all or none.
    bool append(const std::vector<AlarmEvent>& events, std::string& error);
    // Deletes, in batches of `batch`, the events beyond `retention` (older than its days;
    // beyond the journal's share of its bytes: `max_rows`), never the raise of an alarm
    // that still stands nor what belongs to it. Returns the rows deleted, -1 on failure.
    std::int64_t prune(const bench::Retention& retention,
                       std::chrono::system_clock::time_point now, std::int64_t max_rows,
                       int batch, std::string& error);
    std::int64_t count();

private:
    bool exec(const char* sql, std::string& error);
    std::string db_error() const;
    sqlite3* db_ = nullptr;
};

// The journal's share of a byte bound of the history: rows of about 200 bytes in at
// most a sixteenth of it (at least 1000 rows); 0 without such a bound.
std::int64_t journal_row_bound(const bench::Retention& retention);

}  // namespace alarms
