// The outputs of a poll, in the order each report reaches them. Adding an output is a
// file of its own (its options, their check, its start line, its sink) and its line here.
// They are checked in this order too: what an output offers the others (the history's
// database, the view's server) is there for the checks after it, and for every start line
// and sink.
#include "poll_output.h"
#include "session.h"

namespace alarms {
std::shared_ptr<bench::Output> make_journal_output();  // alarms/journal_output.cpp
}
namespace web {
std::shared_ptr<bench::Output> make_view_output();  // sinks/view_output.cpp
}

namespace bench {

std::shared_ptr<Output> make_event_output();     // sinks/event_output.cpp
std::shared_ptr<Output> make_history_output();   // sinks/history_output.cpp
std::shared_ptr<Output> make_document_output();  // sinks/document_output.cpp
std::shared_ptr<Output> make_console_output();   // sinks/console_sink.cpp
std::shared_ptr<Output> make_mqtt_output();      // sinks/mqtt/mqtt_options.cpp
std::shared_ptr<Output> make_snmp_output();      // sinks/snmp/snmp_options.cpp
std::shared_ptr<Output> make_metrics_output();   // sinks/metrics_output.cpp

Outputs poll_outputs() {
    return {
        make_event_output(),
        make_history_output(),
        // Before the outputs that show alarms: they take its events of a round with it.
        alarms::make_journal_output(),
        make_document_output(),
        make_console_output(),
        make_mqtt_output(),
        make_snmp_output(),
        // Before the metrics, which are served on its server.
        web::make_view_output(),
        make_metrics_output(),
    };
}

std::vector<std::unique_ptr<Sink>> make_sinks(const Outputs& outputs, const SinkInputs& inputs) {
    std::vector<std::unique_ptr<Sink>> sinks;
    for (const auto& o : outputs)
        if (auto sink = o->make_sink(inputs)) sinks.push_back(std::move(sink));
    return sinks;
}

}  // namespace bench
