/*
 * Builds the JSON in layers: standing_json orders a device's alarms and hands each to active_json,
 * which takes event_json's object for the raise and adds to it. Nothing here keeps state or reads
 * a clock; the caller passes `now`.
 */
#include "alarms/alarm_json.h"

#include <algorithm>
#include <string>
#include <vector>

namespace alarms {

const char* kind_word(EventKind kind) {
    switch (kind) {
        case EventKind::Raised: return "raised";
        case EventKind::Cleared: return "cleared";
        case EventKind::Acknowledged: return "acknowledged";
    }
    return "raised";
}

bool kind_from_word(const std::string& word, EventKind& kind) {
    // Searches kind_word's own words, so the two directions agree. A new kind must be added here
    // too, or its word would be written but not read back. `kind` stays untouched when nothing
    // matches.
    for (EventKind k : {EventKind::Raised, EventKind::Cleared, EventKind::Acknowledged})
        if (word == kind_word(k)) {
            kind = k;
            return true;
        }
    return false;
}

Json::Value event_json(const AlarmEvent& e) {
    Json::Value v(Json::objectValue);
    v["id"] = static_cast<Json::Int64>(e.id);
    v["data_id"] = e.data_id;
    v["event"] = kind_word(e.kind);
    v["time"] = e.time;
    v["t"] = static_cast<Json::Int64>(e.t);
    v["alarm"] = e.alarm;
    v["name"] = e.name;
    v["source"] = e.rule ? "rule" : "point";
    v["value"] = e.value;
    v["threshold"] = e.threshold;
    v["unit"] = e.unit;
    v["signal"] = e.signal;
    if (!e.detail.empty()) v["detail"] = e.detail;
    // A raise has neither, so the keys are absent rather than 0.
    if (e.kind != EventKind::Raised) {
        v["duration"] = e.duration;
        v["raised_id"] = static_cast<Json::Int64>(e.raised_id);
    }
    if (!e.note.empty()) v["note"] = e.note;
    if (!e.who.empty()) v["who"] = e.who;
    return v;
}

Json::Value active_json(const ActiveAlarm& a, std::int64_t now) {
    Json::Value v = event_json(a.raised);
    // Held at 0 when the raise lies ahead of `now`: t 1000 seen at 990 gives 0, not -10.
    v["standing_for"] = static_cast<double>(now > a.raised.t ? now - a.raised.t : 0);
    if (!a.acknowledged_by.empty()) {
        v["acknowledged_by"] = a.acknowledged_by;
        v["acknowledged_time"] = a.acknowledged_time;
    }
    return v;
}

Json::Value standing_json(const DeviceAlarms& d, std::int64_t now) {
    Json::Value v(Json::objectValue);
    v["known"] = d.known;
    v["last_seen"] = d.last_seen;
    // Assigned before the loop so that a device without standing alarms yields an empty array, not
    // a missing key.
    Json::Value& list = v["active"] = Json::Value(Json::arrayValue);
    std::vector<const ActiveAlarm*> order;
    for (const auto& a : d.active) order.push_back(&a);
    // Sorts pointers because `d` is const. Raises in the same second fall back to the row id: at t
    // 100, id 7 precedes id 9.
    std::stable_sort(order.begin(), order.end(), [](const ActiveAlarm* x, const ActiveAlarm* y) {
        return x->raised.t < y->raised.t || (x->raised.t == y->raised.t && x->raised.id < y->raised.id);
    });
    for (const ActiveAlarm* a : order) list.append(active_json(*a, now));
    return v;
}

}  // namespace alarms
