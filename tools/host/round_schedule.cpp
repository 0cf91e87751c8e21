/*
 * Moves one slot forward per call and compares it with the end of the last round; it waits for
 * nothing itself.
 */
#include "round_schedule.h"

namespace bench {

RoundSchedule::Next RoundSchedule::next(Clock::time_point now) {
    Next n;
    if (interval_.count() <= 0) {
        slot_ = now;
        n.at = now;
        return n;
    }
    slot_ += interval_;
    if (now <= slot_) {
        behind_ = false;
        n.at = slot_;
        return n;
    }
    n.at = now;
    if (now < slot_ + interval_) return n;  // late, within its slot: the grid holds
    // With interval 1000, last slot 0 and `now` 3500, the slot is 1000 here, two are missed, it
    // moves to 3000, and the following call aims at 4000.
    const auto missed = (now - slot_) / interval_;
    n.skipped = static_cast<std::uint64_t>(missed);
    slot_ += missed * interval_;
    n.first_skip = !behind_;
    behind_ = true;
    return n;
}

}  // namespace bench
