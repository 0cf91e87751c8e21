// The outputs of a poll, in the order each report reaches them. Adding an output is a
// file of its own and a line here.
#include "alarms/journal_sink.h"
#include "session.h"
#include "sinks/console_sink.h"
#include "sinks/document_sink.h"
#include "sinks/event_sink.h"
#include "sinks/history_sink.h"
#include "sinks/metrics_sink.h"
#include "sinks/mqtt/mqtt_sink.h"
#include "sinks/snmp/snmp_sink.h"
#include "sinks/view_sink.h"

namespace bench {

std::vector<std::unique_ptr<Sink>> make_sinks(const PollSettings& s, const SinkInputs& in) {
    std::vector<std::unique_ptr<Sink>> sinks;
    if (s.events_path != "none")
        sinks.push_back(
            std::make_unique<EventSink>(s.events_path, s.events_max_bytes, s.events_keep));
    if (in.history) sinks.push_back(std::make_unique<HistorySink>(*in.history, s.retention));
    // Before the outputs that show alarms: they take its events of a round with it.
    sinks.push_back(alarms::make_journal_sink(in.history ? s.history_path : "", s.retention));
    if (!s.document_pattern.empty())
        sinks.push_back(std::make_unique<DocumentSink>(s.document_pattern));
    sinks.push_back(std::make_unique<ConsoleSink>());
    if (s.mqtt) {
        MqttOptions mqtt = *s.mqtt;
        mqtt.interval = std::chrono::milliseconds(s.interval_ms);  // when a round is overdue
        sinks.push_back(make_mqtt_sink(std::move(mqtt)));
    }
    if (s.snmp) sinks.push_back(make_snmp_sink(*s.snmp));
    if (s.http) {
        MetricsOptions metrics;
        metrics.all = s.metrics_all;
        metrics.interval_seconds = static_cast<double>(s.interval_ms) / 1000;
        sinks.push_back(make_metrics_sink(metrics));
    }
    if (s.http) {
        web::ViewOptions view;
        view.address = s.http_address;
        view.port = s.http_port;
        view.allow_writes = s.allow_writes;
        view.trend_memory = s.trend_memory;
        if (in.history) view.history_path = s.history_path;
        sinks.push_back(std::make_unique<web::ViewSink>(view, *in.plugin));
    }
    return sinks;
}

}  // namespace bench
