// The sinks that write to a disk against a disk that hangs: a report, a host call's line,
// never waits for it; what their queue has no room for is dropped and counted as the
// sink's fault; stop() writes what was queued, within a bounded wait.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "history.h"
#include "outputs.h"
#include "session.h"
#include "sinks/document_sink.h"
#include "sinks/event_sink.h"
#include "sinks/history_sink.h"
#include "sinks/sink_worker.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A write that hangs until the test lets it go. It gives up after 10 s, so that a sink
// that waits for it on the caller's thread fails the test instead of hanging it.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool entered(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Stops `sink` while its write still hangs; the write goes on a moment later.
template <typename Release>
void stop_while_hung(bench::Sink& sink, Release release) {
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        release();
    });
    sink.stop();
    later.join();
}

// How long the slowest of the calls took.
class Slowest {
public:
    template <typename F>
    void time(F&& f) {
        const auto start = Clock::now();
        f();
        slowest_ = std::max(slowest_, Clock::now() - start);
    }
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count();
    }

private:
    Clock::duration slowest_{};
};

// Far below the 10 s a call waiting for a hung write would take, far above a queue's cost.
constexpr long long kQuickMs = 200;

using TempDir = tarvex_test::Scratch;
using tarvex_test::read_text;


struct Context {
    bench::SinkFaults faults;
    bench::SinkContext context;
    Context() { context.faults = &faults; }
    std::uint64_t count(const std::string& sink) const {
        const auto counts = faults.counts();
        const auto it = counts.find(sink);
        return it == counts.end() ? 0 : it->second;
    }
};

std::vector<bench::SinkDevice> one_device() {
    bench::SinkDevice d;
    d.data_id = 1001;
    return {d};
}

bench::RoundReport round_of(int n) {
    bench::RoundReport r;
    r.round = static_cast<std::uint64_t>(n);
    r.label = "round " + std::to_string(n);
    r.data_id = 1001;
    r.outcome = runtime::DeviceOutcome::Completed;
    r.record = std::make_shared<const std::string>(std::string(4879, static_cast<char>(n)));
    const std::string text = "{\"round\":" + std::to_string(n) + "}\n";
    r.text = std::make_shared<const std::string>(text);
    r.document = std::make_shared<const Json::Value>(Json::Value(n));
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-21 09:%02d:00", n);
    r.round_time = time;
    return r;
}

TEST(SinkWorker, RunsJobsInOrderAndStopWritesWhatWasQueued) {
    Gate gate;
    std::vector<int> ran;
    bench::SinkWorker worker(8);
    worker.start();
    ASSERT_TRUE(worker.post([&] {
        gate.pass();
        ran.push_back(0);
    }));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(worker.post([&ran, i] { ran.push_back(i); }));
    ASSERT_TRUE(gate.entered(1));
    EXPECT_FALSE(worker.settle(Clock::now() + 20ms)) << "a job still hangs";
    gate.open();
    worker.stop();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(worker.dropped(), 0u);
    // After stop the output is closed: refused, and no drop to tell.
    bool told = false;
    EXPECT_FALSE(worker.post([] {}, [&](const std::string&) { told = true; }));
    EXPECT_FALSE(told);
}

TEST(SinkWorker, AFullQueueDropsAndTellsEachDrop) {
    Gate gate;
    int ran = 0;
    std::vector<std::string> drops;
    bench::SinkWorker worker(2);
    worker.start();
    const auto dropped = [&](const std::string& why) { drops.push_back(why); };
    ASSERT_TRUE(worker.post([&] {
        gate.pass();
        ++ran;
    }));
    ASSERT_TRUE(gate.entered(1));  // in progress: the queue is empty again
    Slowest posts;
    int accepted = 0;
    for (int i = 0; i < 5; ++i)
        posts.time([&] { accepted += worker.post([&] { ++ran; }, dropped); });
    EXPECT_LT(posts.ms(), kQuickMs);
    EXPECT_EQ(accepted, 2);
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_EQ(drops[0], "dropped: 2 earlier ones are still waiting (the disk is slow or hangs)");
    EXPECT_EQ(worker.dropped(), 3u);
    gate.open();
    worker.stop();
    EXPECT_EQ(ran, 3);
}

TEST(SinkWorker, SettleAndStopAreBoundedWhileAJobHangs) {
    Gate gate;
    std::vector<std::string> drops, said;
    bench::SinkWorker worker(8, 100ms);
    worker.start();
    ASSERT_TRUE(worker.post([&] { gate.pass(); }));
    ASSERT_TRUE(gate.entered(1));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(worker.post([] {}, [&](const std::string& why) { drops.push_back(why); }));

    Slowest settle;
    settle.time([&] { EXPECT_FALSE(worker.settle(Clock::now() + 50ms)); });
    EXPECT_LT(settle.ms(), kQuickMs);
    // Behind: not waited for again until it has caught up.
    settle.time([&] { EXPECT_FALSE(worker.settle(Clock::now() + 5s)); });
    EXPECT_LT(settle.ms(), kQuickMs);

    // The queued jobs get the stop wait, then count as dropped; the hung one is waited for
    // once told (and here let go then).
    const auto start = Clock::now();
    worker.stop([&](const std::string& text) {
        said.push_back(text);
        gate.open();
    });
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(drops,
              std::vector<std::string>(
                  2, "dropped at stop: 2 still waiting after 0.1 s (the disk is slow or hangs)"));
    EXPECT_EQ(said,
              std::vector<std::string>{
                  "still writing 0.1 s after stopping began; waiting for the write in progress"});
    EXPECT_EQ(worker.dropped(), 2u);
}

TEST(SlowDisk, DocumentReportsDoNotWaitForAHungWrite) {
    TempDir dir;
    Context c;
    Gate gate;
    int written = 0;
    bench::DocumentSink sink(
        (dir.path() / "document-{id}.json").string(), 2,
        [&](const std::string& path, const std::string& text, std::string& error) {
            if (written++ == 0) gate.pass();
            return bench::replace_file(path, text, error);
        });
    std::string error;
    ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;
    Slowest reports;
    reports.time([&] { sink.report(round_of(1)); });
    ASSERT_TRUE(gate.entered(1));
    for (int n = 2; n <= 6; ++n) reports.time([&] { sink.report(round_of(n)); });
    EXPECT_LT(reports.ms(), kQuickMs) << "a report waited for the disk";
    // Round 2 waits for the file; 3 to 6 each replace the one waiting: a snapshot
    // superseded, not a document lost, and no fault.
    EXPECT_EQ(sink.superseded(), 4u);
    EXPECT_EQ(c.count("document"), 0u);
    EXPECT_TRUE(c.faults.take_new().empty());

    stop_while_hung(sink, [&] { gate.open(); });
    EXPECT_EQ(written, 2) << "the newest one waiting is written at stop";
    EXPECT_EQ(read_text(dir.path() / "document-1001.json"), "{\"round\":6}\n");
}

TEST(SlowDisk, ManyDevicesAtOnceDropNoDocument) {
    // 256 devices report in one burst behind a write that hangs, through a queue of 2:
    // each waits with its newest document, and all are written once the disk is back.
    TempDir dir;
    Context c;
    Gate gate;
    std::atomic<int> written{0};
    bench::DocumentSink sink(
        (dir.path() / "document-{id}.json").string(), 2,
        [&](const std::string& path, const std::string& text, std::string& error) {
            if (written++ == 0) gate.pass();
            return bench::replace_file(path, text, error);
        });
    std::vector<bench::SinkDevice> devices;
    for (unsigned int i = 0; i < 256; ++i) {
        bench::SinkDevice d;
        d.data_id = 3001 + i;
        devices.push_back(d);
    }
    std::string error;
    ASSERT_TRUE(sink.start(devices, c.context, error)) << error;
    for (int round = 1; round <= 3; ++round) {
        for (const auto& d : devices) {
            bench::RoundReport r = round_of(round);
            r.data_id = d.data_id;
            sink.report(r);
        }
        if (round == 1) {
            ASSERT_TRUE(gate.entered(1));
        }
    }
    EXPECT_EQ(c.count("document"), 0u);
    gate.open();
    ASSERT_TRUE(sink.settle(Clock::now() + 30s));
    sink.stop();
    EXPECT_EQ(c.count("document"), 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(written) + sink.superseded(), 3u * 256u)
        << "every document written or replaced by a newer one of its device";
    for (const auto& d : devices)
        EXPECT_EQ(read_text(dir.path() / ("document-" + std::to_string(d.data_id) + ".json")),
                  "{\"round\":3}\n")
            << d.data_id;
}

// A second connection holding the history's write lock, as another program would.
class Locker {
public:
    explicit Locker(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Locker() {
        release();
        sqlite3_close(db_);
    }
    bool locked() const { return locked_; }
    void release() {
        if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        locked_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

TEST(SlowDisk, HistoryReportsDoNotWaitForALockedDatabase) {
    TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    bench::History store;
    std::string error;
    ASSERT_TRUE(store.open(path, true, error)) << error;
    Context c;
    constexpr int kRounds = 10;
    {
        bench::HistorySink sink(store, {}, 4);
        ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;
        Locker other(path);
        ASSERT_TRUE(other.locked());
        // Each save would wait up to the history's 2 s busy timeout for the lock.
        Slowest reports;
        for (int n = 1; n <= kRounds; ++n) reports.time([&] { sink.report(round_of(n)); });
        EXPECT_LT(reports.ms(), kQuickMs) << "a report waited for the lock";
        const std::uint64_t dropped = c.count("history");
        // Four queued, one perhaps in progress already, and the last round still in the
        // pass being gathered (a pass is queued when its device reports again).
        EXPECT_GE(dropped, static_cast<std::uint64_t>(kRounds - 6));
        EXPECT_LE(dropped, static_cast<std::uint64_t>(kRounds - 5));
        const auto lines = c.faults.take_new();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("history: data id 1001: history save failed: dropped: 4 earlier "
                                 "ones are still waiting",
                                 0),
                  0u)
            << lines[0];
        stop_while_hung(sink, [&] { other.release(); });
    }
    // Every report is a row or a fault, and the rows are in the order of their rounds.
    const auto rows = store.after(0, 100, error);
    EXPECT_EQ(rows.size() + c.count("history"), static_cast<std::size_t>(kRounds));
    EXPECT_GE(rows.size(), 4u) << "what was queued is saved at stop";
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].time, rows[i].time);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().time, "2026-12-21 09:01:00");
}

TEST(SlowDisk, EventLinesDoNotHoldUpTheLineOnAHungWrite) {
    TempDir dir;
    Context c;
    Gate gate;
    bench::HostCallListener listener;
    c.context.listen_host_calls = [&](bench::HostCallListener l) { listener = std::move(l); };
    const fs::path path = dir.path() / "events.jsonl";
    int appended = 0;
    bench::EventSink sink(path.string(), 0, 0, 4,
                          [&](bench::EventLog& log, const std::string& line, std::string& error) {
                              if (appended++ == 0) gate.pass();
                              return log.append(line, error);
                          });
    std::string error;
    ASSERT_TRUE(sink.start(one_device(), c.context, error)) << error;
    ASSERT_TRUE(listener);
    constexpr int kCalls = 10;
    Slowest calls;
    std::vector<Json::Value> args(kCalls, Json::Value(Json::objectValue));
    for (int i = 0; i < kCalls; ++i) {
        args[static_cast<std::size_t>(i)]["n"] = i;
        calls.time([&] {
            listener({1001, "CheckThreshold", &args[static_cast<std::size_t>(i)], false});
        });
        if (i == 0) {
            ASSERT_TRUE(gate.entered(1));
        }
    }
    EXPECT_LT(calls.ms(), kQuickMs) << "a host call waited for the disk";
    EXPECT_EQ(c.count("events"), static_cast<std::uint64_t>(kCalls - 5));
    // Another sink's fault is still a line to write: dropped too, and counted.
    c.faults.note_device("history", 1001, "history save", "disk full");
    EXPECT_EQ(c.count("events"), static_cast<std::uint64_t>(kCalls - 4));

    stop_while_hung(sink, [&] { gate.open(); });
    std::istringstream in(read_text(path));
    std::vector<int> logged;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("\"n\":");
        ASSERT_NE(at, std::string::npos) << line;
        logged.push_back(std::stoi(line.substr(at + 4)));
    }
    EXPECT_EQ(logged, (std::vector<int>{0, 1, 2, 3, 4})) << "the queued lines, in order";
}

}  // namespace
