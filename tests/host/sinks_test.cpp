// The bench host's sinks against report fixtures: what each writes for a round, for the
// cache replay and for a failure, and that their faults carry their own names.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "history.h"
#include "session.h"
#include "sinks/console_sink.h"
#include "summary.h"
#include "sinks/document_sink.h"
#include "sinks/event_sink.h"
#include "sinks/history_sink.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

using TempDir = tarvex_test::Scratch;
using tarvex_test::read_text;


Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// One value per line. An empty file gives an empty list, and a last line without its newline still
// counts, so the size is the number of log entries begun.
std::vector<Json::Value> lines_of(const fs::path& p) {
    std::vector<Json::Value> out;
    std::istringstream in(read_text(p));
    for (std::string line; std::getline(in, line);) out.push_back(parse(line));
    return out;
}

// The console tests take their expected text from here: one alarm, a temperature of 23.5, and the
// hour without a leading zero, unlike `round_time` below. The final newline shows whether a sink
// writes the text byte for byte.
const char kDocument[] =
    "{\"更新时间\":\"2026-12-21 9:39:13\",\"柜内温度\":23.5,\"门磁\":\"告警\"}\n";

// A completed round of data id 1001, as the session hands it on.
bench::RoundReport completed_round(std::uint64_t round = 1) {
    bench::RoundReport r;
    r.kind = bench::ReportKind::Round;
    r.round = round;
    r.label = "round " + std::to_string(round);
    r.data_id = 1001;
    r.outcome = runtime::DeviceOutcome::Completed;
    r.seconds = 1.25;
    // 4879 equal bytes make a record that is easy to compare whole. Text and document both come
    // from `kDocument`, so they agree as they do in a real report; a test that replaces one
    // replaces the other too.
    r.record = std::make_shared<const std::string>(std::string(4879, '\x5a'));
    r.text = std::make_shared<const std::string>(kDocument);
    r.document = std::make_shared<const Json::Value>(parse(kDocument));
    r.round_time = "2026-12-21 09:39:13";
    return r;
}

bench::RoundReport cache_replay() {
    // Starts from a completed round, so record, text and document are all present. A sink can tell
    // the replay by its kind and round 0, not by something being absent.
    bench::RoundReport r = completed_round();
    r.kind = bench::ReportKind::Cache;
    r.round = 0;
    r.label = "cache (history row 4 of 2026-12-21 09:39:13)";
    r.seconds = 0;
    return r;
}

// The id matches the one in `completed_round()`, so reports made there belong to a device the sink
// was started with.
std::vector<bench::SinkDevice> one_device() {
    bench::SinkDevice d;
    d.data_id = 1001;
    d.line = "/dev/ttyUSB0";
    d.unit = 1;
    return {d};
}

// Waits for what the sink's own thread took on so far (a disk that works takes moments).
bool settled(bench::Sink& sink) {
    // The ten seconds are a ceiling and not a delay. Without this wait a test could look at the
    // file or the database before the sink's thread has got to it.
    return sink.settle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// Stands in for the session's side of a sink: faults are collected and printed lines kept.
// `context` points at `faults`, and its lambda at this object, so a Context must not be copied or
// moved, and the tests declare it before the sink so that it outlives it.
struct Context {
    bench::SinkFaults faults;
    std::vector<std::string> printed;
    bench::SinkContext context;
    Context() {
        context.faults = &faults;
        context.print = [this](const std::string& t) { printed.push_back(t); };
    }
};

TEST(HistorySink, AddsARowForARoundAndNoneForTheCacheReplay) {
    TempDir dir;
    bench::History store;
    std::string error;
    ASSERT_TRUE(store.open((dir.path() / "history.db").string(), true, error)) << error;
    Context c;
    bench::HistorySink sink(store);
    ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;

    // The replay goes first, while the history is empty, so that a missing last row proves it
    // added nothing. After a real round the same check could not tell the two apart.
    sink.report(cache_replay());
    ASSERT_TRUE(settled(sink));
    EXPECT_FALSE(store.last(1001u, error)) << "the cache replay was saved as a round";

    sink.report(completed_round());
    ASSERT_TRUE(settled(sink));
    const auto row = store.last(1001u, error);
    ASSERT_TRUE(row) << error;
    EXPECT_EQ(row->record, std::string(4879, '\x5a'));
    EXPECT_EQ(row->time, "2026-12-21 09:39:13");

    // A round that failed on the line saved nothing.
    bench::RoundReport failed = completed_round(2);
    failed.outcome = runtime::DeviceOutcome::Failed;
    failed.record.reset();
    failed.text.reset();
    failed.document.reset();
    sink.report(failed);
    ASSERT_TRUE(settled(sink));
    // The same id as before means no newer row was added. The fault total below stays 0 too,
    // because a round lost on the line is not a failure of the history.
    EXPECT_EQ(store.last(1001u, error)->id, row->id);
    EXPECT_EQ(c.faults.total(), 0u);
}

TEST(HistorySink, AFailedSaveIsAFaultOfTheHistory) {
    TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    std::string error;
    {
        // Creates the database and closes it again at the end of the block, so that the read-only
        // open below finds a valid history and the save is the first thing to fail.
        bench::History made;
        ASSERT_TRUE(made.open(path, true, error)) << error;
    }
    bench::History store;  // opened to be read only: every save fails
    ASSERT_TRUE(store.open(path, false, error)) << error;
    Context c;
    bench::HistorySink sink(store);
    ASSERT_TRUE(sink.start(one_device(), c.context, error));
    sink.report(completed_round());
    ASSERT_TRUE(settled(sink));
    const auto lines = c.faults.take_new();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is fixed: sink, device and action. What follows is the database's
    // own error text.
    EXPECT_EQ(lines[0].rfind("history: data id 1001: history save failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(c.faults.counts(), (std::map<std::string, std::uint64_t>{{"history", 1}}));
}

TEST(HistorySink, ThePassOverTheLinesIsSavedInOneTransaction) {
    TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    bench::History store;
    std::string error;
    ASSERT_TRUE(store.open(path, true, error)) << error;
    constexpr unsigned int kDevices = 16;
    std::vector<bench::SinkDevice> devices;
    for (unsigned int i = 0; i < kDevices; ++i) {
        bench::SinkDevice d;
        d.data_id = 2001 + i;
        devices.push_back(d);
    }
    // One pass reports each device once and then settles, which also closes the pass: its 16 rows
    // can be counted right afterwards.
    const auto pass = [&](bench::Sink& sink, std::uint64_t round) {
        for (const auto& d : devices) {
            bench::RoundReport r = completed_round(round);
            r.data_id = d.data_id;
            sink.report(r);
        }
        return settled(sink);
    };
    Context c;
    bench::HistorySink sink(store);
    ASSERT_TRUE(sink.start(devices, c.context, error)) << error;
    ASSERT_TRUE(pass(sink, 1));
    EXPECT_EQ(store.row_count(error), kDevices);

    // The disk fills at the tenth row of the next pass: the nine before it are not saved
    // alone, and all 16 are told as failed saves.
    {
        sqlite3* other = nullptr;
        // The trigger is stored in the database file, so it also applies to inserts made through
        // `store`. It looks at the count before each insert: 16 rows are there, the next nine see
        // 16 to 24 and pass, and the tenth sees 25 and is aborted.
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other,
                               "CREATE TRIGGER full BEFORE INSERT ON history WHEN "
                               "(SELECT count(*) FROM history) >= 25 BEGIN "
                               "SELECT RAISE(ABORT, 'database or disk is full'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    ASSERT_TRUE(pass(sink, 2));
    // Back at 16, not 25: the nine rows already inserted are rolled back with the tenth. Rows
    // saved one by one would leave 25 rows and 7 faults instead of 16 and 16.
    EXPECT_EQ(store.row_count(error), kDevices);
    EXPECT_EQ(c.faults.counts()["history"], kDevices);

    // A device that reports again closes the pass before it, without a settle.
    bench::RoundReport again = completed_round(3);
    again.data_id = devices[0].data_id;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER full", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The first of these two opens a new pass. The second has the same device, so it cannot belong
    // to that pass and closes it: one row is saved, 17 in all, and the second report waits in a
    // pass of its own.
    sink.report(again);
    sink.report(again);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the count because `settled()` would close the pass itself and hide what is being
    // tested. The deadline keeps a pass that is never closed from hanging the test.
    while (store.row_count(error) != kDevices + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(store.row_count(error), kDevices + 1);
    sink.stop();
    // 16 rows, one from the pass closed by the repeated device and one from the pass that `stop()`
    // closes make 18.
    EXPECT_EQ(store.row_count(error), kDevices + 2) << "the pass left at stop is saved";
}

// A file-size limit stands for a full disk: the write stops part-way, then fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
        // limit again without special rights. The limit holds for the whole process, so it reaches
        // the sink's own thread as well.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        // By default SIGXFSZ ends the process. Ignored, it leaves the write to fail with an error
        // the sink can report.
        old_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        // The limit goes back before the signal's handler: the other way round, a write on another
        // thread could meet the low limit with the default action in place.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    void (*old_)(int) = SIG_DFL;
};

TEST(DocumentSink, WritesTheTextAsCode801GaveIt) {
    TempDir dir;
    Context c;
    bench::DocumentSink sink((dir.path() / "document-{id}.json").string());
    std::string error;
    ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;
    // Unlike the history, the document file is written for a replay too, so it exists before the
    // first round is done.
    sink.report(cache_replay());
    ASSERT_TRUE(settled(sink));
    EXPECT_EQ(read_text(dir.path() / "document-1001.json"), kDocument);
    bench::RoundReport r = completed_round(2);
    const std::string text = "{\"更新时间\":\"2026-12-21 9:39:14\"}\n";
    r.text = std::make_shared<const std::string>(text);
    r.document = std::make_shared<const Json::Value>(parse(text));
    sink.report(r);
    ASSERT_TRUE(settled(sink));
    // The second text is shorter than the first, so comparing the whole file also shows that
    // nothing of the old one stays behind its end.
    EXPECT_EQ(read_text(dir.path() / "document-1001.json"), text);
}

TEST(DocumentSink, KeepsTheOldFileWhenTheWriteFails) {
    TempDir dir;
    Context c;
    bench::DocumentSink sink((dir.path() / "document-{id}.json").string());
    std::string error;
    ASSERT_TRUE(sink.start(one_device(), c.context, error));
    sink.report(completed_round());
    ASSERT_TRUE(settled(sink));
    const std::string old = read_text(dir.path() / "document-1001.json");
    ASSERT_EQ(old, kDocument);

    bench::RoundReport big = completed_round(2);
    // 4000 characters and the 8 around them make 4008 bytes, well past the limit of 1000 set
    // below, so the write breaks off part-way.
    const std::string text = "{\"a\":\"" + std::string(4000, 'x') + "\"}";
    big.text = std::make_shared<const std::string>(text);
    big.document = std::make_shared<const Json::Value>(parse(text));
    {
        // The settle has to happen inside this block: the write is done on the sink's thread and
        // must run while the limit is in force. The checks come after it is lifted.
        const FileSizeLimit limit(1000);
        sink.report(big);
        ASSERT_TRUE(settled(sink));
    }
    EXPECT_EQ(read_text(dir.path() / "document-1001.json"), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // The exact list of names shows both halves of the rule: the old document is still there, and
    // the file the new one was begun in has been removed.
    EXPECT_EQ(names, std::vector<std::string>{"document-1001.json"}) << "a temporary file stayed";
    const auto lines = c.faults.take_new();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("document: data id 1001: document write failed: ", 0), 0u) << lines[0];
}

TEST(DocumentSink, RemovesTheTemporaryFilesAKillLeftAndNothingElse) {
    TempDir dir;
    const fs::path victim = dir.path() / "someone-else";
    std::ofstream(victim) << "keep me\n";
    struct Entry {
        const char* name;
        enum { File, Link, Folder } kind;
        bool removed;
    };
    // A name goes when it has an id between "document-" and ".json", then a dot and six characters
    // like those of a generated suffix, and is a regular file. The entries that stay each miss one
    // point: a suffix of five or three characters, no id, no dot, another prefix, or a link or
    // folder under a fitting name.
    const std::vector<Entry> entries = {
        {"document-1001.json.Ab12Cd", Entry::File, true},
        {"document-77.json.Q9xYzW", Entry::File, true},  // a device no longer polled
        {"document-1001.json", Entry::File, false},
        {"document-1001.json.backup", Entry::File, false},  // a word: someone's own
        {"document-1001.json.Ab12C", Entry::File, false},
        {"document-1001.json.tmp", Entry::File, false},
        {"document-.json.Ab12Cd", Entry::File, false},
        {"document-1001.jsonAb12Cd", Entry::File, false},
        {"other-1001.json.Ab12Cd", Entry::File, false},
        {"document-1001.json.Zz99Zz", Entry::Link, false},
        {"document-1002.json.Dd34Ee", Entry::Folder, false},
    };
    // The link points to a file outside the pattern, so following it instead of looking at the
    // link itself would put `victim` at risk. Its content is checked at the end.
    for (const Entry& e : entries) {
        const fs::path p = dir.path() / e.name;
        if (e.kind == Entry::File) std::ofstream(p) << "{\"partial\":";
        if (e.kind == Entry::Link) fs::create_symlink(victim, p);
        if (e.kind == Entry::Folder) fs::create_directory(p);
    }
    Context c;
    bench::DocumentSink sink((dir.path() / "document-{id}.json").string());
    std::string error;
    // The clean-up is part of `start()`: no report is sent in this test, and the files must be
    // gone when the call returns.
    ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;
    // symlink_status looks at the link itself. A plain exists() would follow it and answer for its
    // target.
    for (const Entry& e : entries)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / e.name)), !e.removed) << e.name;
    EXPECT_EQ(read_text(victim), "keep me\n");
    ASSERT_EQ(c.printed.size(), 1u);
    // Both files share one message, and their names stand in a fixed order, although a directory
    // listing promises none.
    EXPECT_EQ(c.printed[0], "tarvex-host: removed 2 temporary file(s) left by interrupted "
                            "document writes in " +
                                dir.path().string() +
                                ": document-1001.json.Ab12Cd, document-77.json.Q9xYzW\n");
    sink.stop();
}

TEST(DocumentSink, SeveralDevicesNeedTheirIdInThePath) {
    TempDir dir;
    Context c;
    auto devices = one_device();
    // The second device starts as a copy of the first and then gets its own id, so the id is all
    // that tells them apart. One path without `{id}` would have both write the same file, and
    // `start()` refuses that.
    devices.push_back(devices[0]);
    devices[1].data_id = 1002;
    bench::DocumentSink sink((dir.path() / "document.json").string());
    std::string error;
    EXPECT_FALSE(sink.start(devices, c.context, error));
    EXPECT_NE(error.find("{id}"), std::string::npos) << error;
}

TEST(EventSink, LogsHostCallsAndTheFaultsOfOtherSinks) {
    TempDir dir;
    Context c;
    std::vector<bench::HostCallListener> listeners;
    // The test takes the session's place: it keeps the listener the sink registers and calls it as
    // if the plug-in had made a host call.
    c.context.listen_host_calls = [&](bench::HostCallListener l) {
        listeners.push_back(std::move(l));
    };
    const fs::path path = dir.path() / "events.jsonl";
    bench::EventSink sink(path.string());
    std::string error;
    ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;
    ASSERT_EQ(listeners.size(), 1u);

    Json::Value args(Json::objectValue);
    args["len"] = 4879;
    // The last value marks a call made during the cache replay. It is logged as "cache_load" among
    // the arguments of SaveDeviceHistory, but not for Reset, although the flag is set there as
    // well.
    listeners[0]({1001, "SaveDeviceHistory", &args, true});
    listeners[0]({1001, "Reset", &args, true});
    c.faults.note_device("history", 1001, "history save", "database is locked");
    c.faults.note("mqtt", "broker gone");  // no device: counted, not logged
    // `stop()` writes out what is still queued, so the file can be read without a settle. The
    // listener stays in the session's hands, so it must remain callable afterwards and do nothing.
    sink.stop();
    listeners[0]({1001, "Reset", &args, false});  // after stop: nothing

    const auto events = lines_of(path);
    // Two calls and one fault with a device. The "mqtt" fault and the call after `stop()` would
    // make it 4 or 5.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["call"], "SaveDeviceHistory");
    EXPECT_EQ(events[0]["data_id"], 1001);
    EXPECT_TRUE(events[0]["args"]["cache_load"].asBool());
    EXPECT_EQ(events[1]["call"], "Reset");
    EXPECT_FALSE(events[1]["args"].isMember("cache_load"));
    EXPECT_EQ(events[2]["failure"], "history save");
    EXPECT_EQ(events[2]["error"], "database is locked");
    EXPECT_EQ(events[2]["data_id"], 1001);
}

// The log's lines are written without jsoncpp's writer where a value is plain; they stay
// byte for byte what that writer gives, escapes, numbers and member order included.
TEST(EventSink, LinesAreWhatJsoncppWrites) {
    Json::Value rule(Json::objectValue);
    rule["description"] = "A面进线A相电压\t\"过高\"";
    rule["active"] = true;
    rule["seq"] = 7u;
    rule["value"] = 231.5f;
    rule["level"] = -2;
    Json::Value batch(Json::objectValue);
    // Nesting is covered too: an array inside an object, with a filled object, an empty object and
    // an empty array as its elements.
    batch["rules"].append(rule);
    batch["rules"].append(Json::Value(Json::objectValue));
    batch["rules"].append(Json::Value(Json::arrayValue));
    Json::Value record(Json::objectValue);
    record["data"] = "00ff10ab";
    record["len"] = 4879u;
    record["urgent"] = false;
    record["code"] = 5156;
    Json::Value odd(Json::objectValue);
    odd["back\\slash"] = "line\nend";
    // The length is passed along with the bytes. A control character in the middle and DEL at the
    // end are the two kinds tested here in a short string.
    odd["ctl"] = std::string("a\x01z\x7f", 4);
    // Past eight bytes, each kind of character that needs escaping at some place.
    odd["long_quote"] = "0123456789abcdef\"0123456789";
    // The literal is split because a hex escape takes in as many hex digits as follow:
    // "\x1fabcdef" would be read as one oversized character.
    odd["long_ctl"] = "0123456789\x1f" "abcdef0123456789";
    odd["long_del"] = "01234567\x7f" "9abcdef0123456789";
    odd["long_slash"] = "0123456789abcdef01234\\56789";
    odd["long_utf8"] = "0123456789abcdefA面进线A相电压";
    odd["long_plain"] = std::string(9758, 'a');
    odd["n"] = Json::Value();
    // JSON has no literal for NaN or infinity, so what is written for these two is the library's
    // own choice, and the log has to make the same one.
    odd["nan"] = std::nan("");
    odd["inf"] = 1.0 / 0.0;
    odd["tiny"] = 1e-300;
    // A double that happens to be whole must not turn into an integer's notation.
    odd["whole"] = 3.0;
    odd["big"] = Json::Value(static_cast<Json::UInt64>(18446744073709551615ull));
    // Written as a subtraction because 9223372036854775808 does not fit in a long long, and the
    // minus sign is applied only after the number is read.
    odd["neg"] = Json::Value(static_cast<Json::Int64>(-9223372036854775807ll - 1));
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    for (const Json::Value* v : {&batch, &record, &odd}) {
        std::string mine;
        bench::append_event_json(mine, *v);
        EXPECT_EQ(mine, Json::writeString(b, *v));
    }
    // A call's record beside its arguments comes out as their member "data", in its place
    // among the names.
    const std::string bytes("\x00\x01\x7f\x80\xff\x5a", 6);
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    Json::Value before(Json::objectValue), after(Json::objectValue), around(Json::objectValue),
        none(Json::objectValue);
    // jsoncpp keeps members sorted by name, so "data" has to be slotted in: last after "code",
    // first before "data_as" and "len", between "code" and "len", and alone in the empty object.
    // "data_as" begins with "data" and still sorts after it.
    before["code"] = 5156;
    after["data_as"] = "x";
    after["len"] = 6;
    around["code"] = 5156;
    around["len"] = 6;
    around["urgent"] = false;
    for (const Json::Value* v : {&before, &after, &around, &none}) {
        std::string mine;
        bench::append_event_json(mine, *v, raw, bytes.size());
        Json::Value whole = *v;
        // Two lowercase digits a byte, leading zeros kept: 00 01 7f 80 ff 5a. The expected line is
        // the library's own output with this member added as ordinary text.
        whole["data"] = "00017f80ff5a";
        EXPECT_EQ(mine, Json::writeString(b, whole));
    }
}

TEST(EventSink, AFailedWriteIsAFaultOfTheEventLog) {
    TempDir dir;
    Context c;
    bench::HostCallListener listener;
    c.context.listen_host_calls = [&](bench::HostCallListener l) { listener = std::move(l); };
    const fs::path path = dir.path() / "events.jsonl";
    bench::EventSink sink(path.string());
    std::string error;
    ASSERT_TRUE(sink.start(one_device(), c.context, error));
    Json::Value args(Json::objectValue);
    args["data"] = std::string(3000, 'a');
    {
        const FileSizeLimit limit(1000);
        // The 3000 characters alone exceed the limit of 1000, so the line cannot fit whole. The
        // settle in the same block makes sure the write happens under the limit.
        listener({1001, "SendSP", &args, false});
        ASSERT_TRUE(settled(sink));
    }
    // A half line would spoil the next entry appended to it, so what was written before the error
    // has to be taken off again; here that leaves the file empty.
    EXPECT_EQ(read_text(path), "") << "part of a line was left";
    const auto lines = c.faults.take_new();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("events: data id 1001: event-log write failed: ", 0), 0u) << lines[0];
}

TEST(ConsoleSink, LinesForEachKindOfReport) {
    bench::RoundReport failed = completed_round(3);
    failed.outcome = runtime::DeviceOutcome::Failed;
    failed.failure = "read of 84 registers from 256: no answer";
    failed.document.reset();
    bench::RoundReport none = failed;
    // Copied from `failed`, its failure text included, yet the expected line does not show it: the
    // outcome chooses the wording, not the presence of a failure text.
    none.outcome = runtime::DeviceOutcome::NoRecord;
    // The same outcome on a replay reads differently: the reason is printed, and "cache" stands
    // alone in place of the full label, since the reason already names the row.
    bench::RoundReport refused = cache_replay();
    refused.outcome = runtime::DeviceOutcome::NoRecord;
    refused.document.reset();
    refused.failure = "history row 4 refused by LoadFromCache";
    const struct {
        const char* name;
        bench::RoundReport report;
        std::string first_line;
    } cases[] = {
        {"round", completed_round(), "round 1  data id 1001  2026-12-21 9:39:13  (1.25 s)"},
        {"cache", cache_replay(),
         "cache (history row 4 of 2026-12-21 09:39:13)  data id 1001  2026-12-21 9:39:13"},
        {"failed", failed,
         "round 3  data id 1001  stopped: read of 84 registers from 256: no answer (document of "
         "the last round kept)"},
        {"no record", none, "round 3  data id 1001  ended without a record"},
        {"refused", refused, "cache  data id 1001  history row 4 refused by LoadFromCache"},
    };
    for (const auto& c : cases) {
        const std::string text = bench::console_lines(c.report);
        // Only the first line is compared here, up to the first newline. Its time is the
        // document's own, "9:39:13", and not the padded `round_time`; a replay shows no duration.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.name;
        EXPECT_EQ(text.back(), '\n') << c.name;
    }
    const std::string round = bench::console_lines(completed_round());
    EXPECT_NE(round.find("柜内温度 23.5 °C"), std::string::npos) << round;
    EXPECT_NE(round.find("alarms (1): 门磁"), std::string::npos) << round;
}

// The unit's document names its alarms twice (the key, and its twin in "AlertArray"): the
// summary reads the twins, and finds what reading every member finds, in the same order.
TEST(ConsoleSink, ActiveAlarmsByTheirMirrorAsByEveryMember) {
    Json::Value doc(Json::objectValue);
    const struct {
        const char* name;
        const char* value;
    } alarms[] = {{"主路防雷告警", "告警"}, {"A面进线报警状态A相过压", "正常"},
                  {"A面进线报警状态A相欠压", "告警"}, {"门磁", "告警"}, {"烟感", "正常"}};
    for (const auto& a : alarms) {
        doc[a.name] = a.value;
        // Wrapped in a std::string so that the text is compared; two plain pointers would be
        // compared by address.
        doc["AlertArray"][a.name] = std::string(a.value) == "告警";
    }
    // Two members that are not alarms, so a pass over every member has something to skip.
    doc["A面进线A相电压"] = 231.5;
    doc["更新时间"] = "2026-12-21 9:39:13";
    // Without "AlertArray" the alarms have to be found by going through the members, which gives
    // the reference for the quicker way.
    Json::Value bare = doc;
    bare.removeMember("AlertArray");
    // In the order of the keys, as jsoncpp sorts them by their bytes, and not as inserted: "A"
    // comes before the Chinese characters.
    const std::vector<std::string> want = {"A面进线报警状态A相欠压", "主路防雷告警", "门磁"};
    EXPECT_EQ(bench::active_alarms(bare), want);
    EXPECT_EQ(bench::active_alarms(doc), want);
    // A twin that says alarm where its key does not is not believed.
    doc["AlertArray"]["烟感"] = true;
    EXPECT_EQ(bench::active_alarms(doc), want);
}

// The summary's numbers are written as printf's %.1f writes them, rounding and all.
TEST(ConsoleSink, SummaryNumbersAsPrintfWritesThem) {
    // Values where a home-made rounding slips: 23.25 is an exact tie and gives 23.2, -0.04 keeps
    // its sign as -0.0, 0.05 goes up to 0.1, and 1e20 is too large for a 64-bit integer.
    for (const double v : {23.45, 23.25, -0.04, 0.05, 1e20, double(23.1f), 99.95, -12.3456}) {
        Json::Value doc(Json::objectValue);
        doc["柜内温度"] = v;
        // The longest case, 1e20, takes 40 bytes with its label and unit, so 64 leave room for it
        // and the closing zero.
        char want[64];
        std::snprintf(want, sizeof want, "柜内温度 %.1f °C", v);
        EXPECT_NE(bench::round_summary(doc).find(want), std::string::npos) << want;
    }
}

TEST(PollStatus, NamesEachSinksFailures) {
    bench::SinkFaults faults;
    std::vector<std::string> said;
    const auto say = [&](const std::string& s) { said.push_back(s); };
    EXPECT_EQ(bench::poll_status(0, 2, faults, say), 0);
    EXPECT_TRUE(said.empty());
    // No fault is noted, yet the status is 1: a run without a single completed round counts as
    // failed by itself.
    EXPECT_EQ(bench::poll_status(0, 0, faults, say), 1);
    EXPECT_EQ(said, std::vector<std::string>{"no round completed"});
    said.clear();
    faults.note_device("history", 1001, "history save", "disk full");
    faults.note_device("history", 1002, "history save", "disk full");
    faults.note("mqtt", "broker gone");
    // Two faults that differ only in the device become one line, with the first device named and
    // the other counted. Taking them empties the list of new ones, so the next call finds nothing.
    EXPECT_EQ(faults.take_new(),
              (std::vector<std::string>{"history: data id 1001: history save failed: disk full "
                                        "(and 1 more)",
                                        "mqtt: broker gone"}));
    EXPECT_TRUE(faults.take_new().empty());
    // The totals outlive `take_new()`: history still has 2 and mqtt 1. The three built-in outputs
    // are listed even at 0, and "mqtt" follows because it has a fault.
    EXPECT_EQ(bench::poll_status(0, 2, faults, say), 1);
    EXPECT_EQ(said, std::vector<std::string>{"outputs failed: history saves 2, document writes 0, "
                                             "event-log writes 0, mqtt 1"});
    // A round that never ended keeps its own status.
    EXPECT_EQ(bench::poll_status(1, 2, faults, say), 1);
}

}  // namespace
