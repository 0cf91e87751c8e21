// The field cases of a line that must never publish another block's data: a slow unit
// with late repeats, repeats at random, a busy unit, a unit that never answers, each on
// a pseudo-terminal and through RTU over TCP, tarvex-sim against tarvex-host.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::expect_record_holds;
using e2e::RunResult;

enum class Carrier { Pty, RtuTcp };

struct GuardCase {
    const char* name;
    std::vector<std::string> sim;  // the unit's turnaround and faults
    int rounds;
    int least_saved;       // rounds that must be published
    const char* log_part;  // in the plug-in log (the runtime's lines), or ""
    bool retried;          // the summary shows retries
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class LineGuard : public ::testing::TestWithParam<std::tuple<Carrier, GuardCase>> {
protected:
    void SetUp() override {
        if (carrier() == Carrier::Pty && !e2e::pseudo_terminals_available())
            GTEST_SKIP() << "no pseudo-terminals here";
        ASSERT_FALSE(scratch.path().empty());
    }
    Carrier carrier() const { return std::get<0>(GetParam()); }

    std::vector<std::string> scenario() const {
        return {"--scenario", e2e::source_dir() + "/tests/e2e/distinct.yaml"};
    }

    void start_sim(const std::vector<std::string>& extra) {
        std::vector<std::string> options = scenario();
        if (carrier() == Carrier::RtuTcp)
            options.insert(options.end(), {"--rtu-tcp", "127.0.0.1:0"});
        options.insert(options.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(sim.start(scratch.path(), options, why)) << why;
    }

    RunResult poll(int rounds, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{e2e::host_program(),
                                      "poll",
                                      "--plugin",
                                      e2e::plugin_path(),
                                      "--settings",
                                      e2e::source_dir() + "/examples/settings/bench.json",
                                      "-C",
                                      e2e::source_dir() + "/examples",
                                      carrier() == Carrier::RtuTcp ? "--rtu-tcp" : "--port",
                                      port_.empty() ? sim.port() : port_,
                                      "--timeout-ms",
                                      std::to_string(300 * TARVEX_E2E_TIME_SCALE),
                                      "--recovery-ms",
                                      "100",
                                      "--rounds",
                                      std::to_string(rounds),
                                      "--interval-ms",
                                      "100",
                                      "--out",
                                      (scratch.path() / "out").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return e2e::run(argv, scratch.path(), std::chrono::seconds(150));
    }

    std::vector<std::string> published() const {
        return e2e::records_of(e2e::read_events(scratch.path() / "out" / "events.jsonl"), "SendSP",
                               1001);
    }

    e2e::Scratch scratch;
    e2e::Simulator sim;
    std::string port_;  // the host's port when not the simulator's own
};

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_P(LineGuard, PublishesOnlyRoundsOfTheUnitsOwnRegisters) {
    const GuardCase& c = std::get<1>(GetParam());
    start_sim(c.sim);
    const RunResult r = poll(c.rounds);
    const std::string log = e2e::read_text(scratch.path() / "out" / "plugin.log");
    EXPECT_FALSE(r.timed_out) << r.out;
    const auto sent = published();
    EXPECT_GE(static_cast<int>(sent.size()), c.least_saved) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "  data id 1001  2"), static_cast<int>(sent.size())) << r.out;
    const auto units = e2e::dump_units(scenario(), scratch.path());
    ASSERT_EQ(units.count(1), 1u);
    for (const auto& record : sent) expect_record_holds(record, units.at(1));
    if (*c.log_part != '\0') {
        EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    }
    if (c.retried) {
        EXPECT_NE(r.out.find("  retries "), std::string::npos) << r.out;
    }
    // Nothing of the Modbus library's own reaches the console.
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

const GuardCase kGuardCases[] = {
    // The repeat of the 0x5000 block's reply arrives while the unit still works on the
    // request for 0x5100, a block of the same length: passed over as a copy, it costs
    // nothing, and the unit's own answer behind it is taken.
    {"SlowUnitLateRepeat",
     {"--turnaround", "30", "--fault", "dup:start=0x5000,ms=15"},
     3,
     3,
     "",
     false},
    {"SlowUnitRandomRepeats",
     {"--turnaround", "30-40", "--fault", "dup:p=0.05,ms=15", "--seed", "7"},
     3,
     2,
     "",
     false},
    // A repeat after the next request went out, for 30 % of replies: most are passed
    // over as copies with the unit's answer behind them, and need no retry.
    {"FrequentShortRepeats",
     {"--fault", "dup:p=0.3,ms=8", "--seed", "3"},
     5,
     4,
     "",
     false},
    // Repeats long after the reply, up to half a second, against a slow unit.
    {"SlowUnitVeryLateRepeats",
     {"--turnaround", "60-100", "--fault", "dup:p=0.1,ms=250", "--seed", "5"},
     2,
     1,
     "",
     false},
    {"BusyUnit",
     {"--fault", "exception:code=6,start=0x4300/0x4700,p=0.5", "--seed", "11"},
     3,
     3,
     "Slave device or server is busy; asking again",
     true},
    // The unit misses one request in twenty while copies of its replies come 15 to
    // 400 ms late: a copy in the band of a missed request has the right shape.
    {"JitteredUnitMissesRequestsAmongLateCopies",
     {"--turnaround", "20-120", "--fault", "no_answer:p=0.05", "--fault", "dup:p=0.1,ms=15",
      "--fault", "dup:p=0.1,ms=120", "--fault", "dup:p=0.1,ms=400", "--seed", "13"},
     3,
     1,
     "",
     false},
};

const auto guard_name = [](const auto& row) {
    return std::string(std::get<1>(row.param).name) +
           (std::get<0>(row.param) == Carrier::RtuTcp ? "OverRtuTcp" : "");
};

INSTANTIATE_TEST_SUITE_P(Field, LineGuard,
                         ::testing::Combine(::testing::Values(Carrier::Pty, Carrier::RtuTcp),
                                            ::testing::ValuesIn(kGuardCases)),
                         guard_name);

class LineDiagnosis : public LineGuard {};

TEST_P(LineDiagnosis, AUnitThatNeverAnswersIsNamedOnceWithWhatToCheck) {
    // The unit listens at address 1; the host asks unit 7.
    start_sim({});
    const RunResult r = poll(2, {"--unit", "7"});
    EXPECT_EQ(count_of(r.out + r.err, "unit 7: no reply at all since the line was opened"), 1)
        << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("check the baud rate, parity, wiring and the unit address"),
              std::string::npos);
    EXPECT_TRUE(published().empty());
}

TEST_P(LineDiagnosis, ADeterministicExceptionIsNotAskedAgain) {
    constexpr int kRefused = 0x4300;
    start_sim({"--fault", "exception:code=2,start=0x4300,limit=1"});
    const RunResult r = poll(2);
    const std::string log = e2e::read_text(scratch.path() / "out" / "plugin.log");
    EXPECT_NE(r.out.find("round 1  data id 1001  stopped: "), std::string::npos) << r.out;
    // Only the refused block counts: on a loaded machine another block may time out and
    // rightly be asked again.
    const std::string refused = "read " + std::to_string(kRefused) + "+";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(refused) != std::string::npos) {
            EXPECT_EQ(line.find("asking again"), std::string::npos) << line;
        }
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    EXPECT_EQ(published().size(), 1u);
    // A unit that has answered is not said to be silent.
    EXPECT_EQ((r.out + r.err).find("no reply at all"), std::string::npos) << r.out;
}

TEST_P(LineDiagnosis, ARequestWhoseRetriesAreUsedUpLosesOnlyItsRound) {
    start_sim({"--fault", "no_answer:start=0x1036,limit=3"});
    const RunResult r = poll(2, {"--retries", "2"});
    EXPECT_NE(r.out.find("round 1  data id 1001  stopped: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("round 2  data id 1001  2"), std::string::npos) << r.out;
    EXPECT_EQ(published().size(), 1u);
}

TEST_P(LineDiagnosis, TheLineGoingDownAndComingBackIsSaidOnTheConsole) {
    // The unit comes back where it was: the same link, or the same address.
    std::vector<std::string> again = scenario();
    if (carrier() == Carrier::Pty) {
        port_ = (scratch.path() / "port").string();
        start_sim({"--pty-link", port_});
        again.insert(again.end(), {"--pty-link", port_});
    } else {
        start_sim({});
        again.insert(again.end(), {"--rtu-tcp", sim.port()});
    }
    const std::string line =
        carrier() == Carrier::Pty ? "serial " + port_ : "rtu-tcp " + sim.port();
    constexpr int kRounds = 8;
    auto polling = std::async(std::launch::async, [this] { return poll(kRounds); });
    const auto document = scratch.path() / "out" / "document-1001.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!e2e::fs::exists(document) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string why;
    const bool restarted = sim.start(scratch.path(), again, why);
    const RunResult r = polling.get();
    ASSERT_TRUE(restarted) << why;
    EXPECT_EQ(count_of(r.err, "tarvex-host: " + line + ": line down: "), 1) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "tarvex-host: " + line + ": line up again after "), 1) << r.out;
    EXPECT_NE(r.out.find("round " + std::to_string(kRounds) + "  data id 1001  2"),
              std::string::npos)
        << r.out;
    EXPECT_EQ((r.out + r.err).find("no reply at all"), std::string::npos) << r.out;
}

// A blank unit: every block of a length holds the same bytes as the others, which is
// what a copy of another block's reply would look like. Its rounds still complete.
TEST_P(LineDiagnosis, ABlankUnitCompletesItsRounds) {
    std::string why;
    std::vector<std::string> options{"--unit", "1"};
    if (carrier() == Carrier::RtuTcp) options.insert(options.end(), {"--rtu-tcp", "127.0.0.1:0"});
    ASSERT_TRUE(sim.start(scratch.path(), options, why)) << why;
    const RunResult r = poll(3);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto sent = published();
    EXPECT_EQ(sent.size(), 3u) << r.out;
    const auto units = e2e::dump_units({"--unit", "1"}, scratch.path());
    ASSERT_EQ(units.count(1), 1u);
    for (const auto& record : sent) expect_record_holds(record, units.at(1));
}

// Two units on one line, only the second of which needs its requests asked again: each
// device's summary counts its own retries.
TEST_P(LineDiagnosis, EachDeviceCountsItsOwnRetries) {
    const std::string distinct = e2e::source_dir() + "/tests/e2e/distinct.yaml";
    std::vector<std::string> options{"--unit", "1=" + distinct, "--unit", "2=" + distinct,
                                     "--fault", "bad_crc:unit=2,p=0.2", "--seed", "5"};
    if (carrier() == Carrier::RtuTcp) options.insert(options.end(), {"--rtu-tcp", "127.0.0.1:0"});
    std::string why;
    ASSERT_TRUE(sim.start(scratch.path(), options, why)) << why;
    const RunResult r = poll(3, {"--device", "1001:1", "--device", "1002:2"});
    // Each summary line's own count; a loaded machine may make unit 1 time out now and
    // then, but it never shows unit 2's.
    const auto retries_of = [&r](const std::string& device) {
        long total = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("  retries ");
            if (line.find("  data id " + device + "  ") != std::string::npos &&
                at != std::string::npos)
                total += std::stol(line.substr(at + 10));
        }
        return total;
    };
    const long first = retries_of("1001");
    const long second = retries_of("1002");
    EXPECT_GT(second, 0) << r.out;
    EXPECT_LT(first, second) << r.out;
}

// The host started before the adapter is plugged in: one console line, the port waited
// for with the reopening pauses, and rounds once it is there; not the exit status of
// wrong options, which would keep a service from being started again.
TEST_P(LineDiagnosis, APortThatIsNotThereYetIsWaitedFor) {
    if (carrier() == Carrier::RtuTcp) GTEST_SKIP() << "a serial port's case";
    port_ = (scratch.path() / "later").string();
    // Room for the reopening pauses (0.5, 1, 2, 4 s) on a loaded machine.
    constexpr int kRounds = 10;
    auto polling = std::async(std::launch::async, [this] { return poll(kRounds); });
    // The simulator comes once the host has found the port missing and lost a round.
    const auto log = scratch.path() / "out" / "plugin.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (e2e::read_text(log).find("SPModbus get error") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> options = scenario();
    options.insert(options.end(), {"--pty-link", port_});
    std::string why;
    const bool started = sim.start(scratch.path(), options, why);
    const RunResult r = polling.get();
    ASSERT_TRUE(started) << why;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Warnings go to standard error; the console holds the one line and nothing else of it.
    const std::string console = r.out + r.err;
    EXPECT_EQ(count_of(console, ": line down: cannot open " + port_ + ": No such file or "
                                "directory; reopening"),
              1)
        << "the line's own diagnostic is the plug-in log's: " << console;
    EXPECT_EQ(
        count_of(console, "tarvex-host: serial " + port_ + ": line down: cannot open " + port_),
        1)
        << console;
    EXPECT_EQ(count_of(console, "tarvex-host: serial " + port_ + ": line up again after "), 1)
        << console;
    EXPECT_NE(r.out.find("round " + std::to_string(kRounds) + "  data id 1001  2"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Field, LineDiagnosis,
                         ::testing::Combine(::testing::Values(Carrier::Pty, Carrier::RtuTcp),
                                            ::testing::Values(kGuardCases[0])),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param) == Carrier::RtuTcp ? "RtuTcp"
                                                                                          : "Pty");
                         });

}  // namespace
