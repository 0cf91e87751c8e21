#pragma once
// The metrics output: GET /metrics on the live view's server, in Prometheus' text format.
// Each device's signals of its last completed round, in families by kind and in base
// units (tarvex_voltage_volts, tarvex_power_watts, tarvex_energy_joules_total, ratios for
// percentages), labelled with the data id and the signal's name: by default the summary's
// (both incoming lines, the cabinet, the main circuit, the alarm points in alarm), with
// --metrics all every one. A device whose last round failed, or whose next round is
// overdue, shows no signals, only tarvex_device_up 0, so that a scraper never takes the
// old values for new ones. Beside them: the device's rounds, retries and state, the
// lines, the outputs' faults (every counter there from the start, at 0) and the host's
// other figures (history, MQTT, the view).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "sink.h"

namespace bench {

struct MetricsOptions {
    bool all = false;  // every signal, not the summary's
    // The poll interval: a device's values stop being current once its next round is
    // later than this (or the rounds' own spacing, when longer) and some slack.
    double interval_seconds = 1;
    // The clock overdue rounds are told by; the steady clock when empty (tests set one).
    std::function<std::chrono::steady_clock::time_point()> clock;
};

std::unique_ptr<Sink> make_metrics_sink(MetricsOptions options = {});

// The text format's pieces, for whoever renders metrics.
std::string metric_label_value(const std::string& value);  // escaped: \\ \" \n
std::string metric_number(double value);                   // round-trips; NaN, +Inf, -Inf

// How a document member is exported: its family ("tarvex_voltage_volts"), the factor from
// the document's unit to the family's base unit (1000 for kW to watts, 3600000 for kWh to
// joules, 0.01 for % to a ratio), and whether the family is a counter or the alarm
// points'. An empty family for a member that is no number nor alarm point.
struct SignalMetric {
    std::string family;
    double scale = 1;
    bool counter = false;
    bool alarm = false;
};
SignalMetric signal_metric(const std::string& name, const Json::Value& value);

// A signal's value in its family's unit, as the exposition writes it: a reading the unit
// gave in single precision keeps that precision (231.5, not 231.5000000000001).
std::string signal_number(const Json::Value& value, double scale);

}  // namespace bench
