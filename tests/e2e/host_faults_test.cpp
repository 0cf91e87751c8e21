// tarvex-host against what a field engineer meets: a history that is locked, damaged or
// restarted into again and again, a full disk, links planted in a shared output folder,
// and inputs that are not what they should be.

#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include "e2e_database.h"
#include "e2e_support.h"

namespace {

using e2e::RunResult;
namespace fs = e2e::fs;

// Fixture for the cases below. Each test owns a scratch folder and a simulator; the helpers build
// a tarvex-host command line, run it to its end and then judge it by exit status, console text and
// the files left in the output folder.
class HostFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()) << "no scratch directory"; }

    // Only tests that need a unit to answer call this; the bad-input cases go without a simulator.
    void start_sim() {
        if (!e2e::pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminals here";
        std::string why;
        ASSERT_TRUE(sim.start(scratch.path(),
                              {"--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"}, why))
            << why;
    }

    // Builds the command line shared by all commands; the connection and output options are added
    // for poll alone.
    std::vector<std::string> host(const std::string& command,
                                  const std::vector<std::string>& options) const {
        std::vector<std::string> argv{
            e2e::host_program(), command, "--plugin",
            e2e::plugin_path(),  "-C",    e2e::source_dir() + "/examples"};
        // With no simulator started the port is a path that cannot be opened, so a poll case about
        // bad input still has a complete command line and depends on no device.
        if (command == "poll") {
            argv.insert(argv.end(), {"--port", sim.port().empty() ? "/nonexistent" : sim.port(),
                                     "--timeout-ms", "300", "--out", out().string()});
        }
        // The caller's options go last, after the defaults above.
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    // Runs a poll to completion with a pause of 100 ms between rounds, so when it returns the
    // files and the exit status are final.
    RunResult poll(int rounds, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> options{"--rounds", std::to_string(rounds), "--interval-ms",
                                         "100"};
        options.insert(options.end(), extra.begin(), extra.end());
        return e2e::run(host("poll", options), scratch.path());
    }

    fs::path out() const { return scratch / "out"; }
    fs::path history() const { return out() / "history.db"; }

    // Whether decode finds row `n` of the history.
    bool has_row(int n) {
        const RunResult d =
            e2e::run(host("decode", {"--history", history().string(), "--row", std::to_string(n)}),
                     scratch.path());
        // The exit status alone decides, so a decode that fails for another cause also reads as a
        // missing row.
        return d.status == 0;
    }

    // Lists the output folder by bare file name, so tests can compare it whole with a literal list
    // and notice unexpected files too.
    std::vector<std::string> out_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code form yields an empty list when the folder does not exist, where the plain
        // form would throw.
        for (const auto& e : fs::directory_iterator(out(), ec))
            names.push_back(e.path().filename());
        // Directory order is unspecified; the expected lists are written in sorted order.
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // The search resumes one character after the last match, so overlapping matches count:
        // "aa" is found twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // Counts newline characters, so a last line without one is not counted. The tests that expect
    // 1 therefore also require that the message ends its line.
    static std::size_t lines(const std::string& text) { return count(text, "\n"); }

    // Failures told on the console, each line counting its "(and N more)".
    static std::size_t told(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.find(what) == std::string::npos) continue;
            n += 1;
            const auto more = line.rfind(" (and ");
            // The offset 6 is the length of " (and ", which leaves stoul at the digits; it stops
            // at the first character after them. A matching line ending in "(and 1 more)" thus
            // counts 1 + 1 = 2, the same as two separate lines.
            if (more != std::string::npos) n += std::stoul(line.substr(more + 6));
        }
        return n;
    }

    // Declared before the simulator, so it is destroyed after it: the simulator is gone before its
    // folder is.
    e2e::Scratch scratch;
    e2e::Simulator sim;
};

// A second connection to the history, as another program holding it would be.
using e2e::Database;

void write_file(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before any program is started on it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Wraps the inner text in the given number of open and close pairs: "[", "", "]" and 3 give
// "[[[]]]".
std::string nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST_F(HostFaults, RestartsOnOneHistoryAddARowPerRoundOnly) {
    start_sim();
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        const RunResult r = poll(1);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Rows are numbered from 1, so three runs of one round must leave rows 1 to 3 and no row 4.
    for (int row = 1; row <= kRuns; ++row) EXPECT_TRUE(has_row(row)) << row;
    EXPECT_FALSE(has_row(kRuns + 1)) << "a restart's cache load was saved as a round";
    // The device still saves an entry for each cached record; the host knows it for its own.
    std::size_t cached = 0;
    for (const auto& e : e2e::read_events(out() / "events.jsonl"))
        if (e["call"] == "SaveDeviceHistory" && e["args"]["cache_load"].asBool()) ++cached;
    EXPECT_EQ(cached, static_cast<std::size_t>(kRuns - 1));
}

TEST_F(HostFaults, HistoryLockedByAnotherWriterFailsEverySaveLoudly) {
    start_sim();
    // The first poll creates the history, so there is a database to lock and row 1 is already in
    // it.
    ASSERT_EQ(poll(1).status, 0);
    Database other(history());
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));  // readers go on, writers wait
    const RunResult r = poll(2);
    // Released only after poll has ended, so the lock covers the saves of both rounds. The
    // transaction wrote nothing, and rolling it back leaves the rows as they were.
    other.exec("ROLLBACK");
    EXPECT_EQ(r.status, 1) << r.err;
    // The saves wait for the lock on the history's own thread, so both may be told in one
    // line ("... (and 1 more)"), a round or more after they were asked for.
    EXPECT_EQ(told(r.err, "history save failed: cannot save history rows: database is locked"), 2u)
        << r.err;
    EXPECT_NE(r.err.find("outputs failed: history saves 2, document writes 0, event-log writes 0"),
              std::string::npos)
        << r.err;
    std::size_t logged = 0;
    for (const auto& e : e2e::read_events(out() / "events.jsonl"))
        if (e["failure"] == "history save") ++logged;
    EXPECT_EQ(logged, 2u);
    // Row 1 came from the poll before the lock; either failed save would have made row 2.
    EXPECT_FALSE(has_row(2));
}

// A file-size limit stands for a full disk: writes stop part-way, then fail.
class FileSizeLimit {
public:
    // Lowers the limit for this process and the programs it starts, until the destructor runs. The
    // limit holds for each file separately, not for their sum.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Only the soft limit changes. The hard limit stays, because an unprivileged process could
        // not raise it again and the destructor could not restore the old value.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        // Ignored, so a write past the limit fails instead of ending the program; the
        // programs started inherit both.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(HostFaults, FullDiskFailsSavesAndWritesLoudlyAndLeavesOnlyWholeLines) {
    start_sim();
    // Declared outside the block so the result outlives the limit: the checks below run with the
    // old limit back in force.
    RunResult r;
    {
        // Room for a new database and its write-ahead log's 32 KiB index, and for a row
        // or so in the log: the rounds after fail.
        const FileSizeLimit limit(33000);
        // 32 KiB is 32768 bytes, so the limit of 33000 leaves the index file 232 bytes to spare.
        r = poll(3);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* what :
         {"history save failed", "document write failed", "event-log write failed"})
        EXPECT_NE(r.err.find(what), std::string::npos) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("outputs failed: "), std::string::npos) << r.err;
    // No temporary document left beside the target, and every logged event whole. The
    // history's log stays when it could not be written back into the full file.
    std::vector<std::string> files = out_files();
    // These two may or may not remain, so they are taken out before the exact comparison.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) {
                                   return f == "history.db-wal" || f == "history.db-shm";
                               }),
                files.end());
    // The list has no document-1001.json either: under this limit not even one document is
    // expected to get through.
    EXPECT_EQ(files, (std::vector<std::string>{"events.jsonl", "history.db", "plugin.log"}));
    const std::string log = e2e::read_text(out() / "events.jsonl");
    ASSERT_FALSE(log.empty());
    // A log cut off part-way through an event would not end in a newline. This check also makes
    // the loop below cover the whole text, since it visits only lines that are ended.
    EXPECT_EQ(log.back(), '\n');
    std::size_t from = 0;
    for (auto nl = log.find('\n'); nl != std::string::npos;
         from = nl + 1, nl = log.find('\n', from))
        EXPECT_TRUE(e2e::parse_json(log.substr(from, nl - from)).isObject()) << "line at " << from;
}

// One way to spoil a history: apply changes the file at the given path, and reported is the text
// that must appear in poll's single error line.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    const char* reported;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedHistory : public HostFaults, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedHistory, StopsPollBeforeAnythingIsWritten) {
    start_sim();
    ASSERT_EQ(poll(1).status, 0);
    // Clears what the first poll left, so any of these files found later was written by the second
    // one.
    for (const char* name : {"events.jsonl", "plugin.log", "document-1001.json"})
        fs::remove(out() / name);
    GetParam().apply(history());
    // Taken after the damage, so the comparison at the end shows whether poll itself altered the
    // file.
    const std::string before = e2e::read_text(history());

    const RunResult r = poll(1);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().reported), std::string::npos) << r.err;
    // The exact list also rules out journal or write-ahead files beside the history.
    EXPECT_EQ(out_files(), std::vector<std::string>{"history.db"});
    EXPECT_EQ(e2e::read_text(history()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedHistory,
    ::testing::Values(
        Damage{"TablePageOverwritten",
               [](const fs::path& db) {
                   // The page header of the table's first page: the cells point nowhere.
                   long long root = 0;
                   {
                       // SQLite is asked where the table starts rather than assuming a page; the
                       // connection is closed before the file is changed underneath it.
                       sqlite3* conn = nullptr;
                       sqlite3_open(db.c_str(), &conn);
                       sqlite3_stmt* s = nullptr;
                       sqlite3_prepare_v2(
                           conn, "SELECT rootpage FROM sqlite_master WHERE name = 'history'", -1,
                           &s, nullptr);
                       if (sqlite3_step(s) == SQLITE_ROW) root = sqlite3_column_int64(s, 0);
                       sqlite3_finalize(s);
                       sqlite3_close(conn);
                   }
                   // Without a root page the seek below would go to a negative offset.
                   ASSERT_GT(root, 0);
                   std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
                   // SQLite numbers pages from 1, so page 2 starts at byte 4096. This relies on
                   // the history having 4096-byte pages.
                   f.seekp((root - 1) * 4096);
                   // The length is passed because the bytes include zeros, which would end a C
                   // string early.
                   f.write("\x0d\x00\x00\x00\x09\x0f\x00", 7);
               },
               "is damaged: On tree page"},
        Damage{"NotADatabase", [](const fs::path& db) { write_file(db, std::string(8192, 'x')); },
               "file is not a database"}),
    [](const auto& c) { return std::string(c.param.name); });

struct PlantedLink {
    const char* name;    // in the output folder, pointing to a file of someone else's
    int status;          // what poll exits with
    const char* reason;  // on standard error; none when poll goes on
};

void PrintTo(const PlantedLink& l, std::ostream* os) { *os << l.name; }

class PlantedLinks : public HostFaults, public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(PlantedLinks, AreNeverWrittenThrough) {
    start_sim();
    // The victim lies outside the output folder and has known content, so a write through the link
    // would show.
    const fs::path victim = scratch / "victim";
    write_file(victim, "someone else's\n");
    // The folder must exist before the host runs, or there would be nowhere to plant the link.
    fs::create_directories(out());
    fs::create_symlink(victim, out() / GetParam().name);

    const RunResult r = poll(1);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(e2e::read_text(victim), "someone else's\n");
    // The reason is null in the cases where poll goes on, so it may be used only in this branch.
    if (GetParam().status != 0) {
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(GetParam().reason), std::string::npos) << r.err;
    } else {
        // The victim's text is not JSON, so when the link bore the document's own name, an object
        // here shows that the name no longer leads to the victim.
        EXPECT_TRUE(e2e::parse_json(e2e::read_text(out() / "document-1001.json")).isObject());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLinks,
    ::testing::Values(PlantedLink{"events.jsonl", 2, "events.jsonl is a symbolic link"},
                      PlantedLink{"history.db", 2, "history.db is a symbolic link"},
                      PlantedLink{"history.db-journal", 2, "history.db-journal is a symbolic link"},
                      PlantedLink{"history.db-wal", 2, "history.db-wal is a symbolic link"},
                      PlantedLink{"history.db-shm", 2, "history.db-shm is a symbolic link"},
                      PlantedLink{"plugin.log", 2, "plugin.log is a symbolic link"},
                      PlantedLink{"document-1001.json.tmp", 0, nullptr},
                      PlantedLink{"document-1001.json", 0, nullptr}),
    [](const auto& c) {
        std::string name = c.param.name;
        // GoogleTest allows only letters, digits and underscores in these names: "history.db-wal"
        // becomes "history_db_wal". The cast is needed because isalnum is undefined for negative
        // char values.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// One unusable input: the path that make returns is passed as the value of option to command, and
// reason must appear in the error line.
struct BadInput {
    const char* name;
    const char* command;
    const char* option;
    // Makes the input in the scratch folder; returns its path.
    std::function<std::string(const fs::path&)> make;
    const char* reason;
};

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a host
// that simply opened it would hang.
std::string make_fifo(const fs::path& dir) {
    const fs::path p = dir / "fifo";
    ::mkfifo(p.c_str(), 0600);
    return p.string();
}

std::string make_text(const fs::path& dir, const std::string& text) {
    write_file(dir / "input.json", text);
    return (dir / "input.json").string();
}

void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

class BadInputs : public HostFaults, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, GetOneLineAndStatusTwo) {
    const std::string path = GetParam().make(scratch.path());
    // The time limit turns a host stuck on a FIFO or reading /dev/zero without end into a failed
    // check instead of a stalled test run.
    const RunResult r = e2e::run(host(GetParam().command, {GetParam().option, path}),
                                 scratch.path(), std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    ::testing::Values(
        BadInput{"SettingsNested2000Deep", "poll", "--settings",
                 [](const fs::path& d) { return make_text(d, nested("{\"a\":", "1", "}", 2000)); },
                 "nested deeper than 64 levels"},
        BadInput{"ConfigNested3000Deep", "poll", "--config",
                 [](const fs::path& d) {
                     // The nesting sits inside a device's settings, so the depth limit is tried
                     // within an otherwise ordinary configuration.
                     return make_text(d, "{\"devices\": [{\"data_id\": 1, \"settings\": " +
                                             nested("[", "", "]", 3000) + "}]}");
                 },
                 "nested deeper than 64 levels"},
        BadInput{"SettingsTwoMegabytes", "poll", "--settings",
                 [](const fs::path& d) {
                     // 2 << 20 is 2097152 characters; the 7 before them and the 2 after make the
                     // 2097161 bytes named in the expected message.
                     return make_text(d, "{\"a\": \"" + std::string(2 << 20, 'x') + "\"}");
                 },
                 "is too large: 2097161 bytes, at most 1048576"},
        BadInput{"SettingsDevZero", "poll", "--settings",
                 [](const fs::path&) { return std::string("/dev/zero"); }, "is not a regular file"},
        BadInput{"SettingsFifo", "poll", "--settings", make_fifo, "is not a regular file"},
        BadInput{"ConfigFifo", "poll", "--config", make_fifo, "is not a regular file"},
        BadInput{"ConfigNamingAFifo", "poll", "--config",
                 [](const fs::path& d) {
                     // The returned path is dropped: the option gets the configuration file, which
                     // is itself regular, and only the settings it names lead to the FIFO.
                     make_fifo(d);
                     return make_text(d, R"({"devices": [{"data_id": 1, "settings": "fifo"}]})");
                 },
                 "fifo is not a regular file"},
        BadInput{"RecordFifo", "decode", "--record", make_fifo, "is not a regular file"},
        BadInput{"RecordDevZero", "decode", "--record",
                 [](const fs::path&) { return std::string("/dev/zero"); }, "is not a regular file"},
        BadInput{"HistoryFifo", "decode", "--history", make_fifo, "is not a regular file"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
