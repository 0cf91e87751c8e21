#pragma once
// What the SNMP output serves, kept apart from the SNMP library so that it can be tested
// and measured alone: per device an ENTITY-MIB chassis with its signals as contained
// sensors, ENTITY-SENSOR-MIB rows for the signals that have a physical type, and the
// TARVEX-ORI-MIB's device, alarm point and rule report tables; and the notifications a
// device's rounds call for. Everything here runs on the subagent's own thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "sink.h"

namespace bench::snmp {

using Oid = std::vector<std::uint32_t>;

// The subtrees the subagent registers with the master agent, in OID order.
enum class Subtree { EntPhysicalTable, EntLastChangeTime, EntPhySensorTable, TarvexObjects };
constexpr Subtree kSubtrees[] = {Subtree::EntPhysicalTable, Subtree::EntLastChangeTime,
                                 Subtree::EntPhySensorTable, Subtree::TarvexObjects};
const Oid& subtree_root(Subtree s);

// The experimental arc of TARVEX-ORI-MIB, until an enterprise number is assigned.
const Oid& tarvex_mib();  // 1.3.6.1.3.4879
const Oid& snmp_trap_oid();  // snmpTrapOID.0

std::string oid_text(const Oid& oid);  // "1.3.6.1.3.4879"

// Which signals are a device's sensors: the set MQTT discovery announces by default, or
// every numeric signal.
enum class SignalSet { Default, All };
bool parse_signal_set(const std::string& text, SignalSet& out);

// ENTITY-SENSOR-MIB's view of a signal, from the shared units table. `type` 0: the signal
// has no physical type there (energies, power factors, reactive power) and gets no row.
struct SensorKind {
    int type = 0;        // EntitySensorDataType: voltsAC(3), amperes(5), watts(6) ...
    int scale = 9;       // EntitySensorDataScale: units(9), kilo(10)
    int precision = 0;   // digits after the point the unit resolves
    std::string units;   // entPhySensorUnitsDisplay: "V", "kW"
};
SensorKind sensor_kind(const std::string& name);

// entPhySensorValue for a reading, scaled by the precision; false when the reading does
// not fit the object's range (then the sensor is nonoperational).
bool sensor_value(double reading, int precision, std::int32_t& out);

// A value as the agent hands it out.
struct Cell {
    enum class Type { Integer, Gauge, Counter, Ticks, Octets, ObjectId };
    Type type = Type::Integer;
    std::int64_t number = 0;
    std::string text;  // Octets
    Oid oid;           // ObjectId
};

// tarvexDeviceState.
enum class DeviceState { Current = 1, Failed = 2, Overdue = 3, Cached = 4, Waiting = 5 };

struct Sensor {
    std::string name;
    SensorKind kind;
    double reading = 0;
    bool present = false;  // the last document held it as a number
};

struct AlarmPoint {
    std::string name;
    bool raised = false;
    std::uint32_t changed = 0;  // agent time (centiseconds) of the last change; 0: none seen
};

struct RuleReport {
    int level = 0;
    std::string key, id, value_text, description;
    bool active = false;
};

struct DeviceView {
    SinkDevice device;
    DeviceState state = DeviceState::Waiting;
    std::string failure;
    std::uint64_t completed = 0, failed = 0;
    std::chrono::system_clock::time_point data_at{};  // when the data served were measured
    std::chrono::steady_clock::time_point last_report{};
    bool has_data = false;       // a document (the cache's or a round's) was taken
    std::uint32_t updated = 0;   // agent time of the values served
    std::vector<Sensor> sensors;  // the contained entities, in document order
    std::vector<std::uint32_t> typed;  // positions in `sensors` with an entPhySensorTable row
    std::vector<AlarmPoint> alarms;
    std::vector<RuleReport> rules;
    // What each member of the last document was (a sensor, an alarm point, neither) and a
    // hash of the members' names: a document of the same shape is read in one pass.
    std::vector<std::uint8_t> plan;
    std::uint64_t shape = 0;
};

// What report() hands over for one device: the latest report, the counts of the reports
// taken since the last hand-over, and the latest batch of rule reports. A newer report
// replaces an older one that was not taken yet, as a snapshot does.
struct DeviceUpdate {
    bool has_report = false;
    ReportKind kind = ReportKind::Round;
    bool completed = false;
    std::string failure;
    std::chrono::system_clock::time_point at{};
    std::shared_ptr<const Json::Value> document;
    std::uint64_t completed_rounds = 0, failed_rounds = 0;
    std::shared_ptr<const Json::Value> rules;  // DoBatchCheckThreshold's "rules"; null: none new
};

// An alarm point that changed between two documents of a device.
struct AlarmChange {
    std::size_t point = 0;  // index into the device's alarms
    bool raised = false;
};

// The alarm points' changes from `before` to `now` (both in document order). Without a
// state known before (`known` false) only the raised points are changes. The one place the
// subagent learns of alarms raised and cleared, so that an alarm journal's events can take
// its place.
std::vector<AlarmChange> alarm_changes(const std::vector<AlarmPoint>& before,
                                       const std::vector<AlarmPoint>& now, bool known);

struct Notification {
    Oid trap;  // under tarvexOriNotifications
    std::vector<std::pair<Oid, Cell>> objects;
};

class Mib {
public:
    Mib(const std::vector<SinkDevice>& devices, SignalSet set, std::uint32_t update_rate_ms);

    // Takes a device's update at agent time `now`; the notifications it calls for.
    std::vector<Notification> apply(std::size_t device, const DeviceUpdate& update,
                                    std::uint32_t now);
    // Devices whose last report is older than `limit` become overdue (and lost).
    std::vector<Notification> check_overdue(std::chrono::steady_clock::time_point at,
                                            std::chrono::steady_clock::duration limit);

    // The value of an instance, or false when none is served there.
    bool get(const Oid& name, Cell& out) const;
    // The first instance after `after` within the subtree, or false when none is.
    bool next(Subtree subtree, const Oid& after, Oid& name, Cell& out) const;

    const std::vector<DeviceView>& devices() const { return devices_; }
    std::uint32_t last_change() const { return last_change_; }

    struct Table;  // a conceptual table's entry and columns

private:
    bool table_get(const Table& t, const Oid& name, Cell& out) const;
    bool table_next(const Table& t, const Oid& after, Oid& name, Cell& out) const;
    bool entity_cell(std::uint32_t column, std::uint32_t index, Cell& out) const;
    bool sensor_cell(std::uint32_t column, std::uint32_t index, Cell& out) const;
    bool device_cell(std::uint32_t column, std::uint32_t slot, Cell& out) const;
    bool alarm_cell(std::uint32_t column, std::uint32_t slot, std::uint32_t k, Cell& out) const;
    bool rule_cell(std::uint32_t column, std::uint32_t slot, std::uint32_t k, Cell& out) const;
    bool next_entity(const Oid& after, std::uint32_t& index) const;
    bool next_sensor(const Oid& after, std::uint32_t& index) const;
    bool next_device(const Oid& after, std::uint32_t& slot) const;
    bool next_pair(const Oid& after, bool alarms, std::uint32_t& slot, std::uint32_t& k) const;
    Notification device_notification(std::size_t device, bool lost) const;
    Notification alarm_notification(std::size_t device, std::size_t point) const;

    std::vector<DeviceView> devices_;
    SignalSet set_;
    std::uint32_t update_rate_ms_;
    std::uint32_t last_change_ = 0;
};

// entPhysicalIndex of a device's chassis (its sensors follow it): room for 9998 sensors a
// device.
constexpr std::uint32_t kEntityStride = 10000;
inline std::uint32_t chassis_index(std::size_t device) {
    return static_cast<std::uint32_t>(device + 1) * kEntityStride;
}

}  // namespace bench::snmp
