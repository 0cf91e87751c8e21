// The SNMP output end to end: tarvex-host polling the simulator over Modbus TCP with its
// subagent joined to a real snmpd (Debian's, with snmptrapd taking its notifications), as a
// management station sees it: the readings of the round's document, an alarm raised on the
// unit, and a unit that stops answering.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "e2e_support.h"
#include "servers.h"
#include "signal_units.h"
#include "snmp_servers.h"

namespace {

using namespace std::chrono_literals;

// The leading dot is the form net-snmp prints with -On, so an OID built from these strings is
// directly a key of the maps that walk and get return.
const std::string kEntPhysicalEntry = ".1.3.6.1.2.1.47.1.1.1.1";
const std::string kEntPhySensorEntry = ".1.3.6.1.2.1.99.1.1.1";
const std::string kDeviceEntry = ".1.3.6.1.3.4879.1.1.1";
// snmpTrapOID.0: the varbind whose value says which notification it is, and so what traps_of
// selects by.
const std::string kTrapOid = ".1.3.6.1.6.3.1.1.4.1.0";

// The condition is tested before the clock, so it runs at least once. The limit does not interrupt
// a running test: a slow snmpget inside done can overrun it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// One cell of a table as entry, column, row: column(kDeviceEntry, 3, 1) is
// ".1.3.6.1.3.4879.1.1.1.3.1".
std::string column(const std::string& entry, int col, std::uint32_t index) {
    return entry + "." + std::to_string(col) + "." + std::to_string(index);
}

// Brings up the whole chain in SetUp, so a test body starts with four processes running and looks
// at them through value, traps_of and host_log.
class SnmpBenchHost : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [program, package] :
             {std::pair<const char*, const char*>{"snmpd", "snmpd"}, {"snmptrapd", "snmptrapd"},
              {"snmpwalk", "snmp"}, {"mbpoll", "mbpoll"}}) {
            const std::string why = outputs_test::missing_program(program, package);
            ASSERT_TRUE(why.empty()) << why;
        }
        std::string why;
        // The order follows what each process needs from the one before: snmpd's configuration
        // names trapd's port, and the host's command line names the simulator's port and snmpd's
        // socket.
        ASSERT_TRUE(trapd.start(scratch.path() / "trapd", why)) << why;
        ASSERT_TRUE(snmpd.start(scratch.path() / "snmpd", trapd.port(), why)) << why;
        // Port 0 lets the system choose a free port; sim.port() then gives the real address to the
        // host.
        ASSERT_TRUE(sim.start(
            scratch.path(),
            {"--tcp", "127.0.0.1:0", "--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"},
            why))
            << why;
        ASSERT_TRUE(host.start({e2e::host_program(), "poll", "--plugin", e2e::plugin_path(),
                                "--tcp", sim.port(), "--out", out().string(), "--history",
                                "none", "--interval-ms", "1000", "--timeout-ms", "300",
                                "--snmp-agentx", snmpd.socket()},
                               scratch.path() / "host.log"));
    }
    e2e::fs::path out() const { return scratch.path() / "out"; }
    std::string host_log() const { return e2e::read_text(scratch.path() / "host.log"); }
    // An empty string stands for a failed get as well as for an object that is not served, so a
    // wait_until on it simply tries again while the agent is coming up.
    std::string value(const std::string& oid) {
        std::string why;
        const auto got = snmp_test::get(snmpd.port(), {oid}, why);
        return got.count(oid) ? got.at(oid) : "";
    }
    // The log is parsed from its start on each call, so the result holds what has arrived since
    // trapd started, not just what is new. count comes first because operator[] would insert the
    // key.
    std::vector<std::map<std::string, std::string>> traps_of(const std::string& trap) {
        std::vector<std::map<std::string, std::string>> found;
        for (auto& n : trapd.notifications())
            if (n.count(kTrapOid) && n[kTrapOid] == trap) found.push_back(n);
        return found;
    }
    // Sets register words of the unit, as a tool on the line would.
    bool write_register(int address, int word) {
        const std::string port = sim.port().substr(sim.port().rfind(':') + 1);
        // -0 makes the address count from zero, as it goes on the wire; without it 0x01B3 (435)
        // would be sent as 434. -t 4 selects holding registers and -1 ends after one exchange.
        return outputs_test::run_program({"mbpoll", "-m", "tcp", "-a", "1", "-0", "-r",
                                          std::to_string(address), "-t", "4", "-1", "-p", port,
                                          "127.0.0.1", std::to_string(word)},
                                         scratch.path() / "mbpoll.log") == 0;
    }

    // Members are destroyed in reverse order, so the scratch folder, which holds the files of the
    // others, goes last.
    e2e::Scratch scratch;
    snmp_test::Snmptrapd trapd;
    snmp_test::Snmpd snmpd;
    e2e::Simulator sim;
    outputs_test::Process host;
};

TEST_F(SnmpBenchHost, ReadingsAlarmsAndAUnitThatStopsAnswering) {
    const std::string state = column(kDeviceEntry, 3, 1);
    // State 1 means the last round completed, so this one wait covers the subagent joining snmpd
    // and a first good poll.
    ASSERT_TRUE(wait_until([&] { return value(state) == "1"; }, 30s)) << host_log();
    EXPECT_NE(host_log().find("serving 1 device(s) (ENTITY-MIB"), std::string::npos) << host_log();

    // Every sensor row's value is the document's reading at the row's precision (the
    // simulator serves the same values every round).
    ASSERT_TRUE(wait_until([&] { return e2e::fs::exists(out() / "document-1001.json"); }, 10s));
    const Json::Value doc = e2e::parse_json(e2e::read_text(out() / "document-1001.json"));
    std::string why;
    // Column 7 is the entity's name, which is the signal's name in the document. It arrives in hex
    // and is decoded below before the lookup.
    const auto names = snmp_test::walk(snmpd.port(), kEntPhysicalEntry + ".7", why);
    const auto sensors = snmp_test::walk(snmpd.port(), kEntPhySensorEntry, why);
    ASSERT_FALSE(sensors.empty()) << why;
    std::size_t rows = 0;
    for (const auto& [oid, name_hex] : names) {
        // The row index is the last number of the OID: a name ending in ".7.10001" gives 10001.
        // Entities without a value under that index, such as the chassis, are passed over.
        const auto index = static_cast<std::uint32_t>(std::stoul(oid.substr(oid.rfind('.') + 1)));
        const std::string value_oid = column(kEntPhySensorEntry, 4, index);
        if (!sensors.count(value_oid)) continue;
        const std::string name = e2e::from_hex(name_hex);
        ASSERT_TRUE(doc.isMember(name)) << name;
        const int precision = std::stoi(sensors.at(column(kEntPhySensorEntry, 3, index)));
        EXPECT_EQ(precision, bench::signal_unit(name).decimals) << name;
        // The agent serves integers, so a reading of 230.1 at precision 1 has to appear as "2301".
        EXPECT_EQ(sensors.at(value_oid),
                  std::to_string(std::llround(doc[name].asDouble() * std::pow(10.0, precision))))
            << name;
        EXPECT_EQ(sensors.at(column(kEntPhySensorEntry, 5, index)), "1") << name;
        ++rows;
    }
    // Keeps the loop from passing without having compared anything.
    EXPECT_GT(rows, 10u);
    EXPECT_EQ(value(column(kDeviceEntry, 2, 1)), "1001");

    // An alarm raised on the unit: side A's phase loss (bit 2 of its incoming-line alarm
    // word, in the word's second register).
    const std::string phase_loss = snmp_test::hex("A面进线报警状态A相缺相");
    // 0x0004 is 1 << 2, bit 2 alone.
    ASSERT_TRUE(write_register(0x01B3, 0x0004));
    ASSERT_TRUE(wait_until(
        [&] {
            // Compares the value of any varbind, so the test does not depend on the alarm's row
            // number.
            for (const auto& t : traps_of(".1.3.6.1.3.4879.0.1"))
                for (const auto& [oid, v] : t)
                    if (v == phase_loss) return true;
            return false;
        },
        30s))
        << host_log();

    // The unit stops answering: the sensors are unavailable and the unit is lost.
    sim.stop();
    // Sensors of the first device start at 10001, after its chassis at 10000. Some have no sensor
    // row, so the first index with a status in the earlier walk is taken.
    const std::uint32_t first = 10001;
    std::string status_oid;
    for (std::uint32_t i = first; i < first + 200 && status_oid.empty(); ++i)
        if (sensors.count(column(kEntPhySensorEntry, 5, i)))
            status_oid = column(kEntPhySensorEntry, 5, i);
    ASSERT_FALSE(status_oid.empty());
    EXPECT_TRUE(wait_until([&] { return value(status_oid) == "2"; }, 60s)) << host_log();
    EXPECT_TRUE(wait_until([&] { return !traps_of(".1.3.6.1.3.4879.0.3").empty(); }, 30s))
        << host_log();
    // 2 is the state after a failed round.
    EXPECT_EQ(value(state), "2");
    EXPECT_NE(value(column(kDeviceEntry, 6, 1)), "0");  // rounds failed
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host_log();
}

}  // namespace
