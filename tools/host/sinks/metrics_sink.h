#pragma once
// The metrics output: GET /metrics on the live view's server, in Prometheus' text format.
// Each numeric signal of a device's last completed round is a gauge labelled with the
// data id and the signal's name, in a family named by its unit (tarvex_signal_volts);
// alarm points are 0/1. A device whose last round failed shows no signals, only
// tarvex_device_up 0, so that a scraper never takes the old values for new ones. Beside
// them: the host's own figures (rounds, round time, lines, outputs' faults, MQTT).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "sink.h"

namespace bench {

std::unique_ptr<Sink> make_metrics_sink();

// The text format's pieces, for whoever renders metrics.
std::string metric_label_value(const std::string& value);  // escaped: \\ \" \n
std::string metric_number(double value);                   // round-trips; NaN, +Inf, -Inf

// A family name for a signal: "tarvex_signal_" and its unit's word, "tarvex_alarm_active"
// for an alarm point, or empty for a member that is no number nor alarm (text, objects).
std::string signal_family(const std::string& name, const Json::Value& value);

// What a signal's value is multiplied by in its family's unit: 3600000 for energies (kWh to
// joules, kvarh to var-seconds), else 1.
double signal_scale(const std::string& name);

struct MetricsDevice {
    unsigned int data_id = 0;
    bool fresh = false;  // the last round completed: `document` is its document
    std::shared_ptr<const Json::Value> document;
    double last_completed = 0;  // Unix time of the last completed round; 0 for none
};

// The whole exposition: the host's figures, the outputs' faults and every device's signals.
std::string render_metrics(const std::vector<HostFigures::Family>& figures,
                           const std::map<std::string, std::uint64_t>& faults,
                           const std::vector<MetricsDevice>& devices);

}  // namespace bench
