#pragma once
// What a signal's name says about its value: the unit, how finely the unit resolves it,
// and how hubs classify it. The plug-in's document carries names and values only; every
// output that shows a value to a person or a hub (console, live view, MQTT discovery,
// metrics) takes these from this one table so that they never disagree.

#include <string>

namespace bench {

enum class SignalKind {
    Measurement,  // a reading that goes up and down
    Counter,      // an energy count that only grows (until the unit is reset)
    Switch,       // a breaker or contact state: 0 open, 1 closed
    Alarm,        // "正常" / "告警"
    Text,         // the round time and other words
};

struct SignalUnit {
    SignalKind kind = SignalKind::Measurement;
    const char* unit = "";          // "V", "kWh", "°C"; empty where the name tells none
    int decimals = 2;               // digits after the point the unit resolves
    const char* device_class = "";  // a home-automation hub's class; empty where none fits
    // The unit's word for a metric name: "volts", "amperes". Energies take the base unit
    // Prometheus asks for (joules, var-seconds), their values converted from `unit`.
    const char* prometheus = "";
};

// The unit of a document member, from its name; a name that tells nothing gives a
// Measurement without a unit.
SignalUnit signal_unit(const std::string& name);

// The value in words where a person reads it better so: a switch's "合" (closed) or "分"
// (open); empty for every other kind.
std::string switch_text(const std::string& name, double value);

}  // namespace bench
