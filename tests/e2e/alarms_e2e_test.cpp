// The alarm journal with the simulator: tarvex-host polls it over Modbus TCP into a
// history, and `tarvex-host alarms` reads the journal back. Alarms are raised, stand
// across a restart without being raised again, are cleared by a unit that comes back
// without them, and stay as they were while rounds fail; every event is a change that
// the rounds themselves reported (the event log's batches, read independently).

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = e2e::fs;
using namespace std::chrono_literals;

// The points the rule file gives alarm ids, so that every round's batch reports them:
// what the unit of each scenario below can raise, and a few it never does.
const char* const kPoints[] = {
    "主路开关状态",
    "主路开关告警",
    "主路防雷告警",
    "A面进线报警状态电流不平衡",
    "A面进线报警状态A相过压",
    "B面进线报警状态A相过压",
    "B面进线报警状态接线错误",
    "A面出线第1路OF开关状态",
    "A面出线第7路OF开关状态",
    "B面出线第24路SD开关状态",
};

// The unit of the end-to-end scenario once its faults have gone: the wiring error stays.
constexpr const char* kRecovered = R"(seed: 7
address: 1
incoming:
  A: {voltage_a: 231.5, current_a: 41.5}
  B: {voltage_a: 229.5, alarms: [wiring_error]}
main: {switch_closed: true, switch_alarm: false, surge_alarm: false}
circuits:
  all: {of: 1, sd: 0}
)";

// The same unit with an over-voltage that comes and goes and a breaker that trips now
// and then; some rounds fail on an exception answer.
constexpr const char* kFlappingDrift = R"(drift:
  - {signal: in_b.alarm.a_phase_overvoltage, toggle_every: 2}
  - {signal: out_a.7.of, toggle_every: 3, alt: 0}
faults:
  - {kind: exception, code: 4, start: "0x01B0", p: 0.3}
)";

struct JournalEvent {
    std::string event, name, time, note;
    double duration = 0;
};

class AlarmJournal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty()) << "no scratch directory";
        fs::create_directories(work() / "ini");
        std::ofstream(scratch / "settings.json") << "{\"appSetting\": {\"b_mode\": 1}}";
        std::ofstream rules(work() / "ini" / "1001.yaml");
        rules << "ALARM:\n";
        int id = 1;
        for (const char* p : kPoints) rules << "  " << p << ": \"" << 9000 + id++ << "\"\n";
        std::ofstream(scratch / "recovered.yaml") << kRecovered;
        std::ofstream(scratch / "flapping.yaml") << kRecovered << kFlappingDrift;
    }

    fs::path work() const { return scratch / "work"; }
    std::string history() const { return (scratch / "history.db").string(); }

    // One run of poll against a simulator of `scenario`, until `rounds`.
    void poll(const std::string& scenario, int rounds, const std::string& events,
              const std::vector<std::string>& sim_options = {}) {
        e2e::Simulator sim;
        std::string why;
        std::vector<std::string> options{"--scenario", scenario, "--tcp", "127.0.0.1:0"};
        options.insert(options.end(), sim_options.begin(), sim_options.end());
        ASSERT_TRUE(sim.start(scratch.path(), options, why)) << why;
        const e2e::RunResult r = e2e::run(
            {e2e::host_program(), "poll", "--plugin", e2e::plugin_path(), "-C", work().string(),
             "--settings", (scratch / "settings.json").string(), "--tcp", sim.port(),
             "--timeout-ms", "300", "--rounds", std::to_string(rounds), "--history", history(),
             "--events", (scratch / events).string(), "--out", (scratch / "out").string()},
            scratch.path(), 120s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        console += r.out;
    }

    std::vector<JournalEvent> journal() {
        const e2e::RunResult r =
            e2e::run({e2e::host_program(), "alarms", "--history", history(), "--json"},
                     scratch.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<JournalEvent> out;
        for (const auto& e : e2e::parse_json(r.out)) {
            EXPECT_EQ(e["data_id"].asUInt(), 1001u);
            out.push_back({e["event"].asString(), e["name"].asString(), e["time"].asString(),
                           e["note"].asString(), e["duration"].asDouble()});
        }
        return out;
    }

    // What the rounds of one run reported, batch by batch: the points active in each.
    std::vector<std::set<std::string>> batches(const std::string& events) const {
        std::vector<std::set<std::string>> out;
        for (const auto& e : e2e::read_events(scratch / events)) {
            if (e["call"].asString() != "DoBatchCheckThreshold") continue;
            std::set<std::string> active;
            for (const auto& rule : e["args"]["rules"])
                if (rule["active"].asBool()) active.insert(rule["value_text"].asString());
            out.push_back(active);
        }
        return out;
    }

    e2e::Scratch scratch;
    std::string console;
};

std::vector<std::string> words(const std::vector<JournalEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event + " " + e.name);
    return out;
}

// The changes from one batch to the next, clears before raises, in name order, as the
// journal makes them.
std::vector<std::string> changes(const std::set<std::string>& before,
                                 const std::set<std::string>& after) {
    std::vector<std::string> out;
    for (const auto& n : before)
        if (after.count(n) == 0) out.push_back("cleared " + n);
    for (const auto& n : after)
        if (before.count(n) == 0) out.push_back("raised " + n);
    return out;
}

TEST_F(AlarmJournal, RaisedStandingAcrossARestartClearedByAUnitThatCameBackAndTheRoundsAgree) {
    const std::string faulty = e2e::source_dir() + "/tests/e2e/scenario.yaml";
    ASSERT_NO_FATAL_FAILURE(poll(faulty, 3, "events-1.jsonl"));
    const std::vector<std::string> raised = {
        "raised A面出线第7路OF开关状态",       "raised A面进线报警状态电流不平衡",
        "raised B面出线第24路SD开关状态",      "raised B面进线报警状态A相过压",
        "raised B面进线报警状态接线错误",       "raised 主路防雷告警"};
    auto got = words(journal());
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, raised) << "the scenario's alarms, each once";

    // A restart on the same unit: the record handed back and the rounds show the same
    // alarms, which stand on without a second raise.
    ASSERT_NO_FATAL_FAILURE(poll(faulty, 2, "events-2.jsonl"));
    EXPECT_EQ(words(journal()), got);

    // The unit without most of them, but nothing reaches the host: every round fails,
    // the alarms are unknown and nothing is cleared.
    console.clear();
    ASSERT_NO_FATAL_FAILURE(poll((scratch / "recovered.yaml").string(), 2, "events-down.jsonl",
                                 {"--fault", "no_answer:p=1"}));
    EXPECT_EQ(batches("events-down.jsonl").size(), 1u) << "only the record handed back";
    EXPECT_EQ(words(journal()), got) << console;

    // The unit comes back without most of them: cleared at the first round, said to have
    // cleared while nothing polled, with how long they stood at most.
    ASSERT_NO_FATAL_FAILURE(poll((scratch / "recovered.yaml").string(), 2, "events-3.jsonl"));
    const auto events = journal();
    ASSERT_EQ(events.size(), raised.size() + 5) << testing::PrintToString(words(events));
    std::set<std::string> cleared;
    for (std::size_t i = raised.size(); i < events.size(); ++i) {
        const JournalEvent& e = events[i];
        EXPECT_EQ(e.event, "cleared");
        cleared.insert(e.name);
        EXPECT_NE(e.note.find("cleared while not polled"), std::string::npos) << e.note;
        EXPECT_GT(e.duration, 0);
        EXPECT_EQ(e.time, events[raised.size()].time) << "all at the same first round";
        EXPECT_GT(e.time, events[0].time);
    }
    EXPECT_EQ(cleared.count("B面进线报警状态接线错误"), 0u) << "it still stands";
    const e2e::RunResult active = e2e::run(
        {e2e::host_program(), "alarms", "--history", history(), "--active"}, scratch.path());
    EXPECT_NE(active.out.find("standing  B面进线报警状态接线错误"), std::string::npos) << active.out;
    EXPECT_EQ(std::count(active.out.begin(), active.out.end(), '\n'), 1) << active.out;
}

TEST_F(AlarmJournal, EveryEventIsAChangeTheRoundsReportedAndFailedRoundsClearNothing) {
    ASSERT_NO_FATAL_FAILURE(poll((scratch / "flapping.yaml").string(), 14, "events.jsonl"));
    const auto reported = batches("events.jsonl");
    ASSERT_GE(reported.size(), 4u);
    ASSERT_LT(reported.size(), 14u) << "some rounds were to fail: " << console;
    std::vector<std::string> expected;
    std::set<std::string> before;
    for (const auto& b : reported) {
        for (auto& c : changes(before, b)) expected.push_back(std::move(c));
        before = b;
    }
    const auto events = journal();
    EXPECT_EQ(words(events), expected);
    std::size_t clears = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(events[i].time, events[i - 1].time);
        }
        if (events[i].event == "cleared") ++clears;
    }
    EXPECT_GE(clears, 2u) << "the flapping alarms cleared";
}

}  // namespace
