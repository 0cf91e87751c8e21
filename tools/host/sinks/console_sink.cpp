#include "sinks/console_sink.h"

#include <cstdio>

#include "poll_output.h"
#include "summary.h"

namespace bench {

std::string console_lines(const RoundReport& r) {
    const std::string who = r.label + "  data id " + std::to_string(r.data_id);
    if (r.completed()) {
        const Json::Value& doc = *r.document;
        const Json::Value& time = doc.isObject() ? doc["更新时间"] : Json::Value::nullSingleton();
        std::string line = who + "  " + (time.isString() ? time.asString() : std::string("-"));
        if (r.kind == ReportKind::Round) {
            char t[32];
            std::snprintf(t, sizeof t, "  (%.2f s)", r.seconds);
            line += t;
            if (r.retries > 0) line += "  retries " + std::to_string(r.retries);
        }
        return line + "\n" + round_summary(doc);
    }
    if (r.kind == ReportKind::Cache)
        return "cache  data id " + std::to_string(r.data_id) + "  " + r.failure + "\n";
    if (r.outcome == runtime::DeviceOutcome::NoRecord) return who + "  ended without a record\n";
    return who + "  stopped: " + r.failure + " (document of the last round kept)\n";
}

bool ConsoleSink::start(const std::vector<SinkDevice>&, SinkContext& context, std::string&) {
    print_ = context.print;
    return true;
}

void ConsoleSink::report(const RoundReport& report) {
    if (print_) print_(console_lines(report));
}

}  // namespace bench

namespace bench {

namespace {

// The console is always there, has no options and says nothing at start.
class ConsoleOutput final : public Output {
public:
    std::string describe(const SharedOutputs&) const override { return ""; }
    std::unique_ptr<Sink> make_sink(const SinkInputs&) const override {
        return std::make_unique<ConsoleSink>();
    }
};

}  // namespace

std::shared_ptr<Output> make_console_output() { return std::make_shared<ConsoleOutput>(); }

}  // namespace bench
