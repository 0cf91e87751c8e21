#include "signal_units.h"

namespace bench {

namespace {

bool has(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

struct Rule {
    const char* part;  // a piece of the name; the first rule whose piece the name holds wins
    SignalUnit unit;
};

// Most specific first: "无功电能" before "电能", "电压不平衡" before "电压".
const Rule kRules[] = {
    {"更新时间", {SignalKind::Text, "", 0, "", ""}},
    {"报警状态", {SignalKind::Alarm, "", 0, "", ""}},
    {"告警", {SignalKind::Alarm, "", 0, "", ""}},
    // A word of alarm and switch bits together: a number, not one state.
    {"报警及开关状态", {SignalKind::Measurement, "", 0, "", ""}},
    {"开关状态", {SignalKind::Switch, "", 0, "", ""}},
    {"开关量状态", {SignalKind::Switch, "", 0, "", ""}},
    {"无功电能", {SignalKind::Counter, "kvarh", 2, "", "var_seconds"}},
    {"电能", {SignalKind::Counter, "kWh", 2, "energy", "joules"}},
    {"功率因数", {SignalKind::Measurement, "", 3, "power_factor", ""}},
    {"无功功率", {SignalKind::Measurement, "kvar", 3, "reactive_power", "kilovars"}},
    {"视在功率", {SignalKind::Measurement, "kVA", 3, "apparent_power", "kilovolt_amperes"}},
    {"功率过载", {SignalKind::Alarm, "", 0, "", ""}},
    {"功率", {SignalKind::Measurement, "kW", 3, "power", "kilowatts"}},
    {"负载百分比", {SignalKind::Measurement, "%", 1, "", "percent"}},
    {"负荷百分比", {SignalKind::Measurement, "%", 1, "", "percent"}},
    {"谐波含量", {SignalKind::Measurement, "%", 1, "", "percent"}},
    {"不平衡", {SignalKind::Measurement, "%", 1, "", "percent"}},
    {"电压", {SignalKind::Measurement, "V", 1, "voltage", "volts"}},
    {"电流", {SignalKind::Measurement, "A", 2, "current", "amperes"}},
    {"频率", {SignalKind::Measurement, "Hz", 2, "frequency", "hertz"}},
    // The unit's residual current, in milliamperes as such monitors give it.
    {"漏电", {SignalKind::Measurement, "mA", 1, "", ""}},
    {"温度", {SignalKind::Measurement, "°C", 1, "temperature", "celsius"}},
    {"湿度", {SignalKind::Measurement, "%RH", 1, "humidity", "percent_relative_humidity"}},
};

}  // namespace

SignalUnit signal_unit(const std::string& name) {
    for (const Rule& r : kRules)
        if (has(name, r.part)) return r.unit;
    return {};
}

std::string switch_text(const std::string& name, double value) {
    if (signal_unit(name).kind != SignalKind::Switch) return "";
    if (value == 1) return "合";
    if (value == 0) return "分";
    return "";
}

}  // namespace bench
