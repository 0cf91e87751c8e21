#pragma once
// The alarm journal's vocabulary: what one alarm did (raised, cleared, acknowledged) and
// the feed through which other outputs (the live view, MQTT) take the events as they are
// made and the alarms that stand now.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace alarms {

enum class EventKind { Raised, Cleared, Acknowledged };

const char* kind_word(EventKind kind);  // "raised", "cleared", "acknowledged"
bool kind_from_word(const std::string& word, EventKind& kind);

struct AlarmEvent {
    std::int64_t id = 0;  // the journal's row id, in order of making
    unsigned int data_id = 0;
    // What the alarm is within its device, stable across restarts: an alarm point's
    // name, or a rule's ("SIGNAL#RULE" for a threshold rule, "#ID" for an alarm id).
    std::string alarm;
    std::string name;    // as a person reads it: the point's or the signal's name
    bool rule = false;   // from a rule report; else an alarm point of the document
    EventKind kind = EventKind::Raised;
    std::string time;    // the device's round time, "YYYY-MM-DD HH:MM:SS" local
    std::int64_t t = 0;  // the same in seconds since the epoch
    std::string value;      // the measured value where there is one, else ""
    std::string threshold;  // the rule's threshold where there is one, else ""
    std::string unit;       // of value and threshold: "V"; "" where none
    std::string signal;     // the document member that shows the value; "" where none
    std::string detail;     // a rule report's own text, where it says more
    double duration = 0;    // cleared: seconds it stood
    std::int64_t raised_id = 0;  // cleared, acknowledged: the raise's row
    std::string note;       // said with it: "cleared while not polled; ..."
    std::string who;        // acknowledged: who did
};

// An alarm that stands: its raise, and who acknowledged it (if anybody did).
struct ActiveAlarm {
    AlarmEvent raised;
    std::string acknowledged_by;
    std::string acknowledged_time;  // "YYYY-MM-DD HH:MM:SS" local
};

// What a device's alarms are known to be now.
struct DeviceAlarms {
    // False before the device's first round and while its rounds fail: the alarms are
    // unknown, and those listed stand as last seen.
    bool known = false;
    std::string last_seen;  // round time of the last round that showed them
    std::vector<ActiveAlarm> active;
};

// The events of a stretch of time, newest first, for a page of the log.
struct EventQuery {
    std::int64_t since = 0;   // seconds since the epoch, inclusive
    std::int64_t until = -1;  // inclusive; -1: no bound
    std::size_t limit = 200;
};

class AlarmFeed {
public:
    using Listener = std::function<void(const AlarmEvent&)>;
    virtual ~AlarmFeed() = default;
    // Every event from now on, on the poll thread, as the round that made it is reported
    // (before the sinks after the journal see that round); the listener must be quick.
    virtual void subscribe(Listener listener) = 0;
    // Safe from any thread.
    virtual DeviceAlarms standing(unsigned int data_id) const = 0;
    // The journal's events of a device; false with a reason when they cannot be read
    // (no history). Safe from any thread; reads the store.
    virtual bool events(unsigned int data_id, const EventQuery& query,
                        std::vector<AlarmEvent>& out, std::string& error) const = 0;
    // Records that `who` acknowledged the standing alarm `alarm`; false with a reason
    // (no such alarm stands). Safe from any thread.
    virtual bool acknowledge(unsigned int data_id, const std::string& alarm,
                             const std::string& who, std::string& error) = 0;
};

}  // namespace alarms
