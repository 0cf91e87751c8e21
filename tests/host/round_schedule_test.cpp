// The round schedule on a clock of the test's own: the cadence over ten minutes without
// waiting them, overruns, skips told once, and interval 0.

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "round_schedule.h"

namespace {

using bench::RoundSchedule;
using namespace std::chrono_literals;
using Clock = RoundSchedule::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(RoundSchedule, SixHundredRoundsAtOneSecondTakeSixHundredSeconds) {
    // Rounds of 50 to 950 ms, and the host waking up to 30 ms late each time: the slots
    // do not move by what a round or a wake-up cost.
    RoundSchedule s(1000ms, t0);
    Clock::time_point start = t0;
    int rounds = 1;
    for (; start < t0 + 600s; ++rounds) {
        const auto took = std::chrono::milliseconds(50 + (rounds * 337) % 900);
        const RoundSchedule::Next n = s.next(start + took);
        EXPECT_EQ(n.skipped, 0u);
        EXPECT_EQ(n.at, t0 + rounds * 1000ms) << "round " << rounds;
        start = n.at + std::chrono::milliseconds(rounds % 31);
    }
    EXPECT_EQ(rounds - 1, 600) << "rounds started in the first 600 s";
}

TEST(RoundSchedule, OverrunsStartAtOnceAndFarBehindSkipsAheadToldOnce) {
    struct Step {
        const char* what;
        std::chrono::milliseconds ends_after_start;
        std::chrono::milliseconds starts_after_end;  // 0: at once
        std::uint64_t skipped;
        bool told;
    };
    // Each round starts when the schedule says; its end is given from its start.
    const std::vector<Step> steps = {
        {"on time", 300ms, 700ms, 0, false},
        {"late by 400 ms: the next at once", 1400ms, 0ms, 0, false},
        {"that one short: back on the grid", 100ms, 500ms, 0, false},
        {"3.5 slots long: 2 skipped, told", 3500ms, 0ms, 2, true},
        {"still behind: skipped, not told again", 2600ms, 0ms, 2, false},
        {"on time again", 200ms, 700ms, 0, false},
        {"behind again: told again", 5000ms, 0ms, 4, true},
    };
    RoundSchedule s(1000ms, t0);
    Clock::time_point start = t0;
    for (const Step& step : steps) {
        const Clock::time_point end = start + step.ends_after_start;
        const RoundSchedule::Next n = s.next(end);
        EXPECT_EQ(n.at - end, step.starts_after_end) << step.what;
        EXPECT_EQ(n.skipped, step.skipped) << step.what;
        EXPECT_EQ(n.first_skip, step.told) << step.what;
        start = n.at;
    }
}

TEST(RoundSchedule, ADeadUnitsLongRoundsNeverBurst) {
    // Every round 2.5 slots long: one start per round's end, none in between.
    RoundSchedule s(1000ms, t0);
    Clock::time_point start = t0;
    int told = 0;
    for (int i = 0; i < 100; ++i) {
        const RoundSchedule::Next n = s.next(start + 2500ms);
        EXPECT_EQ(n.at, start + 2500ms);
        told += n.first_skip ? 1 : 0;
        start = n.at;
    }
    EXPECT_EQ(told, 1);
}

TEST(RoundSchedule, IntervalZeroStartsEachRoundAtOnce) {
    RoundSchedule s(0ms, t0);
    for (const auto took : {0ms, 5ms, 7000ms}) {
        const RoundSchedule::Next n = s.next(t0 + took);
        EXPECT_EQ(n.at, t0 + took);
        EXPECT_EQ(n.skipped, 0u);
        EXPECT_FALSE(n.first_skip);
    }
}

}  // namespace
