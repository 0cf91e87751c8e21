#pragma once
// The journal's events and standing alarms as JSON, one shape for every output that
// hands them on (the command's --json, the view's API and stream, MQTT).

#include <cstdint>

#include <json/value.h>

#include "alarms/alarm_event.h"

namespace alarms {

Json::Value event_json(const AlarmEvent& e);
// A standing alarm: its raise, with how long it has stood at `now` and who acknowledged it.
Json::Value active_json(const ActiveAlarm& a, std::int64_t now);
// What a device's alarms are known to be, the standing ones oldest first.
Json::Value standing_json(const DeviceAlarms& d, std::int64_t now);

}  // namespace alarms
