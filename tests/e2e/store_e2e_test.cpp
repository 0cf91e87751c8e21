// What tarvex-host keeps on disk, run as the installed service runs it (--config, --out,
// --keep-size, the default 1000 ms interval) against tarvex-sim over
// Modbus TCP: the size bound holds while a dead unit makes every round overrun its slot,
// a damaged last row is set aside and polling goes on, temporary files a kill left are
// removed, and a kill -9 during saves loses at most the batch in flight.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_database.h"
#include "e2e_support.h"

namespace {

using e2e::RunResult;
namespace fs = e2e::fs;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using e2e::Database;

class Store : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()) << "no scratch directory"; }

    // The simulator serving `units` (the scenario's unit at 1, blank ones after it).
    void start_sim(int units = 1) {
        std::vector<std::string> options{"--tcp", "127.0.0.1:0", "--scenario",
                                         e2e::source_dir() + "/tests/e2e/scenario.yaml"};
        for (int u = 2; u <= units; ++u) options.insert(options.end(), {"-u", std::to_string(u)});
        std::string why;
        ASSERT_TRUE(sim.start(scratch.path(), options, why)) << why;
        fs::create_directories(work() / "ini");
        std::ofstream(work() / "settings.json") << "{\"appSetting\": {\"b_mode\": 1}}";
    }

    // A --config of devices 1001, 1002, ... at these unit addresses on the simulator's line.
    void write_config(const std::vector<int>& units, int timeout_ms = 400) {
        std::string text = "{\"devices\": [";
        for (std::size_t i = 0; i < units.size(); ++i)
            text += std::string(i == 0 ? "" : ",") + "\n  {\"data_id\": " +
                    std::to_string(1001 + i) + ", \"settings\": \"settings.json\", \"tcp\": \"" +
                    sim.port() + "\", \"serial\": {\"unit\": " + std::to_string(units[i]) +
                    ", \"timeout_ms\": " + std::to_string(timeout_ms) + "}}";
        std::ofstream(work() / "devices.json") << text << "]}\n";
    }

    // The installed unit's command line, with a smaller bound and the test's extras.
    std::vector<std::string> service(const std::string& keep_size,
                                     const std::vector<std::string>& extra = {}) const {
        return e2e::service_command(work(), work() / "devices.json", out(), keep_size, extra);
    }
    RunResult decode(const std::vector<std::string>& extra) const {
        std::vector<std::string> argv{e2e::host_program(), "decode", "--plugin",
                                      e2e::plugin_path(),  "-C",     work().string(),
                                      "--history",         db().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return e2e::run(argv, scratch.path());
    }

    fs::path work() const { return scratch / "work"; }
    fs::path out() const { return scratch / "out"; }
    fs::path db() const { return out() / "history.db"; }

    e2e::Scratch scratch;
    e2e::Simulator sim;
};

TEST_F(Store, ADeadUnitsOverrunningRoundsDoNotStopTheSizeBound) {
    start_sim();
    // Unit 9 never answers: every round waits out its timeouts, well past the 1000 ms slot.
    write_config({1, 9});
    // A history of an older version (no checksum column), 7 MB of rows of a device no
    // longer polled, long before any bound.
    fs::create_directories(out());
    {
        Database old(db());
        ASSERT_TRUE(old.exec(
            "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
            " time TEXT NOT NULL, record BLOB NOT NULL);"
            "CREATE INDEX history_by_device ON history (data_id, id);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
            " INSERT INTO history (data_id, time, record)"
            " SELECT 999, '2026-06-01 00:00:00', randomblob(4879) FROM n;"));
    }
    ASSERT_GT(Database(db()).used_bytes(), 7'000'000);

    e2e::Process host;
    const fs::path console = scratch / "host.out";
    ASSERT_TRUE(host.start(service("1M"), console, scratch / "host.err"));
    const auto said = [&] { return e2e::read_text(console); };
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return Database(db()).used_bytes() <= 1024 * 1024 &&
                   count(said(), "the retention removed") == 1 &&
                   count(said(), "\nround ") >= 2 * 3;
        },
        90s))
        << said() << e2e::read_text(scratch / "host.err");
    host.stop(SIGTERM);

    const std::string text = said();
    EXPECT_EQ(count(text, "converted once to incremental vacuum"), 1u) << text;
    EXPECT_EQ(count(text, "history: deleting rows beyond 1 MiB, the oldest first"), 1u) << text;
    // Once, however many rounds overran.
    EXPECT_EQ(count(text, " ms schedule: those are skipped"), 1u) << text;
    Database after(db());
    // The oldest went, as many as the bound asked; every round of this run stayed.
    EXPECT_LT(after.number("SELECT count(*) FROM history WHERE data_id = 999"), 1024 * 1024 / 4879);
    EXPECT_EQ(after.number("SELECT min(id) FROM history WHERE data_id = 999"),
              1501 - after.number("SELECT count(*) FROM history WHERE data_id = 999"));
    // A completed round's console line names its round time ("round 3  data id 1001  2027-").
    EXPECT_EQ(after.number("SELECT count(*) FROM history WHERE data_id = 1001"),
              static_cast<long long>(count(text, "  data id 1001  20")));
    EXPECT_LE(after.number("PRAGMA page_count") * after.number("PRAGMA page_size"),
              1024 * 1024 + 64 * 1024)
        << "the freed pages went back to the disk";
    EXPECT_EQ(after.text("PRAGMA quick_check"), "ok");
}

TEST_F(Store, RoundsOnAHealthyLineKeepTheirOneSecondSlots) {
    // The schedule without waiting ten minutes is the RoundSchedule tests'; here the
    // session keeps it: twelve slots from round 1 to round 13, neither bursting nor
    // drifting by a wait added to each.
    start_sim();
    write_config({1});
    e2e::Process host;
    const fs::path console = scratch / "host.out";
    ASSERT_TRUE(host.start(service("1G"), console, scratch / "host.err"));
    const auto seen = [&](int round) {
        const std::string line = "\nround " + std::to_string(round) + "  data id 1001  ";
        return e2e::wait_until(
            [&] { return e2e::read_text(console).find(line) != std::string::npos; }, 60s);
    };
    ASSERT_TRUE(seen(1)) << e2e::read_text(scratch / "host.err");
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(seen(13));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    host.stop(SIGTERM);
    EXPECT_GT(seconds, 11.5);
    EXPECT_LT(seconds, 12.5 * TARVEX_E2E_TIME_SCALE);
    EXPECT_EQ(count(e2e::read_text(console), "ms schedule: those are skipped"), 0u);
}

struct Damage {
    const char* name;
    const char* sql;  // done to row 1, the last row of data id 1001
    const char* reason;
    const char* decode_reason;  // what decode says of a row so damaged
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedLastRow : public Store, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedLastRow, IsSetAsideAndThePollGoesOn) {
    start_sim();
    write_config({1});
    const RunResult first = e2e::run(service("1G", {"--rounds", "1"}), scratch.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(Database(db()).exec(GetParam().sql));

    const RunResult again = e2e::run(service("1G", {"--rounds", "1"}), scratch.path());
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string line = "tarvex-host: history " + db().string() +
                             ": row 1 of data id 1001 is damaged (" + GetParam().reason;
    EXPECT_EQ(count(again.err, line), 1u) << again.err;
    EXPECT_EQ(count(again.err, "look at it with: sqlite3 -readonly " + db().string()), 1u)
        << again.err;
    EXPECT_EQ(count(again.out, "cache (history row"), 0u) << "the damaged record was handed back";
    EXPECT_EQ(count(again.out, "round 1  data id 1001  "), 1u) << again.out;
    {
        Database d(db());
        EXPECT_EQ(d.number("SELECT count(*) FROM history_damaged WHERE row_id = 1"), 1);
        EXPECT_EQ(d.number("SELECT max(id) FROM history"), 2) << "the next round saved";
    }

    // decode names the row set aside, and refuses a row damaged since.
    const RunResult aside = decode({"--row", "1"});
    EXPECT_EQ(aside.status, 2);
    EXPECT_EQ(aside.out, "");
    EXPECT_NE(aside.err.find("row 1 was set aside as damaged at "), std::string::npos)
        << aside.err;
    ASSERT_TRUE(Database(db()).exec(
        std::string(GetParam().sql).replace(std::string(GetParam().sql).rfind("id = 1"), 6,
                                            "id = 2")));
    const RunResult refused = decode({"--row", "2"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("row 2 of data id 1001 is damaged: " +
                               std::string(GetParam().decode_reason)),
              std::string::npos)
        << refused.err;

    // And the next start sets that one aside too and polls on.
    const RunResult third = e2e::run(service("1G", {"--rounds", "1"}), scratch.path());
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(count(third.err, "row 2 of data id 1001 is damaged"), 1u) << third.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLastRow,
    ::testing::Values(
        Damage{"OneByteOfTheRecord",
               "UPDATE history SET record = substr(record, 1, 2000) || x'5a' || "
               "substr(record, 2002) WHERE id = 1",
               "its record's CRC-32 is 0x", "its record's CRC-32 is 0x"},
        Damage{"ChecksumNull", "UPDATE history SET crc32 = NULL WHERE id = 1",
               "it has no checksum (NULL)", "it has no checksum (NULL)"},
        Damage{"ChecksumNotANumber", "UPDATE history SET crc32 = 'x1f' WHERE id = 1",
               "its checksum is no CRC-32 but TEXT 'x1f'", "its checksum is no CRC-32 but TEXT 'x1f'"},
        // Only the restart knows a record's length; to decode it is a checksum mismatch.
        Damage{"RecordShort", "UPDATE history SET record = x'0102' WHERE id = 1",
               "it holds 2 bytes, not a record of 4879", "its record's CRC-32 is 0x"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(Store, TemporaryFilesOfAKilledDocumentWriteAreRemovedAtStart) {
    start_sim();
    write_config({1});
    fs::create_directories(out());
    const fs::path victim = scratch / "victim";
    std::ofstream(victim) << "someone else's\n";
    std::ofstream(out() / "document-1001.json.kQ3zX9") << "{\"half";
    std::ofstream(out() / "document-1001.json.backup") << "mine\n";
    fs::create_symlink(victim, out() / "document-1001.json.Zz99Zz");

    const RunResult r = e2e::run(service("1G", {"--rounds", "1"}), scratch.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "tarvex-host: removed 1 temporary file(s) left by interrupted document "
                           "writes in " +
                               out().string() + ": document-1001.json.kQ3zX9\n"),
              1u)
        << r.out;
    EXPECT_FALSE(fs::exists(out() / "document-1001.json.kQ3zX9"));
    EXPECT_TRUE(fs::exists(out() / "document-1001.json.backup"));
    EXPECT_TRUE(fs::is_symlink(out() / "document-1001.json.Zz99Zz"));
    EXPECT_EQ(e2e::read_text(victim), "someone else's\n");
    EXPECT_TRUE(e2e::parse_json(e2e::read_text(out() / "document-1001.json")).isObject());
}

// Kills the host (kill -9) while it saves the rows of 16 units polled back to back, again
// and again: each time the history is sound, the next start polls on, and the rows the
// console had reported but the history lacks are at most one pass over the line.
TEST_F(Store, AKillDuringSavesLosesAtMostTheBatchInFlight) {
    constexpr int kUnits = 16;
    constexpr int kKills = 5;
    start_sim(kUnits);
    std::vector<int> units;
    for (int u = 1; u <= kUnits; ++u) units.push_back(u);
    write_config(units);
    std::mt19937 random(20270103);
    long long reported = 0;
    long long worst = 0;
    std::printf("kill  reported  rows  lost\n");
    for (int kill = 1; kill <= kKills; ++kill) {
        const fs::path console = scratch / ("kill" + std::to_string(kill) + ".out");
        e2e::Process host;
        ASSERT_TRUE(host.start(service("1G", {"--interval-ms", "0"}), console,
                               scratch / ("kill" + std::to_string(kill) + ".err")));
        // Rounds reported on the console: one line per completed device-round.
        const auto rounds = [&] { return static_cast<long long>(count(e2e::read_text(console), "\nround ")); };
        ASSERT_TRUE(e2e::wait_until([&] { return rounds() >= 2 * kUnits; }, 60s))
            << e2e::read_text(console);
        // Anywhere in a round: while the line is read, the console writes or rows are saved.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
        host.stop(SIGKILL);
        reported += rounds();
        Database d(db());
        ASSERT_EQ(d.text("PRAGMA quick_check"), "ok");
        const long long rows = d.number("SELECT count(*) FROM history");
        const long long lost = reported - rows;
        worst = std::max(worst, lost);
        std::printf("%4d  %8lld  %4lld  %4lld\n", kill, reported, rows, lost);
        EXPECT_LE(lost, kUnits) << "more than one pass over the line lost at kill " << kill;
        // What the history lacks is not counted again.
        reported = rows;
    }
    std::fflush(stdout);
    const RunResult after = e2e::run(service("1G", {"--rounds", "1"}), scratch.path());
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_LE(worst, kUnits);
}

}  // namespace
