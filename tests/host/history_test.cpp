// The history store as a long-running host leaves it: bounded by age or size over a
// generated month, with checked rows, and older databases taken over as they are.

#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history.h"
#include "support/e2e_database.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Runs the history store against real SQLite files: saving, pruning, refusing damaged rows,
// restarting and taking over older schemas. record_of builds a record, save stores one under the
// matching time text, and simulate_month repeats that for thirty days with pruning after each. Raw
// is a second connection that plays another program, which damages rows, holds a lock or creates
// an older database. Stores sit in inner blocks where the file must be closed before the next
// step. The record size is also written out as 4879 in SQL text and expected messages, so the two
// have to change together.
constexpr std::size_t kRecordSize = 4879;

using tarvex_test::Scratch;

// localtime_r fills the caller's own struct rather than a shared static one. The row's time text
// and the stamp inside its record both come through here, so they name the same local second.
std::tm local(Clock::time_point t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

std::string time_text(Clock::time_point t) {
    const std::tm tm = local(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// A record as a device saves it: its data id first, the round's stamp last, readings
// that differ from round to round between.
std::string record_of(unsigned int data_id, Clock::time_point t, unsigned int seed) {
    std::string r(kRecordSize, '\0');
    // Low byte first: 1001 is 0x3E9, so the record starts E9 03 00 00.
    for (int i = 0; i < 4; ++i)
        r[static_cast<std::size_t>(i)] = static_cast<char>(data_id >> (8 * i));
    // Fills bytes 4 to 4871 and leaves 4872 to 4878 for the stamp. The seed shifts the whole
    // pattern, so rounds do not repeat each other; the seed's product may wrap, which is well
    // defined for unsigned numbers.
    for (std::size_t i = 4; i + 7 < kRecordSize; ++i)
        r[i] = static_cast<char>((seed * 2654435761U + i * 40503U) >> 13);
    const std::tm tm = local(t);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The year takes two bytes,
    // low one first: 2024 is 0x7E8 and is stored as E8 07.
    const unsigned int year = static_cast<unsigned int>(tm.tm_year + 1900);
    const unsigned char stamp[7] = {
        static_cast<unsigned char>(year & 0xFF),   static_cast<unsigned char>(year >> 8),
        static_cast<unsigned char>(tm.tm_mon + 1), static_cast<unsigned char>(tm.tm_mday),
        static_cast<unsigned char>(tm.tm_hour),    static_cast<unsigned char>(tm.tm_min),
        static_cast<unsigned char>(tm.tm_sec)};
    for (int i = 0; i < 7; ++i)
        r[kRecordSize - 7 + static_cast<std::size_t>(i)] = static_cast<char>(stamp[i]);
    return r;
}

// A failed save is reported with EXPECT, so the calling test runs on; callers that ignore the
// result still see the failure in the test's output.
bool save(bench::History& h, unsigned int id, Clock::time_point t, unsigned int seed) {
    const std::string r = record_of(id, t, seed);
    std::string error;
    const bool ok = h.save(id, time_text(t), reinterpret_cast<const unsigned char*>(r.data()),
                           static_cast<unsigned int>(r.size()), error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// Another program's connection to the database.
using Raw = e2e::Database;

// One simulated day, measured after its pruning is done. batches also counts the last call, the
// one that reports nothing more to do, so it is at least 1 even on a day without deletions.
struct Day {
    int day;
    long long rows;
    std::uint64_t file_bytes;
    int batches;
    double batch_ms;  // the slowest batch of the day
};

// A month of rounds, one every `minutes`, for `ids`; after each day the retention runs in
// batches as the host runs it between rounds. The figures go to the test's output.
std::vector<Day> simulate_month(bench::History& h, const bench::Retention& keep,
                                const std::vector<unsigned int>& ids, int minutes,
                                const char* title) {
    // Thirty days back, so that the end of day 30 falls on the present moment and no row is dated
    // in the future.
    const Clock::time_point start = Clock::now() - std::chrono::hours(24 * 30);
    std::vector<Day> days;
    // Counts on across days and devices, so each record of the month has its own seed.
    unsigned int seed = 0;
    std::printf("%s\n  day   rows   file MiB  batches  slowest batch ms\n", title);
    for (int day = 1; day <= 30; ++day) {
        for (int m = 0; m < 24 * 60; m += minutes) {
            const auto t = start + std::chrono::hours(24 * (day - 1)) + std::chrono::minutes(m);
            for (const unsigned int id : ids) save(h, id, t, ++seed);
        }
        // Pruning is told the simulated end of the day, not the real time; by the real clock the
        // first days' rows would already be weeks old when they are saved.
        const auto now = start + std::chrono::hours(24 * day);
        Day d{day, 0, 0, 0, 0};
        // The result starts with more set so that the first batch runs. The limit of 1000 ends the
        // loop if prune keeps reporting more, so such an error shows up in the figures instead of
        // hanging the test.
        for (bench::PruneResult r{0, true, 0}; r.more && d.batches < 1000; ++d.batches) {
            std::string error;
            const auto t0 = std::chrono::steady_clock::now();
            r = h.prune(keep, now, ids, 64, error);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            EXPECT_TRUE(error.empty()) << error;
            // Batches that deleted nothing are left out of the time, since they would say little
            // about the cost of deleting.
            if (r.deleted > 0 && ms > d.batch_ms) d.batch_ms = ms;
        }
        std::string error;
        d.rows = h.row_count(error);
        d.file_bytes = h.file_bytes();
        std::printf("  %3d  %5lld  %9.2f  %7d  %16.2f\n", d.day, d.rows,
                    static_cast<double>(d.file_bytes) / 1048576.0, d.batches, d.batch_ms);
        days.push_back(d);
    }
    std::fflush(stdout);
    return days;
}

class HistoryStore : public ::testing::Test {
protected:
    fs::path db() const { return scratch / "history.db"; }
    // Opens for writing, then upgrades the schema. The upgrade is skipped if opening failed, so
    // the error text printed is that of the step that went wrong.
    bool open(bench::History& h) {
        std::string error;
        const bool ok = h.open(db().string(), true, error) && h.upgrade(error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    Scratch scratch;
};

TEST_F(HistoryStore, KeepDaysHoldsTheNewestRowsAndTheFileSizeOverAMonth) {
    bench::History h;
    ASSERT_TRUE(open(h));
    constexpr int kEvery = 15;  // minutes: 96 rows a day
    const auto days = simulate_month(h, bench::Retention{7, std::nullopt}, {1001}, kEvery,
                                     "--keep 7, one row every 15 minutes");
    for (const Day& d : days) {
        // Seven days of 96 rows are 672; the limit of 673 leaves one row of slack at the edge of
        // the cutoff.
        EXPECT_LE(d.rows, 96LL * 7 + 1) << "day " << d.day;
        if (d.day <= 7) {
            EXPECT_EQ(d.rows, 96LL * d.day) << "nothing young is deleted";
        }
    }
    // Freed pages go back to the disk: the file stops growing once rows start to go.
    const std::uint64_t week = days[7].file_bytes;
    for (std::size_t i = 8; i < days.size(); ++i)
        EXPECT_LE(days[i].file_bytes, week + week / 20) << "day " << days[i].day;
    // Allows 600 bytes a row for keys, indexes and part-filled pages: 672 rows may take 672 * 5479
    // = 3681888 bytes, about 3.5 MiB.
    EXPECT_LT(days.back().file_bytes, days.back().rows * (kRecordSize + 600));

    // The rows kept are the newest, in one run up to the last one saved.
    std::string error;
    const auto newest = h.last(std::nullopt, error);
    ASSERT_TRUE(newest) << error;
    // With no gaps, the ids kept run from newest - rows + 1 to newest. The month saves 2880 rows;
    // if 672 are left, row 2208 must be gone and the rows after it must number 672. The 10000 is
    // more than the whole month, so it cannot cut the count short.
    const auto before_oldest = h.row(newest->id - days.back().rows, error);
    EXPECT_FALSE(before_oldest);
    EXPECT_EQ(h.after(newest->id - days.back().rows, 10000, error).size(),
              static_cast<std::size_t>(days.back().rows));
}

TEST_F(HistoryStore, KeepSizeBoundsThePagesInUseAndKeepsTheNewestRows) {
    bench::History h;
    ASSERT_TRUE(open(h));
    constexpr std::uint64_t kBound = 2 * 1024 * 1024;
    const auto days = simulate_month(h, bench::Retention{std::nullopt, kBound}, {1001, 1002}, 30,
                                     "--keep-size 2M, two devices, one row each every 30 minutes");
    for (const Day& d : days) {
        // The 64 KiB on top allow the file to stand slightly above the bound after a day's last
        // batch.
        EXPECT_LE(d.file_bytes, kBound + 64 * 1024) << "day " << d.day;
    }
    // 2097152 bytes divided by 4879 give at most 429 records before any overhead. More than 300
    // therefore shows that pruning stops near the bound instead of emptying the table.
    EXPECT_GT(days.back().rows, 300) << "the bound holds about 2 MiB of 4.9 KB rows";
    std::string error;
    const auto newest = h.last(std::nullopt, error);
    ASSERT_TRUE(newest);
    EXPECT_EQ(h.after(newest->id - days.back().rows, 10000, error).size(),
              static_cast<std::size_t>(days.back().rows));
}

// The limits are one day and one byte, so by age and by size alike every row here would have to
// go. What remains can only be there because the newest row of each device is exempt.
TEST_F(HistoryStore, RetentionSparesTheLastRowOfEachDevice) {
    bench::History h;
    ASSERT_TRUE(open(h));
    const auto now = Clock::now();
    save(h, 2002, now - std::chrono::hours(24 * 40), 1);  // a device that saved once, long ago
    for (int i = 0; i < 100; ++i)
        save(h, 1001, now - std::chrono::hours(24 * 20) + std::chrono::minutes(i), 2 + i);
    std::string error;
    // Batches run until prune reports no more; ten is a stop for a loop that would not end. Of the
    // 101 rows saved, 99 have to go.
    for (int n = 0; n < 10; ++n) {
        const auto r = h.prune(bench::Retention{1, 1}, now, {1001, 2002}, 64, error);
        ASSERT_TRUE(error.empty()) << error;
        if (!r.more) break;
    }
    EXPECT_EQ(h.row_count(error), 2);
    EXPECT_TRUE(h.last(2002u, error));
    EXPECT_TRUE(h.last(1001u, error));
}

TEST_F(HistoryStore, ADamagedRowIsRefusedWhereRowsAreHandedOutAndSetAsideAtRestart) {
    // reason is the text expected in two places, the reader's error and the restart's notice,
    // which differ only in the punctuation before it.
    struct Case {
        const char* what;
        // Done to row 2 by another program; empty: one byte of its record flipped.
        std::string sql;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a byte of the record, away from the data id and the stamp", "",
         "its record's CRC-32 is 0x"},
        {"the checksum gone", "UPDATE history SET crc32 = NULL WHERE id = 2",
         "it has no checksum (NULL), though it was saved after rows gained one"},
        {"the checksum as text", "UPDATE history SET crc32 = 'abc' WHERE id = 2",
         "its checksum is no CRC-32 but TEXT 'abc'"},
        {"the checksum out of range", "UPDATE history SET crc32 = -5 WHERE id = 2",
         "its checksum is no CRC-32 but the number -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new file so that its rows get ids 1 and 2 again. The stores of
        // the case before are closed by now, as they live inside the loop's body.
        fs::remove(db());
        {
            bench::History h;
            ASSERT_TRUE(open(h));
            // Row 1 stays whole and is what the restart should fall back on; row 2 is the one to
            // be damaged.
            save(h, 1001, Clock::now() - std::chrono::minutes(2), 1);
            save(h, 1001, Clock::now() - std::chrono::minutes(1), 2);
        }
        if (c.sql.empty()) ASSERT_TRUE(Raw(db()).damage(2, 2000));
        else ASSERT_TRUE(Raw(db()).exec(c.sql));

        {
            // Opened only to read, the store refuses the damaged row but leaves it where it is,
            // and its neighbour stays readable.
            bench::History reader;
            std::string error;
            ASSERT_TRUE(reader.open(db().string(), false, error)) << error;
            EXPECT_TRUE(reader.row(1, error)) << error;
            EXPECT_FALSE(reader.row(2, error));
            EXPECT_NE(error.find(std::string("row 2 of data id 1001 is damaged: ") + c.reason),
                      std::string::npos)
                << error;
            error.clear();
            // Asking for the newest row fails too. It does not quietly return row 1, which would
            // pass an older reading off as the latest; only a restart steps back.
            EXPECT_FALSE(reader.last(1001u, error));
            EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
        }

        // A restart sets the row aside, says so in one line and hands back the row before.
        bench::History restart;
        std::vector<std::optional<bench::HistoryRow>> last;
        std::string error;
        ASSERT_EQ(bench::open_history_for_restart(restart, db().string(), {1001}, kRecordSize,
                                                  last, error),
                  0)
            << error;
        // One entry for each data id passed in, in this case just 1001; an entry is empty when no
        // usable row was found.
        ASSERT_EQ(last.size(), 1u);
        ASSERT_TRUE(last[0]);
        EXPECT_EQ(last[0]->id, 1);
        ASSERT_EQ(restart.set_aside_lines().size(), 1u);
        const std::string& notice = restart.set_aside_lines()[0];
        EXPECT_NE(notice.find("row 2 of data id 1001 is damaged (" + std::string(c.reason)),
                  std::string::npos)
            << notice;
        EXPECT_NE(notice.find("not handed back"), std::string::npos) << notice;
        // The notice carries a command that an operator can paste to look at the row, opened
        // read-only so that looking changes nothing.
        EXPECT_NE(notice.find("sqlite3 -readonly " + db().string() + " \"SELECT"), std::string::npos)
            << notice;
        EXPECT_EQ(notice.find('\n'), std::string::npos);
        // The row has moved out of history, so only row 1 counts here; the copy is looked up in
        // history_damaged next.
        EXPECT_EQ(restart.row_count(error), 1);
        {
            Raw raw(db());
            EXPECT_EQ(raw.number("SELECT count(*) FROM history_damaged WHERE row_id = 2 AND "
                                 "data_id = 1001 AND length(record) = 4879"),
                      1)
                << "kept whole for inspection";
        }
        // A row set aside is told apart from one that never existed: the error says that it was
        // removed and when.
        EXPECT_FALSE(restart.row(2, error));
        EXPECT_NE(error.find("row 2 was set aside as damaged at "), std::string::npos) << error;

        // Polls on: the next row is saved and read back, and the next start is quiet.
        save(restart, 1001, Clock::now(), 3);
        // A second start on the same file, where the damaged row is no longer in the way and row 3
        // is the newest.
        bench::History again;
        error.clear();
        ASSERT_EQ(bench::open_history_for_restart(again, db().string(), {1001}, kRecordSize, last,
                                                  error),
                  0)
            << error;
        EXPECT_TRUE(again.set_aside_lines().empty());
        ASSERT_TRUE(last[0]);
        EXPECT_EQ(last[0]->id, 3) << "the id of the row set aside is not given again";
    }
}

TEST_F(HistoryStore, ABatchIsSavedWholeOrNotAtAll) {
    bench::History h;
    ASSERT_TRUE(open(h));
    const auto t = Clock::now();
    // All rows share one time and data id and differ by seed alone.
    auto row = [&](unsigned int seed) {
        return bench::NewRow{1001, time_text(t),
                             std::make_shared<const std::string>(record_of(1001, t, seed))};
    };
    std::string error;
    ASSERT_TRUE(h.save_all({row(1), row(2), row(3)}, error)) << error;
    EXPECT_EQ(h.row_count(error), 3);
    // The disk fills at the batch's third row: the two before it go too.
    ASSERT_TRUE(Raw(db()).exec("CREATE TRIGGER full BEFORE INSERT ON history WHEN "
                               "(SELECT count(*) FROM history) >= 5 BEGIN "
                               "SELECT RAISE(ABORT, 'database or disk is full'); END"));
    // The trigger counts before each insert: row 4 sees 3 rows, row 5 sees 4, and row 6 sees 5 and
    // fails. RAISE(ABORT) undoes only the failing statement, so the two inserts before it
    // disappear only if save_all rolls its transaction back.
    EXPECT_FALSE(h.save_all({row(4), row(5), row(6)}, error));
    EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
    EXPECT_EQ(h.row_count(error), 3);
    ASSERT_TRUE(Raw(db()).exec("DROP TRIGGER full"));
    error.clear();
    // Saving again on the same connection shows that the failed batch left no transaction open; 3
    // rows and 2 more make 5.
    ASSERT_TRUE(h.save_all({row(7), row(8)}, error)) << error;
    EXPECT_EQ(h.row_count(error), 5);
}

TEST_F(HistoryStore, AReaderIsNotHeldUpByASaveInProgress) {
    bench::History h;
    ASSERT_TRUE(open(h));
    // The rest of the test depends on this mode: with a write-ahead log, readers keep seeing the
    // last commit while a writer works.
    EXPECT_TRUE(h.write_ahead());
    save(h, 1001, Clock::now(), 1);
    // Another program's write transaction, held open: a reader (the view's index, decode)
    // reads what was committed at once instead of waiting out the busy timeout.
    Raw writer(db());
    // IMMEDIATE takes the write lock at once instead of at the first change. The uncommitted
    // DELETE makes a wrong read visible: a reader that saw it would find no row.
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; DELETE FROM history"));
    bench::History reader;
    std::string error;
    ASSERT_TRUE(reader.open(db().string(), false, error)) << error;
    const auto t0 = std::chrono::steady_clock::now();
    const auto last = reader.last(1001u, error);
    // One second is ample for a plain read; a reader that waited for the lock would run past it,
    // as the writer does not let go before the read is over.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    ASSERT_TRUE(last) << error;
    EXPECT_EQ(last->id, 1);
    ASSERT_TRUE(writer.exec("ROLLBACK"));
}

TEST_F(HistoryStore, AReaderWhoCannotWriteTheFolderReadsAClosedFile) {
    {
        // The block ends the only connection, and SQLite then folds the log into the database and
        // removes it. With a log left behind, a reader unable to write the folder would be a
        // different case.
        bench::History h;
        ASSERT_TRUE(open(h));
        save(h, 1001, Clock::now(), 1);
    }
    ASSERT_FALSE(fs::exists(db().string() + "-wal")) << "closed cleanly, the log is gone";
    // An operator reading the service's folder, which only the service may write: as
    // root, another user; else the folder made read-only.
    fs::permissions(scratch.path(), fs::perms(0755));
    // Root is not held back by permission bits, so a read-only folder would prove nothing there;
    // the child changes user instead.
    const bool root = ::geteuid() == 0;
    if (!root) fs::permissions(scratch.path(), fs::perms(0555));
    // The change of user cannot be undone, so it happens in a child process and the parent keeps
    // the rights it needs to clean up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 3 means that the change was refused, which the parent turns into a skip. _exit
        // leaves at once, without running the rest of the test program or its cleanup a second
        // time.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        bench::History reader;
        std::string error;
        const bool ok = reader.open(db().string(), false, error) && reader.last(1001u, error);
        if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Restored before the assertions, since a failing ASSERT returns from the test and would leave
    // a folder that cannot be emptied.
    fs::permissions(scratch.path(), fs::perms(0700));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader could not read the history";
}

TEST_F(HistoryStore, AnOlderDatabaseReadsAsBeforeAndGainsChecksumsAndVacuumOnce) {
    const auto t = Clock::now() - std::chrono::minutes(5);
    {
        // The schema and mode of the versions before: no checksum, no incremental vacuum.
        Raw old(db());
        ASSERT_TRUE(
            old.exec("CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
                     " time TEXT NOT NULL, record BLOB NOT NULL);"
                     "CREATE INDEX history_by_device ON history (data_id, id)"));
        ASSERT_TRUE(old.exec("INSERT INTO history (data_id, time, record) VALUES (1001, '" +
                             time_text(t) + "', zeroblob(4879))"));
    }
    {
        Raw old(db());
        // In SQLite 0 means no automatic vacuum and 2, expected after the conversion, incremental.
        ASSERT_EQ(old.number("PRAGMA auto_vacuum"), 0);
    }
    // Read as before without being changed: decode opens it read-only.
    {
        bench::History reader;
        std::string error;
        ASSERT_TRUE(reader.open(db().string(), false, error)) << error;
        // No checksum column was added by opening to read, and the row comes back with its crc32
        // empty rather than refused.
        EXPECT_FALSE(reader.has_checksums());
        const auto row = reader.row(1, error);
        ASSERT_TRUE(row) << error;
        EXPECT_FALSE(row->crc32);
    }
    // Taken over by a poll with retention: converted once, each step said in a line.
    std::vector<std::string> notices;
    {
        bench::History h;
        std::vector<std::optional<bench::HistoryRow>> last;
        std::string error;
        // The old row's record is zeros: no data id, no stamp. Checked as a device only.
        ASSERT_EQ(
            bench::open_history_for_restart(h, db().string(), {}, kRecordSize, last, error, true),
            0)
            << error;
        // Copied out because the store is closed at the end of this block and the lines are
        // checked after it.
        notices = h.notices();
        save(h, 1001, t + std::chrono::minutes(1), 7);
        const auto row = h.row(2, error);
        ASSERT_TRUE(row) << error;
        // The new row carries the checksum of its own record, while row 1, saved before there were
        // any, is still accepted without one.
        EXPECT_EQ(row->crc32, bench::crc32_of(row->record));
        EXPECT_TRUE(h.row(1, error)) << "the old row is read unchecked";
    }
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("rows saved from now on carry a checksum"), std::string::npos);
    EXPECT_NE(notices[1].find("converted once to incremental vacuum"), std::string::npos);
    {
        Raw now(db());
        EXPECT_EQ(now.number("PRAGMA auto_vacuum"), 2);
        // An older reader's query still works.
        EXPECT_EQ(
            now.number("SELECT count(*) FROM (SELECT id, data_id, time, record FROM history)"), 2);
    }
    // Started again with the same arguments, the store has nothing to convert, so a line here
    // would mean that the work is repeated at each start.
    bench::History again;
    std::vector<std::optional<bench::HistoryRow>> last;
    std::string error;
    ASSERT_EQ(
        bench::open_history_for_restart(again, db().string(), {}, kRecordSize, last, error, true),
        0);
    EXPECT_TRUE(again.notices().empty()) << again.notices().front();
}

TEST_F(HistoryStore, ADatabaseOfTheVersionBeforeTellsOldRowsFromRowsThatLostTheirChecksum) {
    // As the version before left them: a checksum column but no meta table, the rows
    // before the column without one. Then a later row loses its checksum.
    const auto t = Clock::now() - std::chrono::minutes(10);
    {
        Raw old(db());
        ASSERT_TRUE(
            old.exec("CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
                     " time TEXT NOT NULL, record BLOB NOT NULL, crc32 INTEGER)"));
        // Rows 1 and 2 get no checksum, as if saved before the column existed; rows 3 to 5 get the
        // right one.
        for (int i = 1; i <= 5; ++i) {
            const std::string r = record_of(1001, t + std::chrono::seconds(i), i);
            std::string hex;
            for (const char c : r) {
                char b[3];
                // Two digits and the terminator fill b exactly. Without the cast a negative char
                // would widen to eight digits, such as ffffffe9, and be cut to ff, storing a wrong
                // byte.
                std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
                hex += b;
            }
            const std::string crc = i <= 2 ? "NULL" : std::to_string(bench::crc32_of(r));
            ASSERT_TRUE(old.exec("INSERT INTO history (data_id, time, record, crc32) VALUES (1001, '" +
                                 time_text(t + std::chrono::seconds(i)) + "', x'" + hex + "', " +
                                 crc + ")"));
        }
        // Row 4 now looks just like rows 1 and 2. Only its place, after row 3 which has a
        // checksum, shows that it lost one.
        ASSERT_TRUE(old.exec("UPDATE history SET crc32 = NULL WHERE id = 4"));
    }
    struct Case {
        std::int64_t id;
        bool refused;
    };
    // Read-only (decode, the view) and then as the host opens it to poll.
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "opened to poll" : "opened to read");
        bench::History h;
        std::string error;
        // The read-only pass comes first, while the file has no meta table, so the boundary must
        // be worked out from the rows themselves.
        ASSERT_TRUE(h.open(db().string(), writer, error)) << error;
        for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{4, true},
                             Case{5, false}}) {
            error.clear();
            EXPECT_EQ(!h.row(c.id, error), c.refused) << "row " << c.id << ": " << error;
        }
    }
    // Row 3 is the first with a checksum: below it a missing one is accepted, from it on it counts
    // as damage.
    EXPECT_EQ(Raw(db()).number("SELECT value FROM history_meta WHERE key = 'checksums_from'"), 3)
        << "found once, kept in the file";
}

TEST_F(HistoryStore, ADamagedLastRowOfADatabaseWithoutChecksumsIsSetAsideToo) {
    const auto t = Clock::now() - std::chrono::minutes(5);
    {
        Raw old(db());
        ASSERT_TRUE(
            old.exec("CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
                     " time TEXT NOT NULL, record BLOB NOT NULL);"
                     "INSERT INTO history (data_id, time, record) VALUES (1001, '" +
                     time_text(t) + "', x'0102')"));
    }
    bench::History h;
    std::vector<std::optional<bench::HistoryRow>> last;
    std::string error;
    ASSERT_EQ(bench::open_history_for_restart(h, db().string(), {1001}, kRecordSize, last, error),
              0)
        << error;
    // The only row was the damaged one, so there is none before it to hand back; the start still
    // succeeds.
    EXPECT_FALSE(last[0]);
    ASSERT_EQ(h.set_aside_lines().size(), 1u);
    EXPECT_NE(h.set_aside_lines()[0].find("it holds 2 bytes, not a record of 4879"),
              std::string::npos)
        << h.set_aside_lines()[0];
    // The copy keeps the 2 bytes and the missing checksum as they were; no checksum is made up for
    // a damaged record.
    EXPECT_EQ(Raw(db()).number("SELECT count(*) FROM history_damaged WHERE row_id = 1 AND "
                               "crc32 IS NULL AND length(record) = 2"),
              1);
}

TEST(Checksum, IsTheCrc32OfTheRecord) {
    EXPECT_EQ(bench::crc32_of(""), 0u);
    EXPECT_EQ(bench::crc32_of("123456789"), 0xCBF43926u);  // the check value of CRC-32
}

TEST(LowSpace, IsToldOnceWhenItRunsLowAndOnceWhenItRecovers) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    bench::LowSpaceWatch watch;
    const std::uint64_t disk = 1000 * kMiB;  // low under 50 MiB
    EXPECT_EQ(watch.update("h.db", 400 * kMiB, disk), "");
    const std::string low = watch.update("h.db", 40 * kMiB, disk);
    EXPECT_NE(low.find("history h.db: the disk is nearly full (40.0 MiB free)"), std::string::npos)
        << low;
    // Still low, but already told, so nothing is said; at 60 MiB, above the limit of 50, the
    // recovery is told.
    EXPECT_EQ(watch.update("h.db", 30 * kMiB, disk), "");
    EXPECT_NE(watch.update("h.db", 60 * kMiB, disk).find("room again"), std::string::npos);
    // A twentieth, the share that gives 50 of 1000 MiB, would be 5 MiB here and 5000 MiB on the
    // next line; the expected 16 and 256 show a lower and an upper limit.
    EXPECT_EQ(bench::LowSpaceWatch::threshold(100 * kMiB), 16 * kMiB);
    EXPECT_EQ(bench::LowSpaceWatch::threshold(100000 * kMiB), 256 * kMiB);
}

}  // namespace
