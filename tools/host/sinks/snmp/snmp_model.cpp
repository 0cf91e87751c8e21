/*
 * Keeps a per-device picture of the latest reports and serves it as SNMP tables: physical
 * entities, sensors, devices, alarm points and rules. A report goes in through Mib::apply, which
 * either refreshes the stored readings in place or rebuilds the device's lists, then compares
 * alarm points with the previous ones and returns the notifications to send. Queries come in
 * through get and next, which find the table by OID prefix and share the same cell functions, so a
 * walk and a direct read give the same values. Row numbers are derived from positions in the
 * stored vectors, so the order of those vectors is part of what a manager sees. Changing a sensor
 * list therefore moves indexes and must also move the last-change time.
 */
#include "snmp_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "signal_units.h"
#include "sinks/mqtt/mqtt_discovery.h"
#include "summary.h"

namespace bench::snmp {

namespace {

const Oid kEntPhysicalTable{1, 3, 6, 1, 2, 1, 47, 1, 1, 1};
const Oid kEntPhysicalEntry{1, 3, 6, 1, 2, 1, 47, 1, 1, 1, 1};
const Oid kEntLastChangeTime{1, 3, 6, 1, 2, 1, 47, 1, 4, 1};
const Oid kEntPhySensorTable{1, 3, 6, 1, 2, 1, 99, 1, 1};
const Oid kEntPhySensorEntry{1, 3, 6, 1, 2, 1, 99, 1, 1, 1};
const Oid kTarvexMib{1, 3, 6, 1, 3, 4879};
const Oid kTarvexObjects{1, 3, 6, 1, 3, 4879, 1};
const Oid kSnmpTrapOid{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// Returns a new OID and leaves the base untouched, so the shared constants can serve as prefixes
// for columns, instances and traps.
Oid join(const Oid& base, std::initializer_list<std::uint32_t> more) {
    Oid out = base;
    out.insert(out.end(), more);
    return out;
}

// These are built at start-up from kTarvexObjects, so they have to stay below it in this file:
// initialisation runs in order of definition.
const Oid kDeviceEntry = join(kTarvexObjects, {1, 1});
const Oid kAlarmEntry = join(kTarvexObjects, {2, 1});
const Oid kRuleEntry = join(kTarvexObjects, {3, 1});

// Columns of the tarvexDeviceEntry, tarvexAlarmEntry and tarvexRuleEntry.
enum DeviceColumn : std::uint32_t {
    // Numbering starts at 2 and continues by one for each name, so the last column here is 11. The
    // bounds in kTarvexTables and the cases in device_cell depend on these values; a column added
    // at the end needs both changed.
    kDeviceDataId = 2,
    kDeviceState,
    kDeviceLastRound,
    kDeviceRoundsCompleted,
    kDeviceRoundsFailed,
    kDeviceFailure,
    kDeviceLine,
    kDeviceUnit,
    kDeviceChassis,
    kDeviceActiveAlarms,
};
enum AlarmColumn : std::uint32_t { kAlarmName = 2, kAlarmState, kAlarmLastChange };
enum RuleColumn : std::uint32_t {
    kRuleKey = 2,
    kRuleId,
    kRuleLevel,
    kRuleState,
    kRuleDescription,
    kRuleValueText,
};

constexpr const char* kModel = "TARVEX_ORI";
// DateAndTime's "unknown", as ENTITY-MIB's entPhysicalMfgDate spells it.
const std::string kNoDate(8, '\0');

bool starts_with(const Oid& oid, const Oid& prefix) {
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

Cell integer(std::int64_t n) { return Cell{Cell::Type::Integer, n, {}, {}}; }
// Only the low 32 bits are kept, because the value goes out as a 32-bit quantity: 4294967297
// becomes 1.
Cell gauge(std::uint64_t n) {
    return Cell{Cell::Type::Gauge, static_cast<std::int64_t>(n & 0xffffffffu), {}, {}};
}
// The totals are kept wider than the wire type, and the mask gives the wrap a 32-bit counter is
// expected to make: after 4294967295 comes 0.
Cell counter(std::uint64_t n) {
    return Cell{Cell::Type::Counter, static_cast<std::int64_t>(n & 0xffffffffu), {}, {}};
}
Cell ticks(std::uint32_t n) { return Cell{Cell::Type::Ticks, n, {}, {}}; }
// Texts are SnmpAdminString or the MIB's TarvexUtf8String: at most 255 bytes, cut before a
// character that would not fit whole.
Cell octets(std::string s) {
    if (s.size() > 255) {
        // s[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
        // would split a character, so it moves back to that character's lead byte. A two-byte
        // character at offsets 254 and 255 moves the cut from 255 to 254, and the text ends up 254
        // bytes long.
        std::size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
        s.resize(cut);
    }
    return Cell{Cell::Type::Octets, 0, std::move(s), {}};
}

// DateAndTime in UTC (11 octets).
std::string date_and_time(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Tenths of a second within the current second: 1234 ms leaves 234 after the remainder, and
    // 234 / 100 gives 2.
    const long deci =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() %
                          1000 / 100);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // The year takes two octets, high byte first: 2025 is 0x07E9 and goes out as 7 and 233. Every
    // other part fits in one octet.
    const int year = tm.tm_year + 1900;
    std::string out;
    out += static_cast<char>((year >> 8) & 0xff);
    out += static_cast<char>(year & 0xff);
    for (const int part : {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec})
        out += static_cast<char>(part);
    out += static_cast<char>(deci);
    // The direction and the zero hours and minutes from UTC complete the 11 octets. They hold
    // because gmtime_r was used above; local time would need a real offset here.
    out += '+';
    out += '\0';
    out += '\0';
    return out;
}

// The first single-component index greater than the suffix `after` may start at.
std::uint64_t first_after(const Oid& after) {
    // The sum is made in 64 bits so that an index of 4294967295 moves on to 4294967296, past every
    // row, instead of wrapping to 0 and restarting the walk. Further components are ignored: after
    // {5, 1} the next single index is still 6, since {5} sorts before {5, 1}.
    return after.empty() ? 0 : static_cast<std::uint64_t>(after[0]) + 1;
}

}  // namespace

// Describes one table to the generic get and next code: the kind selects the row iteration and
// cell function, and the bounds say which columns exist.
struct Mib::Table {
    enum class Kind { Entity, Sensor, Device, Alarm, Rule };
    Kind kind;
    // Held by reference, so a Table must be given an OID that outlives it; the ones in this file
    // point at namespace constants.
    const Oid& entry;
    std::uint32_t first, last;  // the accessible columns
};

namespace {

const Mib::Table* tables_of(Subtree s, std::size_t& count);

}  // namespace

const Oid& subtree_root(Subtree s) {
    switch (s) {
        case Subtree::EntPhysicalTable: return kEntPhysicalTable;
        case Subtree::EntLastChangeTime: return kEntLastChangeTime;
        case Subtree::EntPhySensorTable: return kEntPhySensorTable;
        case Subtree::TarvexObjects: return kTarvexObjects;
    }
    return kTarvexObjects;
}

const Oid& tarvex_mib() { return kTarvexMib; }
const Oid& snmp_trap_oid() { return kSnmpTrapOid; }

// Dotted form without a leading dot: {1, 3, 6} gives "1.3.6", and an empty OID gives an empty
// string.
std::string oid_text(const Oid& oid) {
    std::string out;
    for (const auto part : oid) {
        if (!out.empty()) out += '.';
        out += std::to_string(part);
    }
    return out;
}

// The match is exact, including case. On any other text the result is false and out keeps its
// earlier value.
bool parse_signal_set(const std::string& text, SignalSet& out) {
    if (text == "default") out = SignalSet::Default;
    else if (text == "all") out = SignalSet::All;
    else return false;
    return true;
}

// Works from the name alone, through signal_unit. The type it finds decides whether the signal
// gets a row in the sensor table: type 0 keeps it out, while the entity table lists it all the
// same.
SensorKind sensor_kind(const std::string& name) {
    const SignalUnit u = signal_unit(name);
    SensorKind k;
    k.units = u.unit;
    k.precision = u.decimals;
    // Signals that are not measurements keep the default type and scale, even if their unit text
    // would match an entry below.
    if (u.kind != SignalKind::Measurement) return k;
    // The unit's mains: every voltage it measures is AC.
    static const std::map<std::string, std::pair<int, int>> kTypes = {
        {"V", {3, 9}},  {"A", {5, 9}},   {"kW", {6, 10}},
        {"Hz", {7, 9}}, {"°C", {8, 9}}, {"%RH", {9, 9}},
    };
    const auto it = kTypes.find(k.units);
    if (it != kTypes.end()) {
        k.type = it->second.first;
        k.scale = it->second.second;
    }
    return k;
}

// Turns a reading into the fixed-point integer that goes with its precision: 23.456 at precision 1
// is 234.56, rounded to 235. The reader divides by the same power of ten.
bool sensor_value(double reading, int precision, std::int32_t& out) {
    const double scaled = std::round(reading * std::pow(10.0, precision));
    // The test has to precede the cast, since converting NaN, infinity or a number outside the
    // int32 range is undefined. The limit of 1e9 on either side lies within that range.
    if (!std::isfinite(scaled) || std::fabs(scaled) > 1e9) {
        out = 0;
        return false;
    }
    out = static_cast<std::int32_t>(scaled);
    return true;
}

// Reports each point of `now` whose state differs, by its position in `now`. Points that have
// disappeared are not reported. With known false there is no earlier state to trust, so raised
// points come out as changes and normal ones do not.
std::vector<AlarmChange> alarm_changes(const std::vector<AlarmPoint>& before,
                                       const std::vector<AlarmPoint>& now, bool known) {
    std::vector<AlarmChange> out;
    // The same points as before, as round after round: by place, without a lookup.
    bool same = known && before.size() == now.size();
    // Positions may only be compared if every name matches at its place; one inserted or renamed
    // point sends the whole comparison to the lookup by name.
    for (std::size_t i = 0; same && i < now.size(); ++i) same = before[i].name == now[i].name;
    if (same) {
        for (std::size_t i = 0; i < now.size(); ++i)
            if (now[i].raised != before[i].raised) out.push_back({i, now[i].raised});
        return out;
    }
    std::map<std::string, bool> was;
    if (known)
        for (const auto& p : before) was.emplace(p.name, p.raised);
    for (std::size_t i = 0; i < now.size(); ++i) {
        const auto it = was.find(now[i].name);
        // A point not seen before counts as normal until then.
        const bool raised_before = it != was.end() && it->second;
        if (now[i].raised != raised_before) out.push_back({i, now[i].raised});
    }
    return out;
}

// The order of the devices given here is fixed for the life of the model: position 0 becomes table
// index 1, and the entity indexes and the device argument of apply follow from it.
Mib::Mib(const std::vector<SinkDevice>& devices, SignalSet set, std::uint32_t update_rate_ms)
    : set_(set), update_rate_ms_(update_rate_ms) {
    devices_.resize(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) devices_[i].device = devices[i];
}

namespace {

// What to do with one document member, kept by its position so that a later document of the same
// shape needs no name lookups.
enum Plan : std::uint8_t { kSkip, kSensor, kAlarmPoint };

// The view points into the document's own storage and is usable only while the document lives;
// names that are kept are copied into strings.
std::string_view member_name(const Json::Value::const_iterator& it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The alarm points as the console and the live view tell them.
bool alarm_text(const Json::Value& v, bool& raised) { return alarm_point(v, raised); }

// A boolean is excluded explicitly, so it cannot become a reading of 0 or 1.
bool reading(const Json::Value& v) { return v.isNumeric() && !v.isBool(); }

// A hash of the members' names, eight bytes at a step (a document has a thousand names,
// read every round): each name's length and words mixed in by multiplication.
std::uint64_t add_name(std::uint64_t h, std::string_view name) {
    constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ull;
    // Mixing in the length first marks where a name ends, so "ab", "c" and "a", "bc" do not feed
    // the same sequence into the hash.
    h = (h ^ name.size()) * kMix;
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        std::uint64_t w;
        // memcpy is used because a name need not be aligned for a 64-bit read.
        std::memcpy(&w, name.data() + i, 8);
        h = (h ^ w) * kMix;
        h ^= h >> 29;
    }
    // The last 0 to 7 bytes are padded with zeros. A name of 11 bytes takes one full step and
    // leaves 3 bytes here.
    std::uint64_t tail = 0;
    std::memcpy(&tail, name.data() + i, name.size() - i);
    h = (h ^ tail) * kMix;
    return h ^ (h >> 32);
}
// Both passes must start from the same seed, or the hash of an unchanged document would never
// equal the stored one.
constexpr std::uint64_t kShapeSeed = 14695981039346656037ull;

// A document of the shape the last one had, in one pass: the readings and the points'
// states taken in place (`points` the device's points with the new states). False, with
// nothing to be relied on, when its shape differs.
bool take_same_shape(DeviceView& v, const Json::Value& doc, std::vector<AlarmPoint>& points) {
    // The plan is read by position below, so its length has to equal the member count. An empty
    // plan means that no shape has been learnt yet.
    if (v.plan.empty() || doc.size() != v.plan.size()) return false;
    // The new states go into a copy. v.alarms must keep the old ones, because apply compares the
    // two afterwards.
    points = v.alarms;
    std::uint64_t h = kShapeSeed;
    // i runs over the members, s over the sensors and a over the alarm points. This pairing works
    // because the plan, sensors and points were all filled in the document's iteration order.
    std::size_t i = 0, s = 0, a = 0;
    const auto end = doc.end();
    for (auto it = doc.begin(); it != end; ++it, ++i) {
        h = add_name(h, member_name(it));
        const Json::Value& value = *it;
        bool raised = false;
        switch (v.plan[i]) {
            case kSensor:
                if (!reading(value) || s >= v.sensors.size()) return false;
                // Written before the names have been verified, so a later false leaves v.sensors
                // partly overwritten. The caller must then run take_new_shape, which replaces the
                // list.
                v.sensors[s++].reading = value.asDouble();
                break;
            case kAlarmPoint:
                if (!alarm_text(value, raised) || a >= points.size()) return false;
                points[a++].raised = raised;
                break;
            default:
                // A member that was skipped before but now reads as an alarm point needs a place
                // in the list, which only a rebuild can give it.
                if (alarm_text(value, raised)) return false;
                break;
        }
    }
    // The names are confirmed only here, after the last member. The two counts make sure that no
    // sensor or point was left with its old value.
    return h == v.shape && s == v.sensors.size() && a == points.size();
}

// Any other document: the list of sensors anew (their place kept where the names are the
// same, so that entPhysicalIndex stays) and the plan of its shape; true when the list
// changed.
bool take_new_shape(DeviceView& v, const Json::Value& doc, SignalSet set,
                    std::vector<AlarmPoint>& points) {
    const DiscoverySet which = set == SignalSet::All ? DiscoverySet::All : DiscoverySet::Summary;
    std::vector<Sensor> sensors;
    // Members start out as skipped, so the branches below need to mark only those they take.
    v.plan.assign(doc.size(), kSkip);
    points.clear();
    std::uint64_t h = kShapeSeed;
    std::size_t i = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it, ++i) {
        const std::string_view view = member_name(it);
        h = add_name(h, view);
        const Json::Value& value = *it;
        bool raised = false;
        if (alarm_text(value, raised)) {
            v.plan[i] = kAlarmPoint;
            // The change time starts at 0 and is filled in further down for points that were
            // already known.
            points.push_back(AlarmPoint{std::string(view), raised, 0});
            continue;
        }
        // Sensors occupy positions 1 to kEntityStride - 1 after their chassis. One more would land
        // on the next device's chassis index, so any beyond that are left out.
        if (!reading(value) || sensors.size() + 1 >= kEntityStride) continue;
        const std::string name(view);
        if (!announced(name, value, which)) continue;
        v.plan[i] = kSensor;
        Sensor s;
        s.name = name;
        s.kind = sensor_kind(name);
        s.reading = value.asDouble();
        s.present = true;
        sensors.push_back(std::move(s));
    }
    v.shape = h;
    // Only names and their order count as a change, since these determine the index of each
    // sensor; new readings alone do not. This must be worked out before the old list is
    // overwritten.
    bool changed = sensors.size() != v.sensors.size();
    for (std::size_t k = 0; !changed && k < sensors.size(); ++k)
        changed = sensors[k].name != v.sensors[k].name;
    v.sensors = std::move(sensors);
    // Holds the positions of the sensors that have a type, in ascending order. next_sensor does a
    // binary search on it and depends on that order.
    v.typed.clear();
    for (std::size_t k = 0; k < v.sensors.size(); ++k)
        if (v.sensors[k].kind.type != 0) v.typed.push_back(static_cast<std::uint32_t>(k));
    // The time of each point's last change goes with its name.
    std::map<std::string, std::uint32_t> changed_at;
    // v.alarms still holds the previous points here, as apply replaces it only after this function
    // returns.
    for (const auto& p : v.alarms) changed_at.emplace(p.name, p.changed);
    for (auto& p : points) {
        const auto it = changed_at.find(p.name);
        if (it != changed_at.end()) p.changed = it->second;
    }
    return changed;
}

// Tolerates any input: something other than an array gives an empty list, elements that are not
// objects are dropped, and a field that is absent or of the wrong type becomes 0, empty or
// inactive. Dropped elements do not use up a row number.
std::vector<RuleReport> rules_of(const Json::Value& rules) {
    std::vector<RuleReport> out;
    if (!rules.isArray()) return out;
    for (const auto& r : rules) {
        if (!r.isObject()) continue;
        RuleReport x;
        x.level = r["level"].isInt() ? r["level"].asInt() : 0;
        x.key = r["key"].isString() ? r["key"].asString() : "";
        x.id = r["id"].isString() ? r["id"].asString() : "";
        x.value_text = r["value_text"].isString() ? r["value_text"].asString() : "";
        x.description = r["description"].isString() ? r["description"].asString() : "";
        x.active = r["active"].isBool() && r["active"].asBool();
        out.push_back(std::move(x));
    }
    return out;
}

}  // namespace

// Takes one device's update into the model and returns the notifications it causes. `now` is the
// agent's time in hundredths of a second, the unit of the stored ticks. An unknown device position
// changes nothing.
std::vector<Notification> Mib::apply(std::size_t device, const DeviceUpdate& u,
                                     std::uint32_t now) {
    std::vector<Notification> out;
    if (device >= devices_.size()) return out;
    DeviceView& v = devices_[device];
    // Round totals and rules are taken before the report check, so an update without a report
    // still brings them up to date.
    v.completed += u.completed_rounds;
    v.failed += u.failed_rounds;
    if (u.rules) v.rules = rules_of(*u.rules);
    if (!u.has_report) return out;
    // Any report counts as a sign of life, including a failed one; check_overdue measures from
    // here.
    v.last_report = std::chrono::steady_clock::now();
    if (u.completed && u.document && u.document->isObject()) {
        // Must be read before the state is overwritten below, or the recovery would go unnoticed.
        const bool was_lost = v.state == DeviceState::Failed || v.state == DeviceState::Overdue;
        std::vector<AlarmPoint> points;
        // The rebuild runs only if the quick pass fails, and the last-change time moves only if
        // the rebuild found a different sensor list.
        if (!take_same_shape(v, *u.document, points) &&
            take_new_shape(v, *u.document, set_, points))
            last_change_ = now;
        // Needs the old points in v.alarms, so it comes before the move below. On the first data
        // has_data is still false, and each point already raised counts as a change.
        const auto changes = alarm_changes(v.alarms, points, v.has_data);
        // Only a live round stamps change times and sends notifications. Other reports fill the
        // tables and set the state to Cached, without announcing anything.
        const bool round = u.kind == ReportKind::Round;
        if (round)
            for (const auto& c : changes) points[c.point].changed = now;
        v.alarms = std::move(points);
        v.state = round ? DeviceState::Current : DeviceState::Cached;
        v.failure.clear();
        v.data_at = u.at;
        // The age of the data in hundredths of a second, from the wall clock, since u.at is a
        // wall-clock time.
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now() - u.at)
                             .count() /
                         10;
        // Converts the age to the agent's time scale and clamps it at both ends: with now at 500,
        // an age of 120 gives 380, an age of 600 gives 0, and data stamped in the future give 500.
        v.updated = age <= 0 ? now : age >= now ? 0 : now - static_cast<std::uint32_t>(age);
        v.has_data = true;
        // Built only now because the notification functions read the state and points from the
        // model, which have to be the new ones. The recovery precedes the alarms found in the same
        // round.
        if (round && was_lost) out.push_back(device_notification(device, false));
        if (round)
            for (const auto& c : changes) out.push_back(alarm_notification(device, c.point));
    } else if (u.kind == ReportKind::Round) {
        const bool was_lost = v.state == DeviceState::Failed || v.state == DeviceState::Overdue;
        // Readings and alarm points stay as they were; the state alone marks them as old.
        v.state = DeviceState::Failed;
        v.failure = u.failure.empty() ? "round failed" : u.failure;
        // Sent on the transition only: further failed rounds, or a failure after the device was
        // already overdue, update the text without another notification.
        if (!was_lost) out.push_back(device_notification(device, true));
    }
    return out;
}

std::vector<Notification> Mib::check_overdue(std::chrono::steady_clock::time_point at,
                                             std::chrono::steady_clock::duration limit) {
    std::vector<Notification> out;
    for (std::size_t d = 0; d < devices_.size(); ++d) {
        DeviceView& v = devices_[d];
        // Only a device with current data can become overdue, so the state change below also
        // limits this to one notification per silence. A gap exactly equal to the limit is still
        // in time.
        if (v.state != DeviceState::Current || at - v.last_report <= limit) continue;
        v.state = DeviceState::Overdue;
        // Set before the notification is built, since that copies the text. The cast drops
        // fractions: a gap of 90.7 s is reported as 90 s.
        v.failure = "no round reported for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(at - v.last_report)
                            .count()) +
                    " s";
        out.push_back(device_notification(d, true));
    }
    return out;
}

// Reads the state and failure text from the model, so callers update those first. The trap number
// ends in 0.3 for a loss and 0.4 for a return, and only a loss carries the failure text.
Notification Mib::device_notification(std::size_t device, bool lost) const {
    const DeviceView& v = devices_[device];
    // Table indexes start at 1 while the vectors start at 0; the instances named here are the ones
    // device_cell answers for.
    const auto slot = static_cast<std::uint32_t>(device + 1);
    Notification n;
    n.trap = join(kTarvexMib, {0, lost ? 3u : 4u});
    n.objects.emplace_back(join(kDeviceEntry, {kDeviceDataId, slot}), gauge(v.device.data_id));
    n.objects.emplace_back(join(kDeviceEntry, {kDeviceState, slot}),
                           integer(static_cast<int>(v.state)));
    if (lost) n.objects.emplace_back(join(kDeviceEntry, {kDeviceFailure, slot}), octets(v.failure));
    return n;
}

// `point` is a position in v.alarms as it stands now, so the new points must be stored before the
// call. The trap number ends in 0.1 for a raised point and 0.2 for a cleared one.
Notification Mib::alarm_notification(std::size_t device, std::size_t point) const {
    const DeviceView& v = devices_[device];
    const auto slot = static_cast<std::uint32_t>(device + 1);
    const auto k = static_cast<std::uint32_t>(point + 1);
    const AlarmPoint& p = v.alarms[point];
    Notification n;
    n.trap = join(kTarvexMib, {0, p.raised ? 1u : 2u});
    n.objects.emplace_back(join(kDeviceEntry, {kDeviceDataId, slot}), gauge(v.device.data_id));
    n.objects.emplace_back(join(kAlarmEntry, {kAlarmName, slot, k}), octets(p.name));
    // The same 2 for raised and 1 for normal as alarm_cell returns; the two need to stay in step.
    n.objects.emplace_back(join(kAlarmEntry, {kAlarmState, slot, k}), integer(p.raised ? 2 : 1));
    return n;
}

namespace {

const Mib::Table kEntityTables[] = {{Mib::Table::Kind::Entity, kEntPhysicalEntry, 2, 18}};
const Mib::Table kSensorTables[] = {{Mib::Table::Kind::Sensor, kEntPhySensorEntry, 1, 8}};
// Kept in ascending order of entry OID, because Mib::next takes the first table that yields a row.
// The last number in each line must equal the highest column of the matching enum.
const Mib::Table kTarvexTables[] = {
    {Mib::Table::Kind::Device, kDeviceEntry, 2, 11},
    {Mib::Table::Kind::Alarm, kAlarmEntry, 2, 4},
    {Mib::Table::Kind::Rule, kRuleEntry, 2, 7},
};

const Mib::Table* tables_of(Subtree s, std::size_t& count) {
    switch (s) {
        case Subtree::EntPhysicalTable: count = 1; return kEntityTables;
        case Subtree::EntPhySensorTable: count = 1; return kSensorTables;
        case Subtree::TarvexObjects: count = 3; return kTarvexTables;
        // This subtree is a single scalar, not a table; get and next answer it themselves, and the
        // count of 0 makes their table loops pass over it.
        case Subtree::EntLastChangeTime: break;
    }
    count = 0;
    return nullptr;
}

}  // namespace

bool Mib::get(const Oid& name, Cell& out) const {
    // The scalar has the instance .0; asking for the object without it finds nothing.
    if (name == join(kEntLastChangeTime, {0})) {
        out = ticks(last_change_);
        return true;
    }
    for (const Subtree s : kSubtrees) {
        std::size_t count = 0;
        const Table* t = tables_of(s, count);
        // No entry OID is a prefix of another, so the first match settles the result even if the
        // row turns out not to exist.
        for (std::size_t i = 0; i < count; ++i)
            if (starts_with(name, t[i].entry)) return table_get(t[i], name, out);
    }
    return false;
}

// Finds the first instance in the subtree that sorts after `after`, which need not be an existing
// instance. False means that the subtree is exhausted.
bool Mib::next(Subtree s, const Oid& after, Oid& name, Cell& out) const {
    if (s == Subtree::EntLastChangeTime) {
        const Oid instance = join(kEntLastChangeTime, {0});
        if (!(after < instance)) return false;
        name = instance;
        out = ticks(last_change_);
        return true;
    }
    std::size_t count = 0;
    const Table* t = tables_of(s, count);
    for (std::size_t i = 0; i < count; ++i)
        if (table_next(t[i], after, name, out)) return true;
    return false;
}

bool Mib::table_get(const Table& t, const Oid& name, Cell& out) const {
    const std::size_t at = t.entry.size();
    // A cell's name needs the column and at least one index component after the entry OID.
    if (name.size() <= at + 1) return false;
    const std::uint32_t column = name[at];
    if (column < t.first || column > t.last) return false;
    const std::size_t parts = name.size() - at - 1;
    switch (t.kind) {
        case Table::Kind::Entity:
            return parts == 1 && entity_cell(column, name[at + 1], out);
        case Table::Kind::Sensor:
            return parts == 1 && sensor_cell(column, name[at + 1], out);
        case Table::Kind::Device:
            // The check for at least 1 comes before the subtraction, which would otherwise wrap an
            // index of 0 to a huge slot number.
            return parts == 1 && name[at + 1] >= 1 && device_cell(column, name[at + 1] - 1, out);
        case Table::Kind::Alarm:
        case Table::Kind::Rule:
            if (parts != 2 || name[at + 1] < 1 || name[at + 2] < 1) return false;
            return t.kind == Table::Kind::Alarm
                       ? alarm_cell(column, name[at + 1] - 1, name[at + 2] - 1, out)
                       : rule_cell(column, name[at + 1] - 1, name[at + 2] - 1, out);
    }
    return false;
}

// Walks column by column, and by row within a column, which is the OID order. With two devices,
// the name after column 3, index 2 is column 4, index 1.
bool Mib::table_next(const Table& t, const Oid& after, Oid& name, Cell& out) const {
    std::uint32_t column = t.first;
    Oid rest;
    if (starts_with(after, t.entry)) {
        if (after.size() > t.entry.size()) {
            const std::uint32_t c = after[t.entry.size()];
            // A column below the first accessible one starts the walk at the table's beginning.
            // One above the last is taken as it is, and the loop below then ends at once.
            if (c >= t.first) {
                column = c;
                rest.assign(after.begin() + static_cast<std::ptrdiff_t>(t.entry.size()) + 1,
                            after.end());
            }
        }
    } else if (!(after < t.entry)) {
        return false;
    }
    // `rest` restricts only the column the walk resumes in. It is cleared for the next one, which
    // has to start from its first row.
    for (; column <= t.last; ++column, rest.clear()) {
        switch (t.kind) {
            case Table::Kind::Entity:
            case Table::Kind::Sensor: {
                std::uint32_t index = 0;
                const bool entity = t.kind == Table::Kind::Entity;
                while (entity ? next_entity(rest, index) : next_sensor(rest, index)) {
                    if (entity ? entity_cell(column, index, out) : sensor_cell(column, index, out)) {
                        name = join(t.entry, {column, index});
                        return true;
                    }
                    // Moves past an index whose cell was refused, so the search advances instead
                    // of finding the same row again.
                    rest = {index};
                }
                break;
            }
            case Table::Kind::Device: {
                std::uint32_t slot = 0;
                if (next_device(rest, slot) && device_cell(column, slot, out)) {
                    name = join(t.entry, {column, slot + 1});
                    return true;
                }
                break;
            }
            case Table::Kind::Alarm:
            case Table::Kind::Rule: {
                const bool alarms = t.kind == Table::Kind::Alarm;
                std::uint32_t slot = 0, k = 0;
                if (next_pair(rest, alarms, slot, k) &&
                    (alarms ? alarm_cell(column, slot, k, out) : rule_cell(column, slot, k, out))) {
                    name = join(t.entry, {column, slot + 1, k + 1});
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

// Finds the next chassis or sensor index. With a stride of S, device 0 has its chassis at S and
// its sensors from S + 1. If it has three sensors, the index after S + 3 is 2S, the chassis of
// device 1.
bool Mib::next_entity(const Oid& after, std::uint32_t& index) const {
    std::uint64_t candidate = first_after(after);
    // Starts at the device whose range holds the candidate, instead of scanning from the first;
    // candidates below the first chassis start at device 0.
    for (std::size_t d = candidate / kEntityStride == 0 ? 0 : candidate / kEntityStride - 1;
         d < devices_.size(); ++d) {
        const std::uint64_t base = chassis_index(d);
        const std::uint64_t at = std::max(candidate, base);
        if (at <= base + devices_[d].sensors.size()) {
            index = static_cast<std::uint32_t>(at);
            return true;
        }
    }
    return false;
}

// Like next_entity, but it stops only at sensors that have a type, so the sensor table has gaps
// where the entity table has none.
bool Mib::next_sensor(const Oid& after, std::uint32_t& index) const {
    const std::uint64_t candidate = first_after(after);
    for (std::size_t d = candidate / kEntityStride == 0 ? 0 : candidate / kEntityStride - 1;
         d < devices_.size(); ++d) {
        // The positions in `typed` count from 0 while sensors start one after the chassis, hence
        // the 1. With `typed` {0, 2} and a last index equal to base, the candidate is base + 1 and
        // the search returns base + 2.
        const std::uint64_t base = chassis_index(d) + 1;
        const auto& typed = devices_[d].typed;
        const auto it = std::lower_bound(typed.begin(), typed.end(), candidate,
                                         [base](std::uint32_t k, std::uint64_t c) {
                                             return base + k < c;
                                         });
        if (it != typed.end()) {
            index = static_cast<std::uint32_t>(base + *it);
            return true;
        }
    }
    return false;
}

bool Mib::next_device(const Oid& after, std::uint32_t& slot) const {
    // Indexes start at 1, so an empty suffix or a 0 leads to the first device. The slot handed
    // back counts from 0.
    const std::uint64_t i = std::max<std::uint64_t>(first_after(after), 1);
    if (i > devices_.size()) return false;
    slot = static_cast<std::uint32_t>(i - 1);
    return true;
}

// Finds the next row of a table indexed by device and position. After {2, 5}, where device 2 has
// five alarms, it goes on to the first alarm of the next device that has one.
bool Mib::next_pair(const Oid& after, bool alarms, std::uint32_t& slot, std::uint32_t& k) const {
    std::uint64_t d = 1, first = 1;
    if (!after.empty()) {
        d = after[0];
        // With only the device given, the search starts at that device's first row, because {2}
        // sorts before {2, 1}.
        if (after.size() >= 2) first = static_cast<std::uint64_t>(after[1]) + 1;
        if (d == 0) d = 1, first = 1;
    }
    // `first` applies only to the device the walk resumes in and goes back to 1 for later ones. A
    // device with no rows fails the test below and is passed over.
    for (; d <= devices_.size(); ++d, first = 1) {
        const DeviceView& v = devices_[d - 1];
        const std::size_t count = alarms ? v.alarms.size() : v.rules.size();
        if (first <= count) {
            slot = static_cast<std::uint32_t>(d - 1);
            k = static_cast<std::uint32_t>(first - 1);
            return true;
        }
    }
    return false;
}

bool Mib::entity_cell(std::uint32_t column, std::uint32_t index, Cell& out) const {
    // Without this test the subtraction on the next line would wrap for indexes below the first
    // chassis.
    if (index < kEntityStride) return false;
    const std::size_t d = index / kEntityStride - 1;
    // Remainder 0 is the chassis and k is sensor k - 1, which is why k may equal the number of
    // sensors.
    const std::uint32_t k = index % kEntityStride;
    if (d >= devices_.size() || k > devices_[d].sensors.size()) return false;
    const DeviceView& v = devices_[d];
    const bool chassis = k == 0;
    const std::string model_name = std::string(kModel) + " " + std::to_string(v.device.data_id);
    switch (column) {
        case 2:  // entPhysicalDescr
            if (!chassis) {
                out = octets(v.sensors[k - 1].name);
            } else {
                std::string descr = std::string(kModel) +
                                    " power-distribution monitor, data id " +
                                    std::to_string(v.device.data_id);
                if (!v.device.line.empty())
                    descr += " on " + v.device.line + " unit " + std::to_string(v.device.unit);
                out = octets(descr);
            }
            return true;
        case 3: out = Cell{Cell::Type::ObjectId, 0, {}, {0, 0}}; return true;  // zeroDotZero
        // Sensors name their device's chassis as their container; the chassis itself gives 0,
        // being contained in nothing.
        case 4: out = integer(chassis ? 0 : chassis_index(d)); return true;
        case 5: out = integer(chassis ? 3 : 8); return true;  // chassis(3), sensor(8)
        case 6: out = integer(chassis ? -1 : k); return true;
        case 7: out = octets(chassis ? model_name : v.sensors[k - 1].name); return true;
        case 13: out = octets(chassis ? kModel : ""); return true;
        case 16: out = integer(chassis ? 1 : 2); return true;  // entPhysicalIsFRU
        case 17: out = octets(kNoDate); return true;           // entPhysicalMfgDate
        default: out = octets(""); return true;                // revisions, serial, alias ...
    }
}

bool Mib::sensor_cell(std::uint32_t column, std::uint32_t index, Cell& out) const {
    if (index < kEntityStride) return false;
    const std::size_t d = index / kEntityStride - 1;
    const std::uint32_t k = index % kEntityStride;
    // Position 0 is refused because the chassis is not a sensor.
    if (d >= devices_.size() || k == 0 || k > devices_[d].sensors.size()) return false;
    const DeviceView& v = devices_[d];
    const Sensor& s = v.sensors[k - 1];
    // Matches the selection in `typed`, so a direct read refuses the same rows that a walk leaves
    // out.
    if (s.kind.type == 0) return false;
    std::int32_t value = 0;
    // A reading that does not fit shows as 0 in column 4; the status in column 5 tells it from a
    // true zero.
    const bool fits = sensor_value(s.reading, s.kind.precision, value);
    switch (column) {
        case 1: out = integer(s.kind.type); return true;
        case 2: out = integer(s.kind.scale); return true;
        case 3: out = integer(s.kind.precision); return true;
        case 4: out = integer(value); return true;
        case 5:
            // ok(1) only for this run's current data; unavailable(2) while the device's
            // data are old (a failed or overdue round, the cache); nonoperational(3) for a
            // reading the unit gave but the object cannot hold.
            out = integer(v.state != DeviceState::Current || !s.present ? 2 : fits ? 1 : 3);
            return true;
        case 6: out = octets(s.kind.units); return true;
        // One time per device, set when its document was taken in, so all its sensors share it.
        case 7: out = ticks(v.updated); return true;
        case 8: out = gauge(update_rate_ms_); return true;
    }
    return false;
}

bool Mib::device_cell(std::uint32_t column, std::uint32_t slot, Cell& out) const {
    if (slot >= devices_.size()) return false;
    const DeviceView& v = devices_[slot];
    switch (column) {
        case kDeviceDataId: out = gauge(v.device.data_id); return true;
        case kDeviceState: out = integer(static_cast<int>(v.state)); return true;
        // has_data is tested because data_at means nothing before the first document arrives.
        case kDeviceLastRound: out = octets(v.has_data ? date_and_time(v.data_at) : kNoDate); return true;
        case kDeviceRoundsCompleted: out = counter(v.completed); return true;
        case kDeviceRoundsFailed: out = counter(v.failed); return true;
        case kDeviceFailure: out = octets(v.failure); return true;
        case kDeviceLine: out = octets(v.device.line); return true;
        case kDeviceUnit: out = integer(v.device.unit); return true;
        // Gives the device's index in the entity table, so a manager can go from this row to its
        // chassis and sensors.
        case kDeviceChassis: out = integer(chassis_index(slot)); return true;
        case kDeviceActiveAlarms: {
            std::uint64_t n = 0;
            // Counted at each query from the stored points, so there is no separate total to keep
            // in step.
            for (const auto& a : v.alarms) n += a.raised ? 1 : 0;
            out = gauge(n);
            return true;
        }
    }
    return false;
}

bool Mib::alarm_cell(std::uint32_t column, std::uint32_t slot, std::uint32_t k, Cell& out) const {
    // The slot has to be checked first, as the second test indexes the device list with it.
    // rule_cell follows the same order.
    if (slot >= devices_.size() || k >= devices_[slot].alarms.size()) return false;
    const AlarmPoint& a = devices_[slot].alarms[k];
    switch (column) {
        case kAlarmName: out = octets(a.name); return true;
        case kAlarmState: out = integer(a.raised ? 2 : 1); return true;
        case kAlarmLastChange: out = ticks(a.changed); return true;
    }
    return false;
}

bool Mib::rule_cell(std::uint32_t column, std::uint32_t slot, std::uint32_t k, Cell& out) const {
    if (slot >= devices_.size() || k >= devices_[slot].rules.size()) return false;
    // apply replaces the whole rule list, so k is a position in the latest list, and the same row
    // may show another rule after an update.
    const RuleReport& r = devices_[slot].rules[k];
    switch (column) {
        case kRuleKey: out = octets(r.key); return true;
        case kRuleId: out = octets(r.id); return true;
        case kRuleLevel: out = integer(r.level); return true;
        case kRuleState: out = integer(r.active ? 2 : 1); return true;
        case kRuleDescription: out = octets(r.description); return true;
        case kRuleValueText: out = octets(r.value_text); return true;
    }
    return false;
}

}  // namespace bench::snmp
