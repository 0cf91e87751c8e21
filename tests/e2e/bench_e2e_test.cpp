// The plug-in on a Modbus-RTU line: tarvex-sim serves the unit on a pseudo-terminal (or
// over Modbus TCP on loopback), tarvex-host polls, writes and decodes through the built
// tarvex_ori.so.

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <tuple>

#include "e2e_support.h"

namespace {

using e2e::expect_record_holds;
using e2e::kRecordSize;
using e2e::RunResult;

// The id under which the unit's document and events are found when a test passes no --device; it
// is part of the document's file name.
constexpr unsigned int kDataId = 1001;

// How the simulator serves the unit and the host reaches it.
enum class Transport { Pty, Tcp };

// Used as part of the test names, where GoogleTest accepts letters and digits.
std::string transport_name(Transport t) { return t == Transport::Tcp ? "Tcp" : "Pty"; }
void PrintTo(Transport t, std::ostream* os) { *os << transport_name(t); }

// A test starts the simulator, runs the host against it to its end, then reads what the host left
// in out(). line_ selects the transport for both programs and must be set before SetUp and the
// start.
class BenchLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Just the pseudo-terminal tests are skipped; the TCP ones still run on such a machine.
        if (line_ == Transport::Pty && !e2e::pseudo_terminals_available())
            GTEST_SKIP() << "no pseudo-terminals here";
        ASSERT_FALSE(scratch.path().empty()) << "no scratch directory";
    }

    // Given both to the running simulator and to dump_units, so the dumped registers are those the
    // host was served.
    std::vector<std::string> scenario_options() const {
        return {"--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"};
    }

    // The simulator on the fixture's transport (TCP: a free loopback port) with `options`.
    void start_units(const std::vector<std::string>& options) {
        std::vector<std::string> all;
        // Port 0 lets the system pick a free one, and sim.port() then tells the host where to
        // connect. With no --tcp the simulator serves a pseudo-terminal.
        if (line_ == Transport::Tcp) all = {"--tcp", "127.0.0.1:0"};
        all.insert(all.end(), options.begin(), options.end());
        std::string why;
        ASSERT_TRUE(sim.start(scratch.path(), all, why)) << why;
    }

    // The simulator with the test scenario and any further options (faults).
    void start_sim(const std::vector<std::string>& extra = {}) {
        auto options = scenario_options();
        options.insert(options.end(), extra.begin(), extra.end());
        start_units(options);
    }

    // Except for decode, the arguments include sim.port(), so the simulator has to be started
    // first. A test's own options come last.
    std::vector<std::string> host(const std::string& command,
                                  const std::vector<std::string>& options) const {
        std::vector<std::string> argv{e2e::host_program(),
                                      command,
                                      "--plugin",
                                      e2e::plugin_path(),
                                      "--settings",
                                      e2e::source_dir() + "/examples/settings/bench.json",
                                      "-C",
                                      e2e::source_dir() + "/examples"};
        // decode works on a stored record or history file and needs no line. The 300 ms timeout is
        // what the 700 ms delay faults are measured against.
        if (command != "decode") {
            argv.insert(argv.end(), {line_ == Transport::Tcp ? "--tcp" : "--port", sim.port(),
                                     "--timeout-ms", "300"});
        }
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    // Returns once the host has exited. Polls of one test share the out folder, which is how a
    // restarted host finds the history of the run before it.
    RunResult poll(int rounds, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> options{"--rounds", std::to_string(rounds), "--interval-ms", "100",
                                         "--out",    out().string()};
        options.insert(options.end(), extra.begin(), extra.end());
        return e2e::run(host("poll", options), scratch.path());
    }

    e2e::fs::path out() const { return scratch / "out"; }
    Json::Value document() const {
        return e2e::parse_json(
            e2e::read_text(out() / ("document-" + std::to_string(kDataId) + ".json")));
    }
    std::vector<Json::Value> events() const { return e2e::read_events(out() / "events.jsonl"); }

    // Takes its argument by value, so the caller's document keeps its time stamp while the copies
    // can be compared as a whole.
    static Json::Value without_time(Json::Value doc) {
        doc.removeMember("更新时间");
        return doc;
    }

    // The default makes plain BenchLine tests run on a pseudo-terminal. Derived fixtures set it in
    // their constructors, and one test switches it between two runs.
    Transport line_ = Transport::Pty;
    // Declared before sim, so the simulator is destroyed while its folder still exists.
    e2e::Scratch scratch;
    e2e::Simulator sim;
};

// The same checks on either transport.
class BenchOverLine : public BenchLine, public ::testing::WithParamInterface<Transport> {
protected:
    // Has to happen in the constructor: SetUp already reads line_ to decide whether to skip.
    BenchOverLine() { line_ = GetParam(); }
};

// For tests that need an address the simulator can leave and come back to; a pseudo-terminal's
// absence does not skip them.
class BenchOverTcp : public BenchLine {
protected:
    BenchOverTcp() { line_ = Transport::Tcp; }
};

// What the scenario sets, under the names the signal document gives it.
struct Expected {
    const char* key;
    // Its JSON type picks the comparison: text and whole numbers must match exactly, fractions
    // within a tolerance.
    Json::Value value;
};

TEST_F(BenchLine, DocumentOfARoundShowsTheScenario) {
    start_sim();
    const RunResult r = poll(1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const Json::Value doc = document();
    ASSERT_TRUE(doc.isObject());
    const std::vector<Expected> expected = {
        {"A面进线A相电压", 231.5},
        {"A面进线B相电压", 229.25},
        {"A面进线C相电压", 230.75},
        {"A面进线频率", 50.02},
        {"A面进线A相电流", 41.5},
        {"A面进线B相电流", 38.25},
        {"A面进线C相电流", 44.75},
        {"A面进线总有功功率", 27.625},
        {"A面进线合相功率因数", 0.96},
        {"A面进线A相有功电能", 12345},
        {"A面进线总有功电能", 37248},
        {"A面进线零地电压", 0.75},
        {"A面进线C相负载百分比3", 45.5},
        {"B面进线A相电压", 253.5},
        {"B面进线B相电压", 230.5},
        {"B面进线C相电压", 229.5},
        {"B面进线A相电流", 31.25},
        {"B面进线B相电流", 29.75},
        {"B面进线C相电流", 30.5},
        {"B面进线总有功功率", 20.5},
        {"B面进线总无功电能", 5440},
        {"柜内温度", 27.0},
        {"柜内湿度", 46.0},
        {"主路开关状态", "正常"},
        {"主路开关告警", "正常"},
        {"主路防雷告警", "告警"},
        {"A面进线报警状态电流不平衡", "告警"},
        {"A面进线报警状态A相过压", "正常"},
        {"B面进线报警状态A相过压", "告警"},
        {"B面进线报警状态接线错误", "告警"},
        {"B面进线报警状态电流不平衡", "正常"},
        {"A面出线1路回路数据电压", 230.5},
        {"A面出线3路回路数据电流", 15.75},
        {"A面出线3路回路数据负荷百分比", 79.0},
        {"A面出线第3路温度", 45.2},
        {"A面出线有功电能3", 1234},
        {"A面出线第1路OF开关状态", 1.0},
        {"A面出线第7路OF开关状态", 0.0},
        {"B面出线第24路SD开关状态", 1.0},
        {"B面出线24路回路数据功率因数", 0.5},
        {"B面出线电流24", 12.0},
        {"B面出线23路回路数据电流", 4.25},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        // Reading through a const document yields null for an absent key and adds nothing, so a
        // missing signal fails the checks below.
        const Json::Value& got = doc[e.key];
        if (e.value.isString()) {
            EXPECT_EQ(got.asString(), e.value.asString());
        } else if (e.value.isIntegral()) {
            // jsoncpp counts a double without a fraction as integral, so 27.0 or 46.0 in the table
            // comes through here too and is compared exactly, not just counters such as 12345.
            ASSERT_TRUE(got.isIntegral());
            EXPECT_EQ(got.asInt64(), e.value.asInt64());
        } else {
            // The bound is relative: for 50.02 it is about 0.0005, while rounding that value to
            // single precision moves it by less than 0.000002.
            ASSERT_TRUE(got.isDouble());
            // The unit sends single-precision floats; the document widens them.
            EXPECT_NEAR(got.asDouble(), e.value.asDouble(), 1e-5 * std::fabs(e.value.asDouble()));
        }
    }
    EXPECT_TRUE(doc["AlertArray"]["主路防雷告警"].asBool());
    EXPECT_FALSE(doc["AlertArray"]["A面进线报警状态A相过压"].asBool());

    // The terminal summary of the round carries the same values and alarms.
    EXPECT_NE(r.out.find("round 1  data id 1001"), std::string::npos) << r.out;
    // One decimal is printed, and exact halves go to the even digit: 229.25 shows as 229.2 and
    // 230.75 as 230.8.
    EXPECT_NE(r.out.find("231.5 229.2 230.8 V"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("27.625 kW"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("柜内温度 27.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("B面进线报警状态A相过压"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("主路防雷告警"), std::string::npos) << r.out;
    // The summary names just the alarms that stand, so side A's over-voltage, which is normal in
    // this scenario, must not appear.
    EXPECT_EQ(r.out.find("A面进线报警状态A相过压"), std::string::npos) << r.out;
}

TEST_P(BenchOverLine, PublishedRecordsHoldTheRegistersTheUnitServed) {
    start_sim();
    const RunResult r = poll(2);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // A separate run of the simulator lists the registers by unit address. It serves as the
    // yardstick for the records and does not pass through the plug-in.
    const auto units = e2e::dump_units(scenario_options(), scratch.path());
    ASSERT_EQ(units.count(1), 1u);
    const auto ev = events();
    const auto sent = e2e::records_of(ev, "SendSP", kDataId);
    const auto saved = e2e::records_of(ev, "SaveDeviceHistory", kDataId);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(saved.size(), 2u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        expect_record_holds(sent[i], units.at(1));
        std::uint32_t id = 0;
        // The record opens with the data id as 32 bits in the machine's byte order; memcpy reads
        // it from the byte string without an alignment requirement.
        std::memcpy(&id, sent[i].data(), sizeof id);
        EXPECT_EQ(id, kDataId);
        EXPECT_EQ(saved[i], sent[i]) << "the history entry is the published record";
    }
    for (const auto& e : ev) {
        if (e["call"].asString() != "SendSP") continue;
        EXPECT_EQ(e["args"]["code"].asInt(), 5156);
        EXPECT_EQ(e["args"]["len"].asUInt(), kRecordSize);
        EXPECT_FALSE(e["args"]["urgent"].asBool());
    }
}

TEST_F(BenchLine, EveryHostCallOfARoundIsLoggedWithItsArguments) {
    start_sim();
    const RunResult r = poll(1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Looking up a call that was not logged gives 0, so an absent call fails its count below like
    // a wrong one.
    std::map<std::string, int> calls;
    for (const auto& e : events()) {
        EXPECT_EQ(e["data_id"].asUInt(), kDataId);
        ++calls[e["call"].asString()];
        const Json::Value& a = e["args"];
        const std::string call = e["call"].asString();
        // These branches check that the arguments are present under their names; their values are
        // left to other tests.
        if (call == "CheckThresholdBool") {
            for (const char* p :
                 {"level", "key", "id", "value_text", "description", "active", "seq"})
                EXPECT_TRUE(a.isMember(p)) << call << " lacks " << p;
        } else if (call == "CheckThreshold") {
            for (const char* p : {"id", "name", "value", "kind"})
                EXPECT_TRUE(a.isMember(p)) << call << " lacks " << p;
        } else if (call == "CheckAOReport") {
            for (const char* p : {"id", "value"})
                EXPECT_TRUE(a.isMember(p)) << call << " lacks " << p;
        } else if (call == "DoBatchCheckThreshold") {
            EXPECT_TRUE(a["rules"].isArray());
        }
    }
    // The example rule file names 11 alarm points and 8 analog signals; the bench
    // settings give all 8 analog reports a setting, and a first value is always due.
    EXPECT_EQ(calls["SendSP"], 1);
    EXPECT_EQ(calls["Reset"], 1);
    // The counts are exact, so adding or removing a point in the example rule file means changing
    // them here as well.
    EXPECT_EQ(calls["CheckThresholdBool"], 11);
    EXPECT_EQ(calls["CheckThreshold"], 8);
    EXPECT_EQ(calls["CheckAOReport"], 8);
    EXPECT_EQ(calls["DoBatchCheckThreshold"], 1);
    EXPECT_EQ(calls["SaveDeviceHistory"], 1);
}

struct WriteCase {
    const char* name;
    int address;
    // One entry for each register, written upwards from `address`.
    std::vector<int> values;
    const char* key;  // where the written registers show in the document
    double shown;
    // Matched as text inside the host's "(code ...)" output.
    const char* code;
};

// Gives GoogleTest a short name to print for a failing case in place of the raw bytes of the
// struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteRoundTrip : public BenchLine,
                       public ::testing::WithParamInterface<std::tuple<Transport, WriteCase>> {
protected:
    WriteRoundTrip() { line_ = std::get<0>(GetParam()); }
};

// The write and the poll are two host processes against one running simulator, so the value shown
// afterwards has come back from the unit's registers and not from the writer's memory.
TEST_P(WriteRoundTrip, IsConfirmedAndShowsInTheNextRound) {
    const WriteCase& c = std::get<1>(GetParam());
    start_sim();
    std::vector<std::string> options{"--address", std::to_string(c.address)};
    // --value is repeated for each register: the voltage case passes 17264 and then 32768 in
    // decimal.
    for (int v : c.values) options.insert(options.end(), {"--value", std::to_string(v)});
    const RunResult w = e2e::run(host("write", options), scratch.path());
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find(std::string("(code ") + c.code + "): outcome 1, confirmed"),
              std::string::npos)
        << w.out << w.err;

    const RunResult r = poll(1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Exact equality is possible because 31.0 and 240.5 both fit a single-precision float without
    // rounding.
    EXPECT_DOUBLE_EQ(document()[c.key].asDouble(), c.shown);
}

// Two transports times two writes make four tests. The words 0x4370 and 0x8000 join to 0x43708000:
// exponent 134 - 127 = 7 and significand 1.87890625, and 1.87890625 * 128 = 240.5.
INSTANTIATE_TEST_SUITE_P(
    Writes, WriteRoundTrip,
    ::testing::Combine(
        ::testing::Values(Transport::Pty, Transport::Tcp),
        ::testing::Values(
            // Cabinet temperature, a plain register word.
            WriteCase{"OneRegister", 0x01A8, {31}, "柜内温度", 31.0, "206"},
            // Side B phase-C voltage, a float in two registers, high register first: 240.5.
            WriteCase{
                "SeveralRegisters", 0x0158, {0x4370, 0x8000}, "B面进线C相电压", 240.5, "210"})),
    [](const auto& row) {
        // The transport is part of the name because the same write runs on both, as in
        // OneRegisterPty and OneRegisterTcp.
        return std::string(std::get<1>(row.param).name) + transport_name(std::get<0>(row.param));
    });

struct FaultCase {
    const char* name;
    const char* fault_text;  // the simulator's fault, hitting one request
    const char* what;        // how the host reports the failed request
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault_text; }

class LineFault : public BenchLine,
                  public ::testing::WithParamInterface<std::tuple<Transport, FaultCase>> {
protected:
    LineFault() { line_ = std::get<0>(GetParam()); }
};

// A lost round must cost just itself: the failure is reported and logged, nothing of it is
// published, and the following round starts on a line free of leftovers.
TEST_P(LineFault, StopsTheRoundAndTheNextRoundCompletes) {
    const FaultCase& c = std::get<1>(GetParam());
    start_sim({"--fault", c.fault_text});
    // Each fault hits its request three times: the two retries are used up and the round
    // is lost; anything passing on a loaded machine in round 2 is asked again.
    const RunResult r = poll(2);
    // A stopped round does not make the host fail; it goes on to the next one and still exits with
    // 0.
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_NE(r.out.find("round 1  data id 1001  stopped: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.what), std::string::npos) << r.out;
    // Where a lost round's line goes on with "stopped: ", a completed one goes on with a text
    // starting with 2, so this match tells the two apart.
    EXPECT_NE(r.out.find("round 2  data id 1001  2"), std::string::npos) << r.out;
    const std::string log = e2e::read_text(out() / "plugin.log");
    EXPECT_NE(log.find("SPModbus get error"), std::string::npos);

    // Only the second round is published, and with every register in its place:
    // nothing left over from the fault was taken for a later reply.
    const auto sent = e2e::records_of(events(), "SendSP", kDataId);
    // One record for two rounds shows that the stopped round sent nothing, not even a partly
    // filled record.
    ASSERT_EQ(sent.size(), 1u);
    const auto units = e2e::dump_units(scenario_options(), scratch.path());
    ASSERT_EQ(units.count(1), 1u);
    expect_record_holds(sent[0], units.at(1));
}

// The host's response timeout is 300 ms. A late answer to the round's first block is
// the hardest case: the next round starts with a request of the same length.
const FaultCase kNoAnswer{"NoAnswer", "no_answer:start=0x1036,limit=3",
                          "read of 108 registers from 4150"};
// The answer comes 700 ms after the request, some 400 ms after the host gave up on it, and so can
// fall into the wait for a later request. The start 0x0100 is the 256 in the host's message.
const FaultCase kLateAnswer{"LateAnswer", "delay:ms=700,start=0x0100,limit=3",
                            "read of 84 registers from 256"};
// Hits a single request, and still the round is expected to stop: an exception reply has to end
// the round without being asked again, or the second try would succeed.
const FaultCase kException{"Exception", "exception:code=4,start=0x4300,limit=1",
                           "read of 48 registers from 17152"};

const auto fault_name = [](const auto& row) {
    return std::string(std::get<1>(row.param).name) +
           (std::get<0>(row.param) == Transport::Tcp ? "OverTcp" : "");
};

// The simulator takes the start address in hexadecimal while the host reports it in decimal, so
// the two strings of a case must be kept in step: 0x01B2 is 434 and 0x5500 is 21760.
INSTANTIATE_TEST_SUITE_P(
    Faults, LineFault,
    ::testing::Combine(::testing::Values(Transport::Pty),
                       ::testing::Values(kNoAnswer, kLateAnswer,
                                         FaultCase{"BadCrc", "bad_crc:start=0x01B2,limit=3",
                                                   "read of 2 registers from 434"},
                                         kException,
                                         FaultCase{"CutShort", "truncate:start=0x2000,limit=3",
                                                   "read of 108 registers from 8192"},
                                         FaultCase{"NoiseFirst",
                                                   "noise:bytes=5,start=0x5500,limit=3",
                                                   "read of 24 registers from 21760"})),
    fault_name);

// A connection carries no CRC; a cut or noisy answer leaves it unusable, which the
// reconnect test covers.
INSTANTIATE_TEST_SUITE_P(TcpFaults, LineFault,
                         ::testing::Combine(::testing::Values(Transport::Tcp),
                                            ::testing::Values(kNoAnswer, kLateAnswer, kException)),
                         fault_name);

TEST_P(BenchOverLine, HistoryRowsDecodeToTheDocumentsOfTheirRounds) {
    start_sim();
    RunResult r = poll(1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json::Value first = document();
    // Confirms the starting value, so that the 35.0 after the write proves a change and the two
    // history rows can be told apart.
    ASSERT_EQ(first["柜内温度"].asDouble(), 27.0);

    // The unit changes; a restarted host first hands the device its last record.
    const RunResult w =
        e2e::run(host("write", {"--address", "0x01A8", "--value", "35"}), scratch.path());
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    // A new host process on the same out folder: it finds the first run's history there and must
    // report handing row 1 back before it polls.
    r = poll(1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cache (history row 1 of "), std::string::npos) << r.out;
    const Json::Value second = document();
    ASSERT_EQ(second["柜内温度"].asDouble(), 35.0);

    const std::string db = (out() / "history.db").string();
    // `select` holds the options that choose a row, and none means the last one; `document` points
    // to the round's document the row has to decode to.
    struct Row {
        std::vector<std::string> select;
        const Json::Value* document;
    };
    // Row 1: the first round; row 2 (and the last): the round after the write. The
    // cached record handed back at the restart is row 1 already and adds none.
    const Row rows[] = {{{"--row", "1"}, &first},
                        {{"--row", "2"}, &second},
                        {{}, &second},
                        {{"--data-id", "1001"}, &second}};
    for (const auto& row : rows) {
        std::vector<std::string> options{"--history", db};
        options.insert(options.end(), row.select.begin(), row.select.end());
        const RunResult d = e2e::run(host("decode", options), scratch.path());
        // The empty case needs its own label, since indexing an empty `select` would be out of
        // bounds.
        SCOPED_TRACE(row.select.empty() ? "last row" : row.select[0] + " " + row.select[1]);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(without_time(e2e::parse_json(d.out)), without_time(*row.document));
    }
    // Row 3 is the first past the end and 99 is far beyond it. Both give status 2 with nothing on
    // standard output, unlike the status 1 of a refused record.
    for (const char* absent : {"3", "99"}) {
        const RunResult missing =
            e2e::run(host("decode", {"--history", db, "--row", absent}), scratch.path());
        EXPECT_EQ(missing.status, 2) << absent;
        EXPECT_TRUE(missing.out.empty());
    }
}

TEST_F(BenchLine, RecordFileDecodesToTheDocumentOfItsRound) {
    start_sim();
    const RunResult r = poll(1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto saved = e2e::records_of(events(), "SaveDeviceHistory", kDataId);
    ASSERT_EQ(saved.size(), 1u);

    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The length has to match exactly: the record is tried whole, with its last byte cut off, and
    // with one zero byte appended.
    const Case cases[] = {{"whole record", saved[0], 0},
                          {"one byte short", saved[0].substr(0, kRecordSize - 1), 1},
                          {"one byte over", saved[0] + '\0', 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = scratch / "record.bin";
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before decode opens it. Truncation matters because the cases reuse one file, and writing
        // a std::string keeps embedded zero bytes.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        const RunResult d = e2e::run(host("decode", {"--record", file.string()}), scratch.path());
        ASSERT_EQ(d.status, c.status) << d.err;
        if (c.status == 0) {
            EXPECT_EQ(without_time(e2e::parse_json(d.out)), without_time(document()));
        } else {
            // A refused record must name its reason on standard error; the test looks for no
            // document in that case.
            EXPECT_NE(d.err.find("LoadFromCache refused the record"), std::string::npos) << d.err;
        }
    }
}

TEST_P(BenchOverLine, TwoUnitsOnOneLineEachFillTheirOwnDevice) {
    const std::string scenario = e2e::source_dir() + "/tests/e2e/scenario.yaml";
    // Unit 2 is blank: every register 0.
    start_units({"--unit", "1=" + scenario, "--unit", "2"});
    // Each --device pairs a data id with a unit address, so 1001 reads unit 1 and 1002 reads unit
    // 2 on the same line.
    const RunResult r = poll(2, {"--device", "1001:1", "--device", "1002:2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("round 2  data id 1002  2"), std::string::npos) << r.out;

    const auto units = e2e::dump_units({"--unit", "1=" + scenario, "--unit", "2"}, scratch.path());
    ASSERT_EQ(units.count(1), 1u);
    ASSERT_EQ(units.count(2), 1u);
    const auto ev = events();
    const std::pair<unsigned int, int> devices[] = {{1001, 1}, {1002, 2}};
    // Records are picked by data id and checked against the registers of the paired unit. As unit
    // 2 is all zeros and unit 1 is not, an answer filed under the wrong device shows up as a
    // mismatch.
    for (const auto& [id, unit] : devices) {
        SCOPED_TRACE("data id " + std::to_string(id));
        const auto sent = e2e::records_of(ev, "SendSP", id);
        ASSERT_EQ(sent.size(), 2u);
        for (const auto& record : sent) expect_record_holds(record, units.at(unit));
    }
    const Json::Value second = e2e::parse_json(e2e::read_text(out() / "document-1002.json"));
    EXPECT_EQ(second["柜内温度"].asDouble(), 0.0);
    EXPECT_EQ(document()["柜内温度"].asDouble(), 27.0);
}

TEST_F(BenchLine, LateAnswerOfOneUnitLeavesTheNextUnitsRoundWhole) {
    // Unit 1 answers its first block after the host has given up; unit 2's request is
    // next on the line and must not meet that answer.
    const std::string scenario = e2e::source_dir() + "/tests/e2e/scenario.yaml";
    const std::vector<std::string> units{"--unit", "1=" + scenario, "--unit", "2=" + scenario};
    std::vector<std::string> options = units;
    // Late on the first try and on both retries, so that unit 1's round is lost while
    // unit 2 keeps its retries for a loaded machine's jitter.
    options.insert(options.end(), {"--fault", "delay:ms=700,start=0x0100,unit=1,limit=3"});
    std::string why;
    ASSERT_TRUE(sim.start(scratch.path(), options, why)) << why;
    // Two retries make three tries, which is the fault's limit=3. Round 1 of unit 1 uses the fault
    // up, and its round 2 meets an undisturbed line.
    const RunResult r = poll(2, {"--device", "1001:1", "--device", "1002:2", "--retries", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("round 1  data id 1001  stopped: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("round 1  data id 1002  2"), std::string::npos) << r.out;

    const auto dump = e2e::dump_units(units, scratch.path());
    ASSERT_EQ(dump.count(2), 1u);
    const auto ev = events();
    // Unit 1 publishes just its second round, while unit 2 must have both.
    EXPECT_EQ(e2e::records_of(ev, "SendSP", 1001).size(), 1u);
    const auto sent = e2e::records_of(ev, "SendSP", 1002);
    ASSERT_EQ(sent.size(), 2u) << r.out;
    for (const auto& record : sent) expect_record_holds(record, dump.at(2));
}

INSTANTIATE_TEST_SUITE_P(Lines, BenchOverLine, ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& row) { return transport_name(row.param); });

// The document text with the round's time stamp masked; the key may be written with
// \u escapes.
std::string masked_time(const std::string& text) {
    // Group 1 keeps the key, the colon and the opening quote, and the replacement puts a dash and
    // the closing quote after it: "更新时间":"12:00" becomes "更新时间":"-". Being static, the pattern is
    // compiled once.
    static const std::regex stamp(
        "(\"(更新时间|\\\\u66f4\\\\u65b0\\\\u65f6\\\\u95f4)\" *: *\")[^\"]*\"");
    return std::regex_replace(text, stamp, "$1-\"");
}

TEST_F(BenchLine, RoundsOverTcpGiveTheDocumentsAndRecordsOfAPseudoTerminal) {
    // The file is read as text and not parsed, so key order and number formatting have to agree
    // between the transports as well.
    const auto document_path = out() / ("document-" + std::to_string(kDataId) + ".json");
    struct Seen {
        std::string document;
        std::vector<std::string> records;
    };
    // Runs both transports from the same starting point. Without removing the out folder, the
    // second run would find the first one's history and events.
    const auto run_rounds = [&](Transport t) {
        line_ = t;
        start_sim();
        const RunResult r = poll(2);
        // Not an ASSERT, because that returns without a value and this lambda has to return a
        // Seen.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Everything is copied into memory here, ahead of the removal of the folder.
        Seen seen{e2e::read_text(document_path), e2e::records_of(events(), "SendSP", kDataId)};
        sim.stop();
        std::error_code ec;
        e2e::fs::remove_all(out(), ec);
        return seen;
    };
    const Seen pty = run_rounds(Transport::Pty);
    const Seen tcp = run_rounds(Transport::Tcp);
    // Two missing documents would both read as empty and compare equal, so an empty one has to
    // fail first.
    ASSERT_FALSE(pty.document.empty());
    ASSERT_NE(masked_time(pty.document), pty.document) << "the time stamp is masked";
    // Compared as texts; the documents are too long to print.
    EXPECT_TRUE(masked_time(tcp.document) == masked_time(pty.document))
        << "the documents differ; over tcp " << tcp.document.size() << " bytes, over a pty "
        << pty.document.size();
    ASSERT_EQ(pty.records.size(), 2u);
    ASSERT_EQ(tcp.records.size(), pty.records.size());
    // The last 7 bytes are the round's time stamp.
    for (std::size_t i = 0; i < pty.records.size(); ++i)
        EXPECT_EQ(tcp.records[i].substr(0, kRecordSize - 7),
                  pty.records[i].substr(0, kRecordSize - 7))
            << "round " << i + 1;
}

TEST_F(BenchOverTcp, RoundsResumeWhenTheSimulatorComesBackOnTheSamePort) {
    start_sim();
    // Saved while the simulator runs, since the restart must listen on the very address the host
    // keeps trying.
    const std::string address = sim.port();
    constexpr int kRounds = 12;
    // poll() blocks until the host exits, so it runs on another thread while this one stops and
    // restarts the unit. Without launch::async the call could be put off until get().
    auto polling = std::async(std::launch::async, [this] { return poll(kRounds); });

    // Stop the unit once a round has been published, and bring it back on the same port.
    const auto document_path = out() / ("document-" + std::to_string(kDataId) + ".json");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30 * TARVEX_E2E_TIME_SCALE);
    // Waiting for the first document ensures that the host had a working connection to lose. The
    // deadline ends the loop if none appears, and the checks on round 1 then report it.
    while (!e2e::fs::exists(document_path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim.stop();
    // Long enough for rounds 100 ms apart to meet the stopped unit, yet it must end before the 12
    // rounds are used up, because the last one has to complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto options = scenario_options();
    // Starts the simulator directly and not through start_units, which would ask for port 0 and so
    // could land on a different port.
    options.insert(options.begin(), {"--tcp", address});
    std::string why;
    // Kept and asserted after polling.get(), so the host has already exited when a failed restart
    // ends the test.
    const bool restarted = sim.start(scratch.path(), options, why);

    const RunResult r = polling.get();
    ASSERT_TRUE(restarted) << why;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("round 1  data id 1001  2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  stopped: "), std::string::npos) << "a round met the stopped unit\n"
                                                            << r.out;
    const std::string last = "round " + std::to_string(kRounds) + "  data id 1001  2";
    EXPECT_NE(r.out.find(last), std::string::npos) << "the last round completes\n" << r.out;
    const std::string log = e2e::read_text(out() / "plugin.log");
    // The log must name the address with both the loss and the recovery, which shows that the
    // plug-in itself noticed the break and reconnected within one host run.
    EXPECT_NE(log.find("tcp " + address + ": line down: "), std::string::npos) << log;
    EXPECT_NE(log.find("tcp " + address + ": line up again after "), std::string::npos) << log;

    // What was published after the reconnect holds the unit's registers in their places.
    const auto units = e2e::dump_units(scenario_options(), scratch.path());
    ASSERT_EQ(units.count(1), 1u);
    const auto sent = e2e::records_of(events(), "SendSP", kDataId);
    // A lower bound, as the number of rounds lost depends on timing: at least one record from
    // before the stop and one from after the restart.
    ASSERT_GE(sent.size(), 2u);
    for (const auto& record : sent) expect_record_holds(record, units.at(1));
}

}  // namespace
