#pragma once
// Alarm events from the rounds: an alarm that was not standing and is active now is
// raised; one that stands and a round shows inactive is cleared, with how long it stood.
// A round that fails tells nothing: what stood stays standing, unknown until a round
// completes again. The state a restart continues from is what the journal holds open.
// No clock of its own: every event carries the device's round time.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alarms/alarm_event.h"
#include "alarms/observe.h"

namespace alarms {

class AlarmTracker {
public:
    // The raises the journal holds with no clear, from before this run, and the row id the
    // next event gets.
    void restore(const std::vector<ActiveAlarm>& open, std::int64_t next_id);

    // A signal's value in the round, as the journal keeps it ("" where there is none).
    using ValueOf = std::function<std::string(const std::string& signal)>;
    // A completed round of a device (or the record handed back at start, `replay`): its
    // round time and what it showed. Returns the events it made, in order.
    std::vector<AlarmEvent> round(unsigned int data_id, const std::string& time, std::int64_t t,
                                  const std::vector<Observation>& seen, bool replay,
                                  const ValueOf& value_of = {});
    // A round of the device that gave no document: its alarms are unknown until the next.
    void failed(unsigned int data_id);
    // An acknowledgement of a standing alarm, at `time`; false when none stands.
    bool acknowledge(unsigned int data_id, const std::string& alarm, const std::string& who,
                     const std::string& time, std::int64_t t, AlarmEvent& out);

    // A journal that could be read only after rounds were made (a disk full at the start):
    // the events made so far move past its rows (`delta` on every id from `first` on),
    // and what it holds open that stands nowhere here is taken as standing.
    void renumber(std::int64_t first, std::int64_t delta);
    void restore_missing(const std::vector<ActiveAlarm>& open);

    DeviceAlarms standing(unsigned int data_id) const;
    std::int64_t next_id() const { return next_id_; }

private:
    struct Device {
        std::map<std::string, ActiveAlarm> standing;
        std::map<std::string, bool> from_rule;
        bool known = false;
        // The alarms standing were not seen by the round before this one (they come from
        // before the start, or rounds failed since): a clear now happened in between.
        bool gap = true;
        bool failed = false;  // the gap is of rounds that failed, not of a restart
        std::string last_seen;
    };
    AlarmEvent make(unsigned int data_id, const Observation& o, EventKind kind,
                    const std::string& time, std::int64_t t);

    std::map<unsigned int, Device> devices_;
    std::int64_t next_id_ = 1;
};

}  // namespace alarms
