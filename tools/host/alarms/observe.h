#pragma once
// What a round says of each alarm: the alarm points of its signal document (the members
// that read "告警", found where the console finds them) and the rule reports the device
// made through CheckThresholdBool while it completed the round.

#include <string>
#include <vector>

#include <json/value.h>

namespace alarms {

struct Observation {
    std::string alarm;  // as AlarmEvent::alarm
    std::string name;
    bool rule = false;  // a rule report; else an alarm point of the document
    bool active = false;
    std::string value, threshold, unit, signal, detail;
};

// The document member whose value an alarm point is about ("B面进线A相电压" for
// "B面进线报警状态A相过压"); "" for a point with no one value (wiring error, main circuit).
std::string point_signal(const std::string& point);

// The document's alarm points that read "告警", with the values they are about.
std::vector<Observation> active_points(const Json::Value& document);

// One CheckThresholdBool report (its arguments as the host logs them) under the device's
// alarm profile, read against the round's document. False for a report that is not an
// alarm of its own: an alarm point the document already shows, or a profile that makes
// no such reports.
bool rule_observation(int profile, const Json::Value& args, const Json::Value& document,
                      Observation& out);

// The alarm profile of a device's settings ("appSetting"."b_mode", number or text).
int profile_of(const Json::Value& settings);

// A document value as the journal keeps it: a number with the digits its unit resolves.
std::string value_text(const std::string& signal, const Json::Value& value);

}  // namespace alarms
