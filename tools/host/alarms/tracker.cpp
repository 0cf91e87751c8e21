/*
 * Keeps, per device, the alarms that stand, and compares them with what a completed round shows to
 * make raise and clear events. Alarms from the journal are put in first, so that a restart does
 * not raise them again; failed rounds change the device's flags but not its alarms. Events for all
 * devices draw their ids from one counter, and a clear or an acknowledgement points back to its
 * raise by that id. There is no locking here, so calls must not overlap.
 */
#include "alarms/tracker.h"

#include <set>

namespace alarms {

// The device keeps its defaults of unknown and in a gap, so a clear at its first round is noted as
// not seen happening. last_seen becomes the latest raise time; comparing as text works because
// "YYYY-MM-DD HH:MM:SS" sorts by time.
void AlarmTracker::restore(const std::vector<ActiveAlarm>& open, std::int64_t next_id) {
    for (const auto& a : open) {
        Device& d = devices_[a.raised.data_id];
        d.standing[a.raised.alarm] = a;
        d.from_rule[a.raised.alarm] = a.raised.rule;
        if (d.last_seen < a.raised.time) d.last_seen = a.raised.time;
    }
    // The counter is not lowered here, so ids already given out are not given again.
    if (next_id > next_id_) next_id_ = next_id;
}

AlarmEvent AlarmTracker::make(unsigned int data_id, const Observation& o, EventKind kind,
                              const std::string& time, std::int64_t t) {
    AlarmEvent e;
    e.id = next_id_++;
    e.data_id = data_id;
    e.alarm = o.alarm;
    e.name = o.name;
    e.rule = o.rule;
    e.kind = kind;
    e.time = time;
    e.t = t;
    e.value = o.value;
    e.threshold = o.threshold;
    e.unit = o.unit;
    e.signal = o.signal;
    e.detail = o.detail;
    return e;
}

std::vector<AlarmEvent> AlarmTracker::round(unsigned int data_id, const std::string& time,
                                            std::int64_t t, const std::vector<Observation>& seen,
                                            bool replay, const ValueOf& value_of) {
    Device& d = devices_[data_id];
    std::vector<AlarmEvent> out;
    // The two kinds clear differently: a point clears by being absent from this set, a rule by a
    // report that says inactive. For clearing, the last report of a rule in the round counts.
    std::set<std::string> active_points;
    std::map<std::string, const Observation*> rules;
    for (const auto& o : seen) {
        if (o.rule) rules[o.alarm] = &o;
        else if (o.active) active_points.insert(o.alarm);
    }
    // Clears first, in the journal's order of the alarms, then raises in the round's.
    for (auto it = d.standing.begin(); it != d.standing.end();) {
        // This refers to the key inside the map node, so it is valid until standing.erase(it)
        // below; from_rule has to be erased before that.
        const std::string& alarm = it->first;
        const bool rule = d.from_rule[alarm];
        const Observation* report = nullptr;
        bool cleared = false;
        if (rule) {
            const auto r = rules.find(alarm);
            // A rule not reported this round (its signal missing) keeps its state.
            if (r != rules.end() && !r->second->active) {
                cleared = true;
                report = r->second;
            }
        } else {
            cleared = active_points.count(alarm) == 0;
        }
        if (!cleared) {
            ++it;
            continue;
        }
        const AlarmEvent& raised = it->second.raised;
        Observation o;
        o.alarm = alarm;
        o.name = raised.name;
        o.rule = rule;
        o.signal = raised.signal;
        o.unit = raised.unit;
        o.threshold = raised.threshold;
        // A rule's clear takes value and detail from its report, and keeps the raise's threshold
        // when the report names none. A point has no report, so its value is looked up by signal.
        if (report != nullptr) {
            o.value = report->value;
            o.detail = report->detail;
            if (!report->threshold.empty()) o.threshold = report->threshold;
        } else if (value_of && !o.signal.empty()) {
            o.value = value_of(o.signal);
        }
        AlarmEvent e = make(data_id, o, EventKind::Cleared, time, t);
        e.raised_id = raised.id;
        // Both times are the device's round times: raised at 1000 and cleared at 1600 gives 600 s.
        // A device clock set back would make it negative, hence the floor at 0.
        e.duration = static_cast<double>(t - raised.t);
        if (e.duration < 0) e.duration = 0;
        if (d.gap)
            e.note = std::string(d.failed ? "cleared while its rounds failed"
                                          : "cleared while not polled") +
                     "; last seen standing " + (d.last_seen.empty() ? raised.time : d.last_seen);
        out.push_back(std::move(e));
        d.from_rule.erase(alarm);
        it = d.standing.erase(it);
    }
    for (const auto& o : seen) {
        if (!o.active || d.standing.count(o.alarm) != 0) continue;
        // A profile-1 switch point reported twice in a round is one alarm.
        AlarmEvent e = make(data_id, o, EventKind::Raised, time, t);
        if (replay) e.note = "standing in the record the history handed back at start";
        ActiveAlarm a;
        // Copied after the note is set and before `e` is moved out, so the standing alarm carries
        // the same id and note as the returned event.
        a.raised = e;
        d.standing[o.alarm] = a;
        d.from_rule[o.alarm] = o.rule;
        out.push_back(std::move(e));
    }
    for (auto& [alarm, a] : d.standing) {
        // The value shown with a standing alarm is the round's.
        for (const auto& o : seen)
            if (o.alarm == alarm && o.active && !o.value.empty()) a.raised.value = o.value;
    }
    d.known = !replay;
    // After the replay the alarms are as the last record had them, not as they are: a
    // clear at the first round happened while nothing polled.
    d.gap = replay;
    // The flags and last_seen are renewed at the end because the clears above read them as the
    // previous round left them.
    d.failed = false;
    d.last_seen = time;
    return out;
}

// last_seen stays as it was, so a later clear can name the last round that completed.
void AlarmTracker::failed(unsigned int data_id) {
    Device& d = devices_[data_id];
    d.known = false;
    d.gap = true;
    d.failed = true;
}

// The alarm goes on standing; the acknowledgement is stored with it and returned as an event with
// the latest value seen. A second one makes another event and replaces the stored name and time.
// On false, `out` is untouched and no id is used.
bool AlarmTracker::acknowledge(unsigned int data_id, const std::string& alarm,
                               const std::string& who, const std::string& time, std::int64_t t,
                               AlarmEvent& out) {
    auto dev = devices_.find(data_id);
    if (dev == devices_.end()) return false;
    auto it = dev->second.standing.find(alarm);
    if (it == dev->second.standing.end()) return false;
    ActiveAlarm& a = it->second;
    Observation o;
    o.alarm = alarm;
    o.name = a.raised.name;
    o.rule = a.raised.rule;
    o.signal = a.raised.signal;
    o.unit = a.raised.unit;
    o.value = a.raised.value;
    o.threshold = a.raised.threshold;
    out = make(data_id, o, EventKind::Acknowledged, time, t);
    out.raised_id = a.raised.id;
    out.who = who;
    out.duration = static_cast<double>(t - a.raised.t);
    if (out.duration < 0) out.duration = 0;
    a.acknowledged_by = who;
    a.acknowledged_time = time;
    return true;
}

// With first = 1 and delta = 40, a raise with id 3 becomes 43 and a next id of 5 becomes 45.
// Events already returned are copies, so whoever holds them must shift them alike.
void AlarmTracker::renumber(std::int64_t first, std::int64_t delta) {
    for (auto& [id, d] : devices_)
        for (auto& [alarm, a] : d.standing)
            if (a.raised.id >= first) a.raised.id += delta;
    next_id_ += delta;
}

// An alarm already standing keeps its own raise and id. Raises added before renumber would be
// shifted too where their ids reach `first`, so renumber goes first.
void AlarmTracker::restore_missing(const std::vector<ActiveAlarm>& open) {
    for (const auto& a : open) {
        Device& d = devices_[a.raised.data_id];
        if (d.standing.count(a.raised.alarm) != 0) continue;
        d.standing[a.raised.alarm] = a;
        d.from_rule[a.raised.alarm] = a.raised.rule;
    }
}

// Looked up with find, so asking about a device creates no entry; an unseen one gives a default
// result. The alarms come in order of their alarm key.
DeviceAlarms AlarmTracker::standing(unsigned int data_id) const {
    DeviceAlarms out;
    const auto it = devices_.find(data_id);
    if (it == devices_.end()) return out;
    out.known = it->second.known;
    out.last_seen = it->second.last_seen;
    for (const auto& [alarm, a] : it->second.standing) out.active.push_back(a);
    return out;
}

}  // namespace alarms
