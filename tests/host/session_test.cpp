// The poll session on a scripted line, with the built plug-in: the reports every sink
// gets, the outputs they leave, the cache replay on a restart and the writes queued
// from outside.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

#include "history.h"
#include "runtime/line.h"
#include "session.h"
#include "support/recording.h"
#include "support/unit_image.h"

namespace fs = std::filesystem;

namespace {

// The unit's registers behind the controller's line interface; requests are answered
// whenever the line is waited for.
class UnitLine final : public runtime::Line {
public:
    // The line borrows the unit by reference, so the unit has to outlive it. The fixture's `unit_`
    // does, because each session is a local of `run()` or `run_a_write()`. A second session gets a
    // new, open line onto the same unit, with the registers and the request list as the first one
    // left them.
    explicit UnitLine(runtime::FakeUnit& unit) : unit_(unit) {}
    bool open(std::string&) override { return true; }
    void close() override { closed_ = true; }
    bool submit(SPModbus& dev, const runtime::ModbusRequest& request) override {
        // A closed line refuses the request before the unit sees it. `down` is not looked at here:
        // a test that sets it still gets its reads answered, so a write that stays away was held
        // back by the session and not by this line.
        return !closed_ && unit_.submit(dev, request);
    }
    bool wait_idle(std::chrono::milliseconds) override {
        // Requests are answered here, on the caller's thread, and nowhere else in this class. The
        // time limit plays no part, and the result is true because nothing can be left in flight
        // once `pump()` has returned.
        unit_.pump();
        return true;
    }
    bool idle() const override { return true; }
    std::uint64_t failures() const override { return 0; }
    runtime::LineStatus status() const override {
        runtime::LineStatus s;
        // `down` is the one thing that moves this status. The reason set below comes back word for
        // word in the error of a refused write, "the line is down (port gone)".
        s.up = !down;
        if (down) s.reason = "port gone";
        return s;
    }
    bool down = false;  // as the line tells a host, whatever the unit does

private:
    runtime::FakeUnit& unit_;
    bool closed_ = false;
};

// Keeps every report and, once, queues a write between rounds.
class KeepingSink final : public bench::Sink {
public:
    std::vector<bench::RoundReport> reports;
    std::vector<bench::SinkDevice> devices;
    std::vector<bench::WriteAnswer> answers;
    bool queue_a_write = false;
    int between = 0;
    bool stopped = false;

    std::string name() const override { return "keeping"; }
    bool start(const std::vector<bench::SinkDevice>& d, bench::SinkContext& context,
               std::string&) override {
        devices = d;
        context_ = &context;
        return true;
    }
    void report(const bench::RoundReport& r) override { reports.push_back(r); }
    void between_rounds(bench::QuietTime&) override {
        // The post-increment makes the first call see 0 and later ones 1, 2 and so on, so one
        // write is queued per sink, after round 1. Address 0x0600 is the 1536 that the console
        // line names, and the single value makes it "1 register(s)".
        if (between++ == 0 && queue_a_write) {
            bench::WriteRequest w;
            w.data_id = 1002;
            w.address = 0x0600;
            w.values = {1};
            w.origin = "test";
            // The answer comes later, through the callback, which holds `this`. The sink must
            // therefore live until the session has finished, and it does because the session owns
            // it.
            EXPECT_TRUE(context_->queue_write(
                w, [this](const bench::WriteAnswer& a) { answers.push_back(a); }));
        }
    }
    void stop() override { stopped = true; }

private:
    bench::SinkContext* context_ = nullptr;
};

// Throws from one of its calls, every time it is made.
class ThrowingSink final : public bench::Sink {
public:
    // One value for each call the session makes that a test can turn into a throw. A sink throws
    // from the call it was built with and behaves normally in the others, so the fault seen can be
    // traced to that one call.
    enum class Call { Start, Report, BetweenRounds, Settle, Stop };
    explicit ThrowingSink(Call call) : call_(call) {}

    std::string name() const override { return "throwing"; }
    bool start(const std::vector<bench::SinkDevice>&, bench::SinkContext&, std::string&) override {
        throw_if(Call::Start);
        return true;
    }
    void report(const bench::RoundReport&) override { throw_if(Call::Report); }
    void between_rounds(bench::QuietTime&) override { throw_if(Call::BetweenRounds); }
    bool settle(std::chrono::steady_clock::time_point) override {
        throw_if(Call::Settle);
        return true;
    }
    void stop() override {
        // An int has no `what()`, so a handler for std::exception alone would let it through. This
        // case needs the catch-all handler, whose text is "an exception of unknown type".
        if (call_ == Call::Stop) throw 42;  // not even a std::exception
    }

private:
    void throw_if(Call call) const {
        if (call == call_) throw std::runtime_error("out of cheese");
    }
    Call call_;
};

// Gives each test its own scratch folder, a fake unit filled with a known pattern, and the console
// text. A test builds settings, lets a real session run on a `UnitLine`, then checks what the
// sinks kept, what the files hold and which requests reached the unit. Folder, unit and console
// text last for the whole test, so a second run in it acts as a restart over the outputs of the
// first.
class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        // mkdtemp writes the folder's name over the six X's, so this has to be a writable array
        // and not a pointer to a literal. The path member takes its own copy before the array goes
        // out of scope.
        char pattern[] = "/tmp/tarvex-session-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        testing_unit::fill_with_address_pattern(unit_);
    }
    ~SessionTest() override {
        // The overload with an error code does not report failures by throwing, which matters in a
        // destructor: an exception leaving it would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bench::PollSettings settings(long long rounds) const {
        bench::PollSettings s;
        s.plugin_path = TARVEX_PLUGIN_PATH;
        s.devices = {{1001, Json::Value(Json::objectValue), Json::Value(Json::objectValue)},
                     {1002, Json::Value(Json::objectValue), Json::Value(Json::objectValue)}};
        // The units differ while sharing one port, so the requests for 1001 go to unit 1 and those
        // for 1002 to unit 2. The first test looks for this pairing in the devices given to the
        // sinks.
        s.devices[0].serial["unit"] = 1;
        s.devices[1].serial["unit"] = 2;
        // No such device is opened. Both helpers set `line_factory`, which supplies a `UnitLine`
        // instead, and the name serves to be found again in the banner and in `SinkDevice::line`.
        s.line_overrides.port = "/dev/scripted";
        s.rounds = rounds;
        // No pause between rounds, so a test of two rounds takes no longer than its work.
        s.interval_ms = 0;
        s.out_dir = dir_.string();
        s.plugin_log = (dir_ / "plugin.log").string();
        // The outputs as the poll command reads them.
        bench::PollPlan plan;
        plan.out_dir = s.out_dir;
        plan.rounds = rounds;
        plan.devices = s.devices.size();
        plan.events = (dir_ / "events.jsonl").string();
        s.outputs = bench::poll_outputs();
        std::string error;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. With two devices the document path carries
        // `{id}`, which gives each its own file.
        EXPECT_TRUE(bench::read_outputs({"--document", (dir_ / "document-{id}.json").string(),
                                         "--history", (dir_ / "history.db").string()},
                                        plan, s.outputs, error))
            << error;
        // Copied after `read_outputs`, which is handed the plan; taken earlier, it would miss
        // whatever that call puts there.
        s.shared = plan.shared;
        return s;
    }

    // Runs a session with the listed sinks and `keeping`; its exit status.
    // `first`, when given, comes before `keeping`.
    int run(bench::PollSettings s, KeepingSink* keeping, std::vector<std::string>* failed,
            std::unique_ptr<bench::Sink> first = nullptr) {
        // The session's messages go to `failed` when the caller wants them and are dropped when it
        // is null.
        bench::Session session(std::move(s), [failed](const std::string& line) {
            if (failed) failed->push_back(line);
        });
        session.line_factory = [this](const runtime::LineSettings&) {
            return std::make_unique<UnitLine>(unit_);
        };
        session.print = [this](const std::string& t) { console_ += t; };
        if (first) session.add_sink(std::move(first));
        auto sink = std::make_unique<KeepingSink>();
        // The session takes ownership of the sink, so a plain pointer is kept to read it
        // afterwards. It is valid as long as `session` is, that is, until this function returns.
        KeepingSink* kept = sink.get();
        session.add_sink(std::move(sink));
        std::atomic<bool> stop{false};
        int rc = session.open(&stop);
        // `run()` is reached only when `open()` gave 0; otherwise the status of `open()` is the
        // result. The helper leaves `stop` false, so the session ends by its number of rounds.
        if (rc == 0) rc = session.run(&stop);
        if (keeping) {
            // The results are copied out before the session, and the sink with it, is destroyed.
            // The sink's context pointer is left behind, since it would point to a session that is
            // gone.
            keeping->reports = kept->reports;
            keeping->devices = kept->devices;
            keeping->answers = kept->answers;
            keeping->stopped = kept->stopped;
        }
        return rc;
    }

    // Two rounds with one write queued after the first; the answers the write got.
    std::vector<bench::WriteAnswer> run_a_write(bool line_down) {
        bench::Session session(settings(2), [](const std::string&) {});
        session.line_factory = [this, line_down](const runtime::LineSettings&) {
            auto line = std::make_unique<UnitLine>(unit_);
            line->down = line_down;
            return line;
        };
        session.print = [this](const std::string& t) { console_ += t; };
        auto sink = std::make_unique<KeepingSink>();
        sink->queue_a_write = true;
        KeepingSink* kept = sink.get();
        session.add_sink(std::move(sink));
        std::atomic<bool> stop{false};
        EXPECT_EQ(session.open(&stop), 0);
        EXPECT_EQ(session.run(&stop), 0);
        // The return value is copied while `session` still owns the sink; locals are destroyed
        // after that.
        return kept->answers;
    }

    std::size_t history_rows(unsigned int data_id) const {
        bench::History h;
        std::string error;
        std::size_t n = 0;
        // Opened without the right to write, so counting cannot change what is counted. A history
        // that does not open counts as 0 rows, which fails the tests that expect 1 or 2.
        if (h.open((dir_ / "history.db").string(), false, error))
            for (const auto& r : h.after(0, 1000, error)) n += r.data_id == data_id;
        return n;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

    fs::path dir_;
    runtime::FakeUnit unit_;
    std::string console_;
};

TEST_F(SessionTest, EverySinkGetsOneReportPerDeviceAndRound) {
    KeepingSink kept;
    std::vector<std::string> failed;
    ASSERT_EQ(run(settings(2), &kept, &failed), 0) << (failed.empty() ? "" : failed[0]);
    // The message after `<<` is evaluated only when the check fails, so `failed[0]` is not touched
    // on an empty list. The line above needs its own guard, since a bad status may come without a
    // message.
    EXPECT_TRUE(failed.empty()) << failed[0];
    EXPECT_TRUE(kept.stopped);
    ASSERT_EQ(kept.devices.size(), 2u);
    EXPECT_EQ(kept.devices[1].data_id, 1002u);
    EXPECT_EQ(kept.devices[1].unit, 2);
    EXPECT_EQ(kept.devices[1].line, "/dev/scripted");

    ASSERT_EQ(kept.reports.size(), 4u);
    for (std::size_t i = 0; i < kept.reports.size(); ++i) {
        const bench::RoundReport& r = kept.reports[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.kind, bench::ReportKind::Round);
        // Two devices and two rounds give indices 0 to 3: 0 and 1 are round 1, 2 and 3 are round
        // 2, and within a round the even index is 1001 and the odd one 1002.
        EXPECT_EQ(r.round, i / 2 + 1);
        EXPECT_EQ(r.label, "round " + std::to_string(i / 2 + 1));
        EXPECT_EQ(r.data_id, i % 2 == 0 ? 1001u : 1002u);
        ASSERT_TRUE(r.completed());
        ASSERT_TRUE(r.record);
        EXPECT_EQ(r.record->size(), 4879u);
        EXPECT_EQ(r.round_time.size(), 19u) << r.round_time;
        // The text and the document parsed from it are one and the same round's.
        Json::Value again;
        ASSERT_TRUE(Json::Reader().parse(*r.text, again));
        EXPECT_EQ(again, *r.document);
    }
    // The outputs listed: documents as code 801 gave them, a row per round, host calls.
    EXPECT_EQ(read("document-1002.json"), *kept.reports[3].text);
    // One row for each of the two rounds, as the folder was empty at the start and there was no
    // cache to replay.
    EXPECT_EQ(history_rows(1001), 2u);
    EXPECT_EQ(history_rows(1002), 2u);
    EXPECT_NE(read("events.jsonl").find("\"call\":\"SaveDeviceHistory\""), std::string::npos);
    // The console: the banner, then a summary per device and round.
    EXPECT_EQ(console_.rfind("tarvex-host: 2 device(s) on /dev/scripted, 9600 baud 8N1", 0), 0u)
        << console_;
    EXPECT_NE(console_.find("round 2  data id 1002  "), std::string::npos) << console_;
}

TEST_F(SessionTest, TheCacheReplayIsAReportAndAddsNoRow) {
    // The first run leaves one row per device. The second finds them in the same folder, so its
    // four reports are two replays followed by the two of its single round.
    ASSERT_EQ(run(settings(1), nullptr, nullptr), 0);
    ASSERT_EQ(history_rows(1001), 1u);
    KeepingSink kept;
    ASSERT_EQ(run(settings(1), &kept, nullptr), 0);
    ASSERT_EQ(kept.reports.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        const bench::RoundReport& r = kept.reports[i];
        EXPECT_EQ(r.kind, bench::ReportKind::Cache);
        // A replay belongs to no round and carries 0, while real rounds count from 1. The rows are
        // 1 and 2 because the first run saved 1001 before 1002.
        EXPECT_EQ(r.round, 0u);
        EXPECT_EQ(r.label.rfind("cache (history row " + std::to_string(i + 1) + " of ", 0), 0u)
            << r.label;
        EXPECT_TRUE(r.completed());
    }
    EXPECT_EQ(kept.reports[2].kind, bench::ReportKind::Round);
    // One row a round, none for the replay; the device's entry for it is logged as such.
    EXPECT_EQ(history_rows(1001), 2u);
    EXPECT_EQ(history_rows(1002), 2u);
    std::istringstream log(read("events.jsonl"));
    std::size_t cache_loads = 0;
    for (std::string line; std::getline(log, line);)
        cache_loads += line.find("\"cache_load\":true") != std::string::npos;
    EXPECT_EQ(cache_loads, 2u);
}

TEST_F(SessionTest, AWriteQueuedFromOutsideRunsBetweenRounds) {
    const std::vector<bench::WriteAnswer> answers = run_a_write(false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].sent) << answers[0].error;
    EXPECT_EQ(answers[0].code, 206);
    EXPECT_EQ(answers[0].outcome, 1);
    // The write reached the unit after the first round and before the second.
    std::size_t writes = 0;
    for (const auto& r : unit_.requests)
        writes += r.function == runtime::ModbusFunction::WriteSingle && r.address == 0x0600;
    // Exactly one: a write sent again in the second round, or repeated after its confirmation,
    // would show up here.
    EXPECT_EQ(writes, 1u);
    EXPECT_NE(console_.find("test: write of 1 register(s) from 1536 (code 206) for data id 1002: "
                            "outcome 1, confirmed\n"),
              std::string::npos)
        << console_;
    // The order is read from positions in the console text: the write's line must stand after the
    // last summary of round 1 and before the first of round 2.
    EXPECT_LT(console_.find("round 1  data id 1002"), console_.find("test: write"));
    EXPECT_LT(console_.find("test: write"), console_.find("round 2  data id 1001"));
}

TEST_F(SessionTest, AWriteWhileTheLineIsDownIsNotSent) {
    const std::vector<bench::WriteAnswer> answers = run_a_write(true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].sent);
    EXPECT_EQ(answers[0].error, "the line is down (port gone)");
    // The request list also holds the reads of both rounds, so the check is on the function of
    // each request and not on an empty list.
    for (const auto& r : unit_.requests)
        EXPECT_NE(r.function, runtime::ModbusFunction::WriteSingle) << "nothing went out";
    EXPECT_NE(console_.find("test: write of 1 register(s) from 1536 for data id 1002: not sent: "
                            "the line is down (port gone)\n"),
              std::string::npos)
        << console_;
}

TEST_F(SessionTest, ADamagedHistoryStopsItBeforeAnythingIsWritten) {
    // 8192 bytes of 'x' lack the header that SQLite looks for, hence its "file is not a database".
    // The temporary stream is flushed and closed at the end of this statement, before the session
    // opens the file.
    std::ofstream(dir_ / "history.db") << std::string(8192, 'x');
    std::vector<std::string> failed;
    EXPECT_EQ(run(settings(1), nullptr, &failed), 1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("file is not a database"), std::string::npos) << failed[0];
    // Neither file exists, so the history has to be opened before the event log is created and
    // before the plug-in starts its log. Moving either ahead of it breaks this.
    EXPECT_FALSE(fs::exists(dir_ / "events.jsonl"));
    EXPECT_FALSE(fs::exists(dir_ / "plugin.log"));
}

}  // namespace

TEST_F(SessionTest, ASinkThatThrowsIsAFaultOfItsOwnAndPollingGoesOn) {
    using Call = ThrowingSink::Call;
    struct Case {
        Call call;
        const char* fault;  // the console's line for it
    };
    const Case cases[] = {
        {Call::Start, "throwing: start() threw: out of cheese"},
        {Call::Report, "throwing: report() threw: out of cheese (and 1 more)"},  // two a round
        {Call::BetweenRounds, "throwing: between_rounds() threw: out of cheese"},
        {Call::Settle, "throwing: settle() threw: out of cheese"},
        {Call::Stop, "throwing: stop() threw: an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::error_code ec;
        // Each case needs an empty folder. With the history of the case before, two cache replays
        // would come first, making 6 reports instead of 4 and 4 rows a device instead of 2.
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_);
        KeepingSink kept;
        std::vector<std::string> failed;
        // The status is 1 although both rounds completed: a sink's fault fails the run without
        // cutting it short. The throwing sink is added ahead of `keeping`, so `keeping` shows what
        // happens to the sinks behind it.
        EXPECT_EQ(run(settings(2), &kept, &failed, std::make_unique<ThrowingSink>(c.call)), 1);
        // The sinks after it, listed or added, had every round.
        EXPECT_EQ(kept.reports.size(), 4u);
        EXPECT_TRUE(kept.stopped);
        EXPECT_EQ(history_rows(1001), 2u);
        EXPECT_EQ(history_rows(1002), 2u);
        EXPECT_NE(std::find(failed.begin(), failed.end(), c.fault), failed.end())
            << ::testing::PrintToString(failed);
        ASSERT_FALSE(failed.empty());
        // The closing line comes last, after the single faults, and names the failing sink among
        // the totals.
        EXPECT_EQ(failed.back().find("outputs failed: "), 0u) << failed.back();
        EXPECT_NE(failed.back().find(", throwing "), std::string::npos) << failed.back();
    }
}
