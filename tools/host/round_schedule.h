#pragma once
// When rounds start: on a fixed grid of the interval from the first round's start, so
// that the cadence does not drift by the time spent waiting and waking (a thousand
// rounds at 1000 ms take a thousand seconds). A round that overruns its slot lets the
// next start at once and the grid stays; one that ends past the following slot too gives
// up the slots it missed and the grid moves to its end: rounds never burst to catch up.
// Pure arithmetic on the times it is given, so that it can be tested without waiting.

#include <chrono>
#include <cstdint>

namespace bench {

class RoundSchedule {
public:
    using Clock = std::chrono::steady_clock;

    struct Next {
        Clock::time_point at;       // when the next round starts (at or after `now`)
        std::uint64_t skipped = 0;  // slots given up to get there; 0 mostly
        // The first skip since rounds last kept their slots: the one to tell a person of.
        bool first_skip = false;
    };

    // `interval` 0: every round starts as soon as the last one ends.
    RoundSchedule(std::chrono::milliseconds interval, Clock::time_point first_start)
        : interval_(interval), slot_(first_start) {}

    // The round that started last ended at `now`: when the next one starts.
    Next next(Clock::time_point now);

    std::chrono::milliseconds interval() const { return interval_; }

private:
    std::chrono::milliseconds interval_;
    Clock::time_point slot_;  // the slot of the round that started last
    bool behind_ = false;     // a skip since the last round that started on its slot
};

}  // namespace bench
