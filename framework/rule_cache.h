#pragma once
// What the profile rules read of their configuration, once per configuration instead of
// once per rule and round: each rule's signal's slot in the document's table (kNoSlot for
// a name the table lacks), how its entry splits, and which rules share a signal. Held as
// small indices only: the rule maps and the host's maps stay the truth, and are read live
// every round.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// What a cache was read from: another configuration, or maps of other sizes (changed
// by something other than InitSetting), read again.
struct RuleMapsStamp {
    std::uint32_t generation = 0xFFFFFFFFu;
    std::size_t sizes[4] = {};

    bool operator==(const RuleMapsStamp& o) const {
        return generation == o.generation && sizes[0] == o.sizes[0] && sizes[1] == o.sizes[1] &&
               sizes[2] == o.sizes[2] && sizes[3] == o.sizes[3];
    }
    bool operator!=(const RuleMapsStamp& o) const { return !(*this == o); }
};

enum class Comparison : std::uint8_t { kUpper, kLower, kEqual, kNotEqual, kOther };

inline Comparison comparison_of(std::string_view word) {
    if (word == "upper") return Comparison::kUpper;
    if (word == "lower") return Comparison::kLower;
    if (word == "equal") return Comparison::kEqual;
    if (word == "notequal") return Comparison::kNotEqual;
    return Comparison::kOther;
}

// Profile-3 rules "data_alarm" -> "id,comparison": the place of each key's data name
// (a map never changes a key in place), read once; the values are read every round.
struct AlarmRuleCache {
    RuleMapsStamp stamp;
    std::vector<std::uint16_t> slots;  // in the rule map's order
    // Rule indices in alarm id order, for one pass over each map keyed by id; empty
    // while the rules' own order is that order. Sorted again when a round finds the ids
    // out of order.
    std::vector<std::uint16_t> by_id;
};

// The four profile-5 groups share their signals: each signal is read and its value
// formatted once per round for all of them.
struct ThresholdCache {
    RuleMapsStamp stamp;
    std::vector<std::uint16_t> signal_slots;  // per signal, in name order
    // Per group, each rule's signal in map order; empty for a group of every signal, in
    // order (the usual case: a signal's settings give all four groups).
    std::vector<std::uint32_t> groups[4];
};

// A profile-5 signal as one round reads it, shared by the four groups.
struct SignalReading {
    enum State : std::uint8_t { kUnread, kNumber, kSkipped } state = kUnread;
    float value = 0.0f;
    std::string text;  // "%.9g" of the value
};

}  // namespace tarvex
