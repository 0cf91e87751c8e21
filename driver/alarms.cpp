// Alarm derivation from the unit's alarm and switch bits.

#include <cstdio>
#include <string>
#include <vector>

#include "driver/alarm_points.h"
#include "driver/tarvex_ori.h"

namespace {

// Turns the alarm table into threshold reports. The runs are expanded once into a flat list of
// named points; RunCheckThreshold then walks that list in table order, looks up each name in
// alarm_rules_ and passes the point's state, read from data_, to CheckThresholdBool. The name is
// the only key between table and rules, so a changed spelling leaves a point unreported.
constexpr int kAlarmLevel = 2;

struct AlarmPoint {
    std::string name;
    std::size_t offset;  // bit word or register word in the record
    int bit;             // bit of the word at offset; -1 for the register word itself
    std::uint16_t normal;
};

std::string point_name(const tarvex::AlarmRun& run, int index) {
    char buf[128];
    switch (run.naming) {
        case tarvex::AlarmNaming::kMainStatus: return tarvex::kMainStatusNames[index];
        case tarvex::AlarmNaming::kInlineAlarm:
            std::snprintf(buf, sizeof buf, tarvex::kInlineAlarmName, run.text,
                          tarvex::kInlineAlarmConditions[index]);
            return buf;
        case tarvex::AlarmNaming::kCircuit:
            std::snprintf(buf, sizeof buf, run.text, index + 1);
            return buf;
    }
    return {};
}

std::vector<AlarmPoint> expand_alarm_runs() {
    std::vector<AlarmPoint> points;
    points.reserve(tarvex::alarm_point_count());
    for (const auto& run : tarvex::kAlarmRuns) {
        for (int i = run.first; i < run.first + run.count; ++i) {
            // Bit points share the run's offset and differ in bit number; register words lie two
            // bytes apart, so element 4 is read at offset + 8 and named as circuit 5.
            if (run.source == tarvex::AlarmSource::kBit)
                points.push_back({point_name(run, i), run.offset, i, run.normal});
            else
                points.push_back({point_name(run, i), run.offset + 2 * static_cast<std::size_t>(i),
                                  -1, run.normal});
        }
    }
    return points;
}

// Names are formatted once; every round after that only looks them up.
const std::vector<AlarmPoint>& alarm_points() {
    static const std::vector<AlarmPoint> points = expand_alarm_runs();
    return points;
}

bool is_active(const AlarmPoint& point, const unsigned char* record) {
    // Main switch bit 0 has normal 1, so a cleared bit gives 0 and counts as active.
    const std::uint32_t state =
        point.bit < 0 ? tarvex::reg_at(record + point.offset)
                      : (tarvex::u32_hi_first(record + point.offset) >> point.bit) & 1u;
    return state != point.normal;
}

}  // namespace

void TARVEX_ORI::RunCheckThreshold() {
    if (b_mode_ != 1) return;
    const auto* record = reinterpret_cast<const unsigned char*>(&data_);
    for (const auto& point : alarm_points()) {
        const auto rule = alarm_rules_.find(point.name);
        // Skipped points use up no sequence number, while inactive points with a rule are still
        // reported.
        if (rule == alarm_rules_.end() || rule->second.empty()) continue;
        const std::string& alarm_id = rule->second;
        const unsigned short seq = check_seq_;
        // The cast wraps the number from 65535 to 0.
        check_seq_ = static_cast<unsigned short>(seq + 1);
        CheckThresholdBool(kAlarmLevel, alarm_id, alarm_id, point.name, point.name,
                           is_active(point, record), seq);
    }
}
