#pragma once
// The unit's alarm points: where in the record each reads its state and which state is
// normal. One row per run of points, in the order the points are evaluated and
// reported; the names come from the signal-name tables, as in the signal document.

#include <cstddef>
#include <cstdint>

#include "driver/signal_names.h"
#include "driver/tarvex_ori_data.h"

namespace tarvex {

enum class AlarmSource : std::uint8_t {
    kBit,   // bits of a 32-bit bit word, high register first
    kWord,  // consecutive register words, one per circuit
};

enum class AlarmNaming : std::uint8_t {
    kMainStatus,   // kMainStatusNames[bit]
    kInlineAlarm,  // kInlineAlarmName with the side and kInlineAlarmConditions[bit]
    kCircuit,      // the template with circuit number element + 1 for "%d"
};

struct AlarmRun {
    AlarmNaming naming;
    const char* text;    // side letter (incoming line) or name template (circuit)
    std::size_t offset;  // record field
    AlarmSource source;
    int first;  // first bit or element
    int count;
    std::uint16_t normal;  // the bit or word value that raises no alarm
};

inline constexpr AlarmRun kAlarmRuns[] = {
    // Main switch state: the bit reads 1 in normal operation.
    {AlarmNaming::kMainStatus, nullptr, offsetof(TARVEX_ORI_Data_t, main_status), AlarmSource::kBit,
     0, 1, 1},
    // Main switch and surge-protector alarms: the bit is set on alarm.
    {AlarmNaming::kMainStatus, nullptr, offsetof(TARVEX_ORI_Data_t, main_status), AlarmSource::kBit,
     1, 2, 0},
    {AlarmNaming::kInlineAlarm, "A", offsetof(TARVEX_ORI_Data_t, in_a_alarm), AlarmSource::kBit, 0,
     32, 0},
    {AlarmNaming::kInlineAlarm, "B", offsetof(TARVEX_ORI_Data_t, in_b_alarm), AlarmSource::kBit, 0,
     32, 0},
    // OF contact: 1 is the only normal state; 0, 2 or any other code raises the alarm.
    {AlarmNaming::kCircuit, kCircuitOfNames.side_a, offsetof(TARVEX_ORI_Data_t, out_a_of),
     AlarmSource::kWord, 0, 24, 1},
    {AlarmNaming::kCircuit, kCircuitOfNames.side_b, offsetof(TARVEX_ORI_Data_t, out_b_of),
     AlarmSource::kWord, 0, 24, 1},
    // SD contact: any code but 0 raises the alarm.
    {AlarmNaming::kCircuit, kCircuitSdNames.side_a, offsetof(TARVEX_ORI_Data_t, out_a_sd),
     AlarmSource::kWord, 0, 24, 0},
    {AlarmNaming::kCircuit, kCircuitSdNames.side_b, offsetof(TARVEX_ORI_Data_t, out_b_sd),
     AlarmSource::kWord, 0, 24, 0},
};

constexpr int alarm_point_count() {
    int n = 0;
    for (const auto& run : kAlarmRuns) n += run.count;
    return n;
}

static_assert(alarm_point_count() == 163, "the unit has 163 alarm points");

}  // namespace tarvex
