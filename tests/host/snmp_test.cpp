// The SNMP output: its tables and notifications alone, and the subagent against a real
// master agent (Debian's snmpd, with snmptrapd taking its notifications, both on free
// loopback ports in a scratch folder) read back with net-snmp's own tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "signal_units.h"
#include "sinks/mqtt/mqtt_discovery.h"
#include "sinks/snmp/snmp_model.h"
#include "sinks/snmp/snmp_options.h"
#include "sinks/snmp/snmp_sink.h"
#include "snmp_servers.h"
#include "summary.h"

namespace {

using namespace std::chrono_literals;
using bench::snmp::Cell;
using bench::snmp::Mib;
using bench::snmp::Oid;
using bench::snmp::Subtree;

// Parsed on the first call and shared by reference afterwards, so a test that wants changes works
// on a copy. A failed parse is reported by EXPECT, as ASSERT cannot be used in a function that
// returns a value.
const Json::Value& document() {
    static const Json::Value doc = [] {
        Json::CharReaderBuilder b;
        Json::Value v;
        std::string why;
        std::istringstream in(
            outputs_test::read_text(std::string(TARVEX_TEST_DATA) + "/document-1001.json"));
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &why)) << why;
        return v;
    }();
    return doc;
}

// The fixture's document with some alarm points set otherwise.
std::shared_ptr<const Json::Value> document_with(
    const std::vector<std::pair<std::string, bool>>& alarms = {}) {
    // The copy leaves the shared fixture as it is. A name the fixture lacks would be added as a
    // new member and so change the document's shape.
    Json::Value doc = document();
    for (const auto& [name, raised] : alarms) doc[name] = raised ? "告警" : "正常";
    return std::make_shared<const Json::Value>(doc);
}

// Two arguments choose the kind of report: round 0 makes it the cached document rather than a
// poll, and a null doc makes it a failed round.
bench::RoundReport report(std::uint64_t round, std::size_t device, unsigned int data_id,
                          std::shared_ptr<const Json::Value> doc) {
    bench::RoundReport r;
    r.kind = round == 0 ? bench::ReportKind::Cache : bench::ReportKind::Round;
    r.round = round;
    r.device = device;
    r.data_id = data_id;
    r.at = std::chrono::system_clock::now();
    if (doc) {
        r.outcome = runtime::DeviceOutcome::Completed;
        r.document = std::move(doc);
    } else {
        r.outcome = runtime::DeviceOutcome::Failed;
        // The tests look for this text word for word in the "lost" notification.
        r.failure = "read of block 12: timeout";
    }
    return r;
}

// Turns a report into what Mib::apply takes, so the tables can be tested without a sink or an
// agent.
bench::snmp::DeviceUpdate update_of(const bench::RoundReport& r) {
    bench::snmp::DeviceUpdate u;
    u.has_report = true;
    u.kind = r.kind;
    u.completed = r.completed();
    u.failure = r.failure;
    u.at = r.at;
    u.document = r.document;
    // An update carries the count of its own round alone, and a cached report counts as neither.
    // The Mib has to add them up: the state test expects 2 and 2 after two good and two failed
    // rounds.
    if (r.kind == bench::ReportKind::Round) ++(u.completed ? u.completed_rounds : u.failed_rounds);
    return u;
}

// index counts from 0 and unit from 1. In the tables, the device at index i has row i + 1 and its
// chassis at (i + 1) * 10000: the second device is row 2 and 20000.
std::vector<bench::SinkDevice> devices(std::vector<unsigned int> ids) {
    std::vector<bench::SinkDevice> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        bench::SinkDevice d;
        d.index = i;
        d.data_id = ids[i];
        d.line = "tcp 127.0.0.1:1502";
        d.unit = static_cast<int>(i + 1);
        out.push_back(d);
    }
    return out;
}

// The fixture's sensors, as the default set (MQTT discovery's) picks them.
std::vector<std::string> default_sensors() {
    // The order matters as well as the names: the tests expect names[k] at entPhysicalIndex 10001
    // + k on the first device.
    std::vector<std::string> out;
    for (auto it = document().begin(); it != document().end(); ++it)
        if (it->isNumeric() && !it->isBool() &&
            bench::announced(it.name(), *it, bench::DiscoverySet::Summary))
            out.push_back(it.name());
    return out;
}

// entPhysicalIndex of device 0's first sensor with a physical type.
std::uint32_t first_typed_sensor() {
    // Sensors without a physical type take up an index but have no row in the sensor table, so a
    // status can be asked for only from a typed one. If the third name is the first typed one, k
    // is 2 and the result 10003. 0 means there is none, and is no entity's index.
    const auto names = default_sensors();
    for (std::uint32_t k = 0; k < names.size(); ++k)
        if (bench::snmp::sensor_kind(names[k]).type) return 10001 + k;
    return 0;
}

Oid oid(const std::string& text) {
    Oid out;
    std::istringstream in(text);
    std::string part;
    // The empty part before a leading dot is skipped, so ".1.3.6" and "1.3.6" both give {1, 3, 6}.
    while (std::getline(in, part, '.'))
        if (!part.empty()) out.push_back(static_cast<std::uint32_t>(std::stoul(part)));
    return out;
}

// Appends column and index: join(kAlarmEntry, {2, 1, 3}) names column 2 of the third alarm point
// of device 1.
std::string join(const std::string& base, std::initializer_list<std::uint32_t> more) {
    std::string out = base;
    for (const auto m : more) out += "." + std::to_string(m);
    return out;
}

// Written with the leading dot of the tools' output. oid_text leaves it out, which is why the
// tests put "." in front of its result before comparing.
const std::string kEntPhysicalEntry = ".1.3.6.1.2.1.47.1.1.1.1";
const std::string kEntPhySensorEntry = ".1.3.6.1.2.1.99.1.1.1";
const std::string kDeviceEntry = ".1.3.6.1.3.4879.1.1.1";
const std::string kAlarmEntry = ".1.3.6.1.3.4879.1.2.1";
const std::string kTrapOid = ".1.3.6.1.6.3.1.1.4.1.0";

// Tests the condition first and the clock after a miss, so a condition that already holds costs no
// sleep. The limit is not enforced while done itself is running.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// --- The tables alone ----------------------------------------------------------------

TEST(SnmpSensorKinds, TheUnitsTableGivesTypeScaleAndPrecision) {
    struct Row {
        const char* name;
        int type, scale, precision;
        const char* units;
    };
    // type and scale are numbers of ENTITY-SENSOR-MIB: V is voltsAC(3) in units(9), while kW is
    // watts(6) in kilo(10), so the served number stays in the unit the document uses.
    const Row rows[] = {
        {"A面进线A相电压", 3, 9, 1, "V"},     {"A面进线A相电流", 5, 9, 2, "A"},
        {"A面进线总有功功率", 6, 10, 3, "kW"}, {"A面进线频率", 7, 9, 2, "Hz"},
        {"柜内温度", 8, 9, 1, "°C"},           {"柜内湿度", 9, 9, 1, "%RH"},
        // No physical type in ENTITY-SENSOR-MIB: entities without a sensor row.
        {"A面进线A相有功电能", 0, 9, 2, "kWh"}, {"A面进线A相功率因数", 0, 9, 3, ""},
        {"A面进线A相无功功率", 0, 9, 3, "kvar"}, {"A面进线电压不平衡", 0, 9, 1, "%"},
    };
    for (const auto& r : rows) {
        const auto k = bench::snmp::sensor_kind(r.name);
        EXPECT_EQ(k.type, r.type) << r.name;
        EXPECT_EQ(k.scale, r.scale) << r.name;
        EXPECT_EQ(k.precision, r.precision) << r.name;
        EXPECT_EQ(k.units, r.units) << r.name;
        // Ties the precision to the units table itself, so a change of decimals there has to show
        // up here too.
        EXPECT_EQ(k.precision, bench::signal_unit(r.name).decimals) << r.name;
    }
}

TEST(SnmpSensorValue, ScaledByThePrecisionWithinTheObjectsRange) {
    struct Row {
        double reading;
        int precision;
        bool fits;
        std::int32_t value;
    };
    // 230.15 at precision 1 is 2301.5 and rounds away from zero to 2302. 1e9 is the largest value
    // the object takes and still fits; 2e7 at precision 2 would be 2e9 and does not. A reading
    // that is not a number has no value either.
    const Row rows[] = {
        {230.15, 1, true, 2302},  {-10.25, 2, true, -1025}, {27.625, 3, true, 27625},
        {0, 1, true, 0},          {1e9, 0, true, 1000000000}, {2e7, 2, false, 0},
        {-2e9, 0, false, 0},      {std::nan(""), 1, false, 0},
    };
    for (const auto& r : rows) {
        // Starts at -1 so that the rows that do not fit also prove that the output is set to 0,
        // not left as it was.
        std::int32_t v = -1;
        EXPECT_EQ(bench::snmp::sensor_value(r.reading, r.precision, v), r.fits) << r.reading;
        EXPECT_EQ(v, r.value) << r.reading;
    }
}

TEST(SnmpAlarmChanges, BetweenTwoDocuments) {
    using P = bench::snmp::AlarmPoint;
    struct Row {
        const char* what;
        std::vector<P> before, now;
        bool known;
        std::vector<std::pair<std::size_t, bool>> changes;
    };
    // The first number of a change is the point's position in now, not in before: the added "n" is
    // change 1. A point that is gone has no position there to report. With known false the before
    // list counts for nothing, so raised points are reported and normal ones are not.
    const Row rows[] = {
        {"nothing changed", {{"a", true, 0}, {"b", false, 0}}, {{"a", true, 0}, {"b", false, 0}},
         true, {}},
        {"raised and cleared", {{"a", true, 0}, {"b", false, 0}},
         {{"a", false, 0}, {"b", true, 0}}, true, {{0, false}, {1, true}}},
        {"no state before: only the raised ones", {}, {{"a", true, 0}, {"b", false, 0}}, false,
         {{0, true}}},
        {"a new point counts as normal before", {{"a", false, 0}},
         {{"a", false, 0}, {"n", true, 0}}, true, {{1, true}}},
        {"a point gone is no change", {{"a", true, 0}, {"g", true, 0}}, {{"a", true, 0}}, true,
         {}},
    };
    for (const auto& r : rows) {
        std::vector<std::pair<std::size_t, bool>> got;
        for (const auto& c : bench::snmp::alarm_changes(r.before, r.now, r.known))
            got.emplace_back(c.point, c.raised);
        EXPECT_EQ(got, r.changes) << r.what;
    }
}

// Every subtree walked with GETNEXT from its start: strictly rising names, each of which
// GET answers alike.
std::vector<std::pair<Oid, Cell>> walk_all(const Mib& mib) {
    std::vector<std::pair<Oid, Cell>> out;
    // Each subtree is walked for itself, as next answers within the subtree it is given and
    // returns false at its end.
    for (const Subtree s : bench::snmp::kSubtrees) {
        // The root is not an instance, so the first next gives the subtree's first instance.
        Oid at = bench::snmp::subtree_root(s);
        Oid name;
        Cell cell;
        while (mib.next(s, at, name, cell)) {
            EXPECT_TRUE(at < name) << bench::snmp::oid_text(name);
            Cell again;
            EXPECT_TRUE(mib.get(name, again)) << bench::snmp::oid_text(name);
            EXPECT_EQ(again.number, cell.number) << bench::snmp::oid_text(name);
            EXPECT_EQ(again.text, cell.text) << bench::snmp::oid_text(name);
            out.emplace_back(name, cell);
            // The answer becomes the next question, the way a management station walks.
            at = name;
        }
    }
    return out;
}

TEST(SnmpMib, AWalkVisitsEveryInstanceOnceInOrder) {
    // The middle device has no data yet: a chassis without sensors, no alarm points.
    Mib mib(devices({1001, 1002, 1003}), bench::snmp::SignalSet::Default, 1000);
    // The last argument is the time of the update as the Mib is to see it. It is passed in, so the
    // tests choose it freely.
    mib.apply(0, update_of(report(1, 0, 1001, document_with())), 100);
    mib.apply(2, update_of(report(1, 2, 1003, document_with())), 100);
    const auto all = walk_all(mib);
    const std::size_t sensors = default_sensors().size();
    std::size_t typed = 0;
    for (const auto& n : default_sensors()) typed += bench::snmp::sensor_kind(n).type ? 1 : 0;
    const std::size_t alarms = bench::alarm_states(document()).size();
    std::map<std::string, std::size_t> per_entry;
    for (const auto& [name, cell] : all) {
        // The entry is compared with a dot added, so that an entry ending in 1 does not also match
        // one ending in 10.
        const std::string text = "." + bench::snmp::oid_text(name);
        for (const auto& e : {kEntPhysicalEntry, kEntPhySensorEntry, kDeviceEntry, kAlarmEntry})
            if (text.rfind(e + ".", 0) == 0) ++per_entry[e];
    }
    // Columns times rows: three chassis, but sensors on two devices only. With 40 sensors that is
    // 17 * (3 + 80) = 1411. The other tables follow suit: typed sensors and alarm points count
    // twice, device rows three times, as a device has its row even before it has data.
    EXPECT_EQ(per_entry[kEntPhysicalEntry], 17 * (3 + 2 * sensors));
    EXPECT_EQ(per_entry[kEntPhySensorEntry], 8 * 2 * typed);
    EXPECT_EQ(per_entry[kDeviceEntry], 10u * 3);
    EXPECT_EQ(per_entry[kAlarmEntry], 3 * 2 * alarms);
    EXPECT_GT(typed, 10u);

    // GETNEXT from names that are not instances: between devices, past a device's last
    // sensor, a column beyond the table's, a partial index.
    struct Row {
        std::string after, next;
    };
    // The index of the first device's last sensor: with 40 sensors they run from 10001 to 10040.
    const std::uint32_t last = static_cast<std::uint32_t>(10000 + sensors);
    // Device 2 has a chassis and nothing else, so after 20000 comes 30000, and its alarm points
    // are skipped from {2, 2} to {2, 3, 1}. Column 1, the index, is not served, so asking after it
    // leads to column 2. {7, 10000, 5} is longer than an instance and sorts between 10000 and
    // 10001.
    const Row rows[] = {
        {join(kEntPhysicalEntry, {7, last}), join(kEntPhysicalEntry, {7, 20000})},
        {join(kEntPhysicalEntry, {7, 20000}), join(kEntPhysicalEntry, {7, 30000})},
        {join(kEntPhysicalEntry, {7, 20001}), join(kEntPhysicalEntry, {7, 30000})},
        {join(kEntPhysicalEntry, {1}), join(kEntPhysicalEntry, {2, 10000})},
        {join(kEntPhysicalEntry, {7, 10000, 5}), join(kEntPhysicalEntry, {7, 10001})},
        {join(kAlarmEntry, {2, 1}), join(kAlarmEntry, {2, 1, 1})},
        {join(kAlarmEntry, {2, 2}), join(kAlarmEntry, {2, 3, 1})},
        {join(kAlarmEntry, {3, 0}), join(kAlarmEntry, {3, 1, 1})},
        {".1.3.6.1.2.1.47.1.1.1", join(kEntPhysicalEntry, {2, 10000})},
    };
    for (const auto& r : rows) {
        const Oid after = oid(r.after);
        Subtree s = Subtree::TarvexObjects;
        // next wants to be told the subtree, so the one whose root is a prefix of the name is
        // looked up. The size is compared first, because std::equal would otherwise read past the
        // end of a short name.
        for (const Subtree t : bench::snmp::kSubtrees) {
            const Oid& root = bench::snmp::subtree_root(t);
            if (after.size() >= root.size() && std::equal(root.begin(), root.end(), after.begin()))
                s = t;
        }
        Oid name;
        Cell cell;
        ASSERT_TRUE(mib.next(s, after, name, cell)) << r.after;
        EXPECT_EQ("." + bench::snmp::oid_text(name), r.next) << r.after;
    }
    // Past the last instance of a subtree there is nothing.
    Oid name;
    Cell cell;
    // Columns end at 18, so a name in column 19 has nothing after it.
    EXPECT_FALSE(mib.next(Subtree::EntPhysicalTable, oid(join(kEntPhysicalEntry, {19})), name,
                          cell));
    // get, unlike next, takes exact instances: 20001 would be a sensor of the device without data,
    // and row 4 a fourth device.
    EXPECT_FALSE(mib.get(oid(join(kEntPhysicalEntry, {7, 20001})), cell));
    EXPECT_FALSE(mib.get(oid(join(kDeviceEntry, {2, 4})), cell));
}

TEST(SnmpMib, ADocumentOfAnotherShapeIsReadAnew) {
    Mib mib(devices({1001}), bench::snmp::SignalSet::Default, 1000);
    const std::size_t sensors = default_sensors().size();
    auto cell = [&](const std::string& name) {
        Cell c;
        EXPECT_TRUE(mib.get(oid(name), c)) << name;
        return c;
    };
    // make_shared copies doc, so the edits made to it between rounds do not reach a document the
    // Mib was given earlier.
    auto round = [&](std::uint64_t n, const Json::Value& doc, std::uint32_t now) {
        return mib.apply(0, update_of(report(n, 0, 1001, std::make_shared<const Json::Value>(doc))),
                         now);
    };
    const std::string voltage = "A面进线A相电压";
    const auto names = default_sensors();
    // find returns end() for a missing name, which makes k equal to the size; the ASSERT_LT below
    // catches that.
    const auto k = static_cast<std::uint32_t>(
        std::find(names.begin(), names.end(), voltage) - names.begin());
    ASSERT_LT(k, names.size());
    Json::Value doc = document();
    round(1, doc, 100);
    EXPECT_EQ(mib.last_change(), 100u);
    // The same shape: new readings, the same entities.
    doc[voltage] = 199.55;
    round(2, doc, 200);
    // 199.55 at precision 1 is 1995.5, served as 1996. The time of the last change stays at 100,
    // since it follows the set of entities and not their readings.
    EXPECT_EQ(cell(join(kEntPhySensorEntry, {4, 10001 + k})).number, 1996);
    EXPECT_EQ(mib.last_change(), 100u);
    // A signal more, then one fewer: the entities change, and say when.
    doc["A面进线新电压"] = 1.5;
    round(3, doc, 300);
    // The added name is picked up by the default set, so the device gains a sensor and the change
    // is stamped with this round's time.
    EXPECT_EQ(mib.devices()[0].sensors.size(), sensors + 1);
    EXPECT_EQ(mib.last_change(), 300u);
    doc.removeMember("A面进线新电压");
    round(4, doc, 400);
    EXPECT_EQ(mib.devices()[0].sensors.size(), sensors);
    EXPECT_EQ(mib.last_change(), 400u);
    // With the extra signal gone, the voltage is back at the index it had at first.
    EXPECT_EQ(cell(join(kEntPhysicalEntry, {7, 10001 + k})).text, voltage);
    // As many members, one of them another (not a sensor), and a point raised: read anew
    // all the same.
    std::string other;
    // Looks for a numeric member outside the default set, so that removing it leaves the sensors
    // alone.
    for (auto it = doc.begin(); it != doc.end() && other.empty(); ++it)
        if (it->isNumeric() && !bench::announced(it.name(), *it, bench::DiscoverySet::Summary))
            other = it.name();
    ASSERT_FALSE(other.empty());
    doc.removeMember(other);
    // One member out and one in leaves the count the same, so a check by size alone would take
    // this for the old shape.
    doc["又一个信号"] = 2.0;
    const std::string phase = "A面进线报警状态A相缺相";
    doc[phase] = "告警";
    const auto notes = round(5, doc, 500);
    // The raised point is the one event here; the exchanged member must not cause a notification.
    // The alarm's name is the second object of the notification.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].objects[1].second.text, phase);
    EXPECT_EQ(mib.last_change(), 400u);  // the sensors are the same
    EXPECT_EQ(mib.devices()[0].sensors.size(), sensors);
}

// Covers what the default set leaves out, and the table of rule reports, which is filled from the
// update's rules and not from the document.
TEST(SnmpMib, EveryNumericSignalAndTheRoundsRuleReports) {
    Mib mib(devices({1001}), bench::snmp::SignalSet::All, 1000);
    auto u = update_of(report(1, 0, 1001, document_with()));
    Json::Value rules(Json::arrayValue);
    Json::Value r(Json::objectValue);
    r["level"] = 2;
    r["key"] = "柜内温度";
    r["id"] = "T1";
    r["value_text"] = "31.5";
    r["description"] = "过温";
    r["active"] = true;
    // append copies r, so the same object can be altered and appended again as the second report.
    rules.append(r);
    r["key"] = "柜内湿度";
    r["active"] = false;
    rules.append(r);
    rules.append("not a report");  // skipped, not fatal
    u.rules = std::make_shared<const Json::Value>(rules);
    mib.apply(0, u, 10);
    std::size_t numeric = 0;
    for (auto it = document().begin(); it != document().end(); ++it)
        numeric += it->isNumeric() && !it->isBool() ? 1 : 0;
    EXPECT_EQ(mib.devices()[0].sensors.size(), numeric);
    // Shows that the two sets really differ on this fixture; otherwise the count above would prove
    // nothing about All.
    EXPECT_GT(numeric, default_sensors().size());
    const std::string rule_entry = ".1.3.6.1.3.4879.1.3.1";
    struct Row {
        std::string name;
        std::int64_t number;
        std::string text;
    };
    // The index is the device and then the report's place in the batch. Column 5 is 2 for the
    // active report and 1 for the other. A numeric cell has empty text and a text cell has number
    // 0, so both halves are compared in each row.
    const Row rows[] = {
        {join(rule_entry, {2, 1, 1}), 0, "柜内温度"}, {join(rule_entry, {3, 1, 1}), 0, "T1"},
        {join(rule_entry, {4, 1, 1}), 2, ""},         {join(rule_entry, {5, 1, 1}), 2, ""},
        {join(rule_entry, {5, 1, 2}), 1, ""},         {join(rule_entry, {6, 1, 1}), 0, "过温"},
        {join(rule_entry, {7, 1, 2}), 0, "31.5"},
    };
    for (const auto& row : rows) {
        Cell c;
        ASSERT_TRUE(mib.get(oid(row.name), c)) << row.name;
        EXPECT_EQ(c.number, row.number) << row.name;
        EXPECT_EQ(c.text, row.text) << row.name;
    }
    Cell c;
    // The string in the batch gets no row: two reports, so no third index.
    EXPECT_FALSE(mib.get(oid(join(rule_entry, {2, 1, 3})), c));
    // A round without reports of its own keeps the last batch; an empty batch empties it.
    mib.apply(0, update_of(report(2, 0, 1001, document_with())), 20);
    EXPECT_TRUE(mib.get(oid(join(rule_entry, {2, 1, 2})), c));
    // An empty array is not the same as a null pointer: the update before this one had no rules at
    // all and kept the batch.
    auto empty = update_of(report(3, 0, 1001, document_with()));
    empty.rules = std::make_shared<const Json::Value>(Json::arrayValue);
    mib.apply(0, empty, 30);
    EXPECT_FALSE(mib.get(oid(join(rule_entry, {2, 1, 1})), c));
}

TEST(SnmpMib, TheDevicesStateAndItsNotificationsFollowTheReports) {
    Mib mib(devices({1001}), bench::snmp::SignalSet::Default, 1000);
    const std::string surge = "主路防雷告警";  // raised in the fixture
    const std::string phase = "A面进线报警状态A相缺相";  // normal in the fixture
    // The steps below depend on these two starting values, so a changed fixture stops the test
    // here and not at some later mismatch.
    ASSERT_EQ(document()[surge].asString(), "告警");
    ASSERT_EQ(document()[phase].asString(), "正常");
    const Oid status = oid(join(kEntPhySensorEntry, {5, first_typed_sensor()}));
    const Oid state = oid(join(kDeviceEntry, {3, 1}));
    auto value = [&](const Oid& name) {
        Cell c;
        EXPECT_TRUE(mib.get(name, c)) << bench::snmp::oid_text(name);
        return c.number;
    };
    // Writes a notification as its OID followed by its non-empty texts, for example
    // "1.3.6.1.3.4879.0.3 read of block 12: timeout". Numeric objects are left out, which keeps
    // the expected strings short.
    auto traps = [](const std::vector<bench::snmp::Notification>& ns) {
        std::vector<std::string> out;
        for (const auto& n : ns) {
            std::string t = bench::snmp::oid_text(n.trap);
            for (const auto& [name, cell] : n.objects)
                if (cell.type == Cell::Type::Octets && !cell.text.empty()) t += " " + cell.text;
            out.push_back(t);
        }
        return out;
    };
    using V = std::vector<std::string>;
    const std::string raised = "1.3.6.1.3.4879.0.1", cleared = "1.3.6.1.3.4879.0.2",
                      lost = "1.3.6.1.3.4879.0.3", back = "1.3.6.1.3.4879.0.4";

    // The cache: data to serve, not current, and the state alarms are measured against.
    EXPECT_EQ(traps(mib.apply(0, update_of(report(0, 0, 1001, document_with({{surge, false}}))), 10)),
              V{});
    // 4 is the state of a device known from the cache alone. Its sensors have values but are
    // marked unavailable (2), as no round has confirmed them.
    EXPECT_EQ(value(state), 4);
    EXPECT_EQ(value(status), 2);
    // The first round: the surge alarm, normal in the cache, is raised.
    EXPECT_EQ(traps(mib.apply(0, update_of(report(1, 0, 1001, document_with())), 20)),
              V{raised + " " + surge});
    EXPECT_EQ(value(state), 1);
    EXPECT_EQ(value(status), 1);
    // A unit that stops answering: lost once, its sensors unavailable.
    EXPECT_EQ(traps(mib.apply(0, update_of(report(2, 0, 1001, nullptr)), 30)),
              V{lost + " read of block 12: timeout"});
    // A second failed round in a row is no new event.
    EXPECT_EQ(traps(mib.apply(0, update_of(report(3, 0, 1001, nullptr)), 40)), V{});
    EXPECT_EQ(value(state), 2);
    EXPECT_EQ(value(status), 2);
    // Back, with one alarm cleared and another raised on the way.
    EXPECT_EQ(traps(mib.apply(
                  0, update_of(report(4, 0, 1001, document_with({{surge, false}, {phase, true}}))),
                  50)),
              (V{back, raised + " " + phase, cleared + " " + surge}));
    EXPECT_EQ(value(status), 1);
    EXPECT_EQ(value(oid(join(kDeviceEntry, {5, 1}))), 2);  // rounds completed
    EXPECT_EQ(value(oid(join(kDeviceEntry, {6, 1}))), 2);  // and failed
    // A reason longer than the object holds is cut before a whole character.
    bench::RoundReport long_failure = report(5, 0, 1001, nullptr);
    // 250 letters and four characters of three bytes each make 262 bytes. One character fits,
    // giving 253; a second would make 256, past the 255 such a text can have, and must not be
    // split.
    long_failure.failure = std::string(250, 'x') + "超时超时";
    // The device had come back in round 4, so this failure counts as a new loss and is notified
    // again.
    ASSERT_EQ(mib.apply(0, update_of(long_failure), 60).size(), 1u);
    Cell failure;
    ASSERT_TRUE(mib.get(oid(join(kDeviceEntry, {7, 1})), failure));
    EXPECT_EQ(failure.text, std::string(250, 'x') + "超");
    // Brings the device back to the answering state, as a device already lost would give no
    // notification for being overdue.
    mib.apply(0, update_of(report(6, 0, 1001, document_with({{phase, true}}))), 70);
    // No round reported in time: lost as well.
    EXPECT_EQ(mib.check_overdue(std::chrono::steady_clock::now(), 1h).size(), 0u);
    // The time is an argument, so two hours can pass without waiting for them.
    const auto overdue = mib.check_overdue(std::chrono::steady_clock::now() + 2h, 1h);
    ASSERT_EQ(overdue.size(), 1u);
    EXPECT_EQ(bench::snmp::oid_text(overdue[0].trap), lost);
    // An overdue device has state 3, apart from the 2 of a failed round, though the notification
    // is the same.
    EXPECT_EQ(value(state), 3);
    EXPECT_EQ(value(status), 2);
}

TEST(SnmpOptions, FromTheCommandLine) {
    // ok says whether the command line is accepted, served whether options come out of it. Both
    // are needed, as a line that does not ask for SNMP is accepted and yields none. The last field
    // is the expected socket, or a part of the error text when the line is refused.
    struct Row {
        bool on;
        std::optional<std::string> agentx, signals;
        bool ok, served;
        std::string socket_or_error;
    };
    // A unix: prefix is taken off while tcp: stays, and tcp: needs both host and port. Naming a
    // socket turns the output on by itself; choosing signals does not, and is refused alone.
    const Row rows[] = {
        {false, {}, {}, true, false, ""},
        {true, {}, {}, true, true, "/var/agentx/master"},
        {false, std::string("/run/snmp/agentx"), {}, true, true, "/run/snmp/agentx"},
        {false, std::string("unix:/run/agentx"), std::string("all"), true, true, "/run/agentx"},
        {false, std::string("tcp:localhost:705"), {}, true, true, "tcp:localhost:705"},
        {false, std::string("tcp:localhost"), {}, false, false, "tcp:HOST:PORT"},
        {false, std::string("udp:host:705"), {}, false, false, "a socket path"},
        {false, std::string(""), {}, false, false, "give a socket path"},
        {true, {}, std::string("some"), false, false, "default or all"},
        {false, {}, std::string("all"), false, false, "give --snmp or --snmp-agentx"},
    };
    for (const auto& r : rows) {
        bench::SnmpCommandLine g;
        g.on = r.on;
        g.agentx = r.agentx;
        g.signals = r.signals;
        std::optional<bench::SnmpOptions> out;
        std::string error;
        EXPECT_EQ(bench::snmp_options_from(g, 1000, out, error), r.ok) << r.socket_or_error;
        EXPECT_EQ(out.has_value(), r.served) << r.socket_or_error;
        if (r.ok && out) {
            EXPECT_EQ(out->agentx_socket, r.socket_or_error);
        } else if (!r.ok) {
            EXPECT_NE(error.find(r.socket_or_error), std::string::npos) << error;
        }
    }
    // A relative path is made absolute; the update rate is the poll interval.
    bench::SnmpCommandLine g;
    g.agentx = "agentx.sock";
    std::optional<bench::SnmpOptions> out;
    std::string error;
    ASSERT_TRUE(bench::snmp_options_from(g, 2500, out, error)) << error;
    // Compared with the working directory of the test, against which the path is resolved.
    EXPECT_EQ(out->agentx_socket, (std::filesystem::current_path() / "agentx.sock").string());
    EXPECT_EQ(out->update_rate_ms, 2500u);
}

// --- Against a master agent -------------------------------------------------------------

struct Console {
    bench::SinkFaults faults;
    bench::HostFigures figures;
    bench::SinkContext context;
    std::mutex mutex;
    std::string lines;
    // The context points into this object and the lambda captures this, so a Console has to stay
    // where it was made. The mutex member already rules out copying it.
    Console() {
        context.faults = &faults;
        context.figures = &figures;
        context.print = [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex);
            lines += l;
        };
    }
    // Returns a copy made under the lock, so a test can search the text while the sink goes on
    // printing.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// Runs a sink against a real snmpd. SetUp starts the trap daemon but not the agent: a test calls
// start_agent itself, since one of them has to create its sink first.
class SnmpAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test's body as well, so no second sink is started in this
        // process.
        if (bench::snmp_subagent_used())
            GTEST_SKIP() << "net-snmp's subagent starts once a process: run each of these tests "
                            "in a process of its own, as ctest does (--gtest_filter)";
        for (const auto& [program, package] :
             {std::pair<const char*, const char*>{"snmpd", "snmpd"}, {"snmptrapd", "snmptrapd"},
              {"snmpwalk", "snmp"}}) {
            const std::string why = outputs_test::missing_program(program, package);
            ASSERT_TRUE(why.empty()) << why;
        }
        std::string why;
        ASSERT_TRUE(trapd.start(scratch / "trapd", why)) << why;
    }
    bool start_agent(std::string& why) { return snmpd.start(scratch / "snmpd", trapd.port(), why); }
    // A generous wait for the master's first answer: a loaded machine is slow to give it.
    std::unique_ptr<bench::Sink> sink_for(std::vector<unsigned int> ids,
                                          std::chrono::milliseconds connect_wait = 30s) {
        bench::SnmpOptions o;
        o.connect_wait = connect_wait;
        // The same path as Snmpd::socket(), spelled out because that one is valid only after start
        // has set the folder, and a sink may be made before the agent.
        o.agentx_socket = (scratch / "snmpd" / "agentx.sock").string();
        o.ping_seconds = 1;
        o.update_rate_ms = 1000;
        auto sink = bench::make_snmp_sink(o);
        std::string why;
        // start is expected to succeed even if no master answers within connect_wait;
        // JoinsAMasterThatStartsLater relies on it.
        EXPECT_TRUE(sink->start(devices(ids), console.context, why)) << why;
        return sink;
    }
    // Waits until the agent serves `oid` with `value`.
    bool wait_for(const std::string& name, const std::string& value,
                  std::chrono::milliseconds limit = 20s) {
        // A try runs snmpget anew. A failed call and an object not yet served both count as "not
        // yet".
        return wait_until(
            [&] {
                std::string why;
                const auto got = snmp_test::get(snmpd.port(), {name}, why);
                return got.count(name) && got.at(name) == value;
            },
            limit);
    }
    // The notifications of a kind received so far.
    std::vector<std::map<std::string, std::string>> traps_of(const std::string& trap) {
        std::vector<std::map<std::string, std::string>> out;
        // The whole log is read again, so counts grow over a test and are compared as totals.
        // count guards the operator[] after it, which would insert a missing key.
        for (auto& n : trapd.notifications())
            if (n.count(kTrapOid) && n[kTrapOid] == trap) out.push_back(n);
        return out;
    }

    outputs_test::Scratch scratch;
    snmp_test::Snmptrapd trapd;
    snmp_test::Snmpd snmpd;
    // The sinks are local to the test bodies and so are destroyed before this member, whose
    // faults, figures and print function they were handed.
    Console console;
};

TEST_F(SnmpAgent, TheTablesReadBackAsTheDocument) {
    std::string why;
    ASSERT_TRUE(start_agent(why)) << why;
    auto sink = sink_for({1001, 1002});
    EXPECT_NE(console.text().find("snmp: serving 2 device(s)"), std::string::npos)
        << console.text();
    sink->report(report(1, 0, 1001, document_with()));
    sink->report(report(1, 1, 1002, document_with()));
    // Waits on the device that was reported last before the tables are walked.
    ASSERT_TRUE(wait_for(join(kDeviceEntry, {3, 2}), "1")) << console.text();

    const auto entities = snmp_test::walk(snmpd.port(), kEntPhysicalEntry, why);
    ASSERT_FALSE(entities.empty()) << why;
    const auto sensors = snmp_test::walk(snmpd.port(), kEntPhySensorEntry, why);
    ASSERT_FALSE(sensors.empty()) << why;
    const auto names = default_sensors();
    for (std::uint32_t d = 0; d < 2; ++d) {
        // 10000 for the first device and 20000 for the second, with sensor k at chassis + 1 + k.
        const std::uint32_t chassis = (d + 1) * 10000;
        EXPECT_EQ(entities.at(join(kEntPhysicalEntry, {5, chassis})), "3");  // chassis(3)
        EXPECT_EQ(entities.at(join(kEntPhysicalEntry, {7, chassis})),
                  snmp_test::hex("TARVEX_ORI " + std::to_string(1001 + d)));
        std::size_t rows = 0;
        for (std::uint32_t k = 0; k < names.size(); ++k) {
            const std::uint32_t index = chassis + 1 + k;
            const std::string& name = names[k];
            EXPECT_EQ(entities.at(join(kEntPhysicalEntry, {7, index})), snmp_test::hex(name));
            EXPECT_EQ(entities.at(join(kEntPhysicalEntry, {5, index})), "8");  // sensor(8)
            // Column 4 says what the entity is contained in: a sensor hangs below its own device's
            // chassis.
            EXPECT_EQ(entities.at(join(kEntPhysicalEntry, {4, index})), std::to_string(chassis));
            const auto kind = bench::snmp::sensor_kind(name);
            const std::string value = join(kEntPhySensorEntry, {4, index});
            // Such a signal is an entity with a name but must have no row in the sensor table.
            if (kind.type == 0) {
                EXPECT_EQ(sensors.count(value), 0u) << name;
                continue;
            }
            ++rows;
            // The reading as the document has it, at the precision the object says.
            const double reading = document()[name].asDouble();
            EXPECT_EQ(sensors.at(join(kEntPhySensorEntry, {1, index})), std::to_string(kind.type));
            EXPECT_EQ(sensors.at(join(kEntPhySensorEntry, {3, index})),
                      std::to_string(kind.precision));
            // Worked out from the document and not with sensor_value, so an error there would
            // show.
            EXPECT_EQ(sensors.at(value),
                      std::to_string(std::llround(reading * std::pow(10.0, kind.precision))))
                << name;
            EXPECT_EQ(sensors.at(join(kEntPhySensorEntry, {5, index})), "1") << name;  // ok
            // The update rate in milliseconds, as sink_for set it.
            EXPECT_EQ(sensors.at(join(kEntPhySensorEntry, {8, index})), "1000");
        }
        EXPECT_GT(rows, 10u);
    }
    // The units' own table and the alarm points: the console's active alarms raised.
    const auto own = snmp_test::walk(snmpd.port(), ".1.3.6.1.3.4879.1", why);
    ASSERT_FALSE(own.empty()) << why;
    EXPECT_EQ(own.at(join(kDeviceEntry, {2, 1})), "1001");
    EXPECT_EQ(own.at(join(kDeviceEntry, {2, 2})), "1002");
    EXPECT_EQ(own.at(join(kDeviceEntry, {5, 1})), "1");
    // Column 10 gives the entPhysicalIndex of the device's chassis, which leads from this table to
    // the entities.
    EXPECT_EQ(own.at(join(kDeviceEntry, {10, 2})), "20000");
    std::vector<std::string> raised;
    const auto points = bench::alarm_states(document());
    for (std::uint32_t k = 0; k < points.size(); ++k) {
        // Alarm points are numbered from 1 in the order alarm_states lists them, so point k of the
        // vector is row k + 1 of the device.
        EXPECT_EQ(own.at(join(kAlarmEntry, {2, 1, k + 1})), snmp_test::hex(points[k].first));
        if (own.at(join(kAlarmEntry, {3, 1, k + 1})) == "2") raised.push_back(points[k].first);
    }
    // 2 is the raised state. Comparing whole vectors checks the order along with the names.
    EXPECT_EQ(raised, bench::active_alarms(document()));
    EXPECT_EQ(own.at(join(kDeviceEntry, {11, 1})), std::to_string(raised.size()));
    sink->stop();
    EXPECT_EQ(console.faults.total(), 0u);
}

TEST_F(SnmpAgent, SensorsAndNotificationsFollowTheRounds) {
    std::string why;
    ASSERT_TRUE(start_agent(why)) << why;
    auto sink = sink_for({1001});
    const std::string status = join(kEntPhySensorEntry, {5, first_typed_sensor()});
    sink->report(report(1, 0, 1001, document_with()));
    ASSERT_TRUE(wait_for(status, "1"));
    // The first round's raised alarms, each a notification.
    const auto active = bench::active_alarms(document());
    // No cached document came before, so there is no earlier state and each alarm raised in the
    // first round counts as a change.
    ASSERT_TRUE(wait_until([&] { return traps_of(".1.3.6.1.3.4879.0.1").size() == active.size(); },
                           20s))
        << trapd.notifications().size();

    sink->report(report(2, 0, 1001, nullptr));
    ASSERT_TRUE(wait_for(status, "2"));  // unavailable
    ASSERT_TRUE(wait_until([&] { return traps_of(".1.3.6.1.3.4879.0.3").size() == 1; }, 20s));
    const auto lost = traps_of(".1.3.6.1.3.4879.0.3")[0];
    // The objects in a notification carry their row: column 2, the data id, and column 7, the
    // reason, both of device row 1.
    EXPECT_EQ(lost.at(join(kDeviceEntry, {2, 1})), "1001");
    EXPECT_EQ(lost.at(join(kDeviceEntry, {7, 1})), snmp_test::hex("read of block 12: timeout"));
    // Walks the whole status column, as a failed round has to mark the other sensors too and not
    // just the one waited for.
    const auto sensors = snmp_test::walk(snmpd.port(), join(kEntPhySensorEntry, {5}), why);
    ASSERT_FALSE(sensors.empty()) << why;
    for (const auto& [name, value] : sensors) EXPECT_EQ(value, "2") << name;

    const std::string phase = "A面进线报警状态A相缺相";
    sink->report(report(3, 0, 1001, document_with({{phase, true}})));
    ASSERT_TRUE(wait_for(status, "1"));
    ASSERT_TRUE(wait_until([&] { return traps_of(".1.3.6.1.3.4879.0.4").size() == 1; }, 20s));
    // The fixture's own alarms were already raised before the failed round and must not be sent
    // again, so the total grows by one.
    ASSERT_TRUE(wait_until(
        [&] { return traps_of(".1.3.6.1.3.4879.0.1").size() == active.size() + 1; }, 20s));
    bool named = false;
    for (const auto& t : traps_of(".1.3.6.1.3.4879.0.1"))
        for (const auto& [name, value] : t) named = named || value == snmp_test::hex(phase);
    EXPECT_TRUE(named);
    // The plain fixture has this point normal, so the round clears exactly one alarm.
    sink->report(report(4, 0, 1001, document_with()));
    ASSERT_TRUE(wait_until([&] { return traps_of(".1.3.6.1.3.4879.0.2").size() == 1; }, 20s));
    sink->stop();
}

// The restart happens behind the sink's back: the test tells it nothing and expects it to find
// out.
TEST_F(SnmpAgent, RejoinsAMasterThatRestarts) {
    std::string why;
    ASSERT_TRUE(start_agent(why)) << why;
    auto sink = sink_for({1001});
    sink->report(report(1, 0, 1001, document_with()));
    const std::string data_id = join(kDeviceEntry, {2, 1});
    ASSERT_TRUE(wait_for(data_id, "1001"));
    ASSERT_TRUE(snmpd.restart(why)) << why;
    // The new snmpd process knows nothing of earlier registrations, so an answer to this object
    // means that the subagent has joined again.
    ASSERT_TRUE(wait_for(data_id, "1001", 30s)) << console.text();
    EXPECT_TRUE(wait_until(
        [&] { return console.text().find("snmp: rejoined the master agent at") != std::string::npos; },
        5s))
        << console.text();
    // Served as before, and the rounds go on.
    sink->report(report(2, 0, 1001, document_with()));
    // One round was completed before the restart and one after; 2 shows that the count was carried
    // over.
    EXPECT_TRUE(wait_for(join(kDeviceEntry, {5, 1}), "2"));
    sink->stop();
}

TEST_F(SnmpAgent, JoinsAMasterThatStartsLater) {
    // No agent is running yet, and the short wait keeps the test from sitting through the default
    // 30 seconds.
    auto sink = sink_for({1001}, 200ms);
    EXPECT_NE(console.text().find("snmp: no master agent at"), std::string::npos)
        << console.text();
    // Reported while there is no master to serve it to.
    sink->report(report(1, 0, 1001, document_with()));
    std::string why;
    ASSERT_TRUE(start_agent(why)) << why;
    EXPECT_TRUE(wait_for(join(kDeviceEntry, {2, 1}), "1001", 30s)) << console.text();
    EXPECT_NE(console.text().find("snmp: joined the master agent at"), std::string::npos)
        << console.text();
    sink->stop();
}

}  // namespace
