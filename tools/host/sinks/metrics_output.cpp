// The metrics are served on the live view's server whenever there is one; --metrics says
// how much of each device they export.
#include "poll_output.h"
#include "sinks/metrics_sink.h"

namespace bench {

namespace {

// declare(), check() and make_sink() have to run in that order: the option's callback fills all_
// and given_, check() copies the interval, and make_sink() hands both to the sink. Without check()
// the interval stays at one second.
class MetricsOutput final : public Output {
public:
    void declare(CommandLine& line) override {
        line.group("metrics (GET /metrics on the live view's server, for Prometheus)");
        line.value("--metrics",
                   [this](const std::string& text, std::string& why) {
                       // Refused before either field is set, so a wrong word leaves the default in
                       // place.
                       if (text != "summary" && text != "all") {
                           why = "summary or all";
                           return false;
                       }
                       all_ = text == "all";
                       given_ = true;
                       return true;
                   })
            .help("SET", "what is exported of each device's signals: summary (default: both "
                         "incoming lines, the cabinet, the main circuit, the alarms) or all");
    }

    bool check(PollPlan& plan, std::string& error) override {
        // Tests given_ and not all_, so that an explicit `summary`, which equals the default, is
        // refused too when there is no server.
        if (given_ && !plan.shared.http) {
            error = "--metrics is for the live view's server: give --http too";
            return false;
        }
        // Divided as a double: 1500 ms is 1.5 s, where an integer division would give 1.
        interval_seconds_ = static_cast<double>(plan.interval_ms) / 1000;
        return true;
    }

    std::string describe(const SharedOutputs& shared) const override {
        return shared.http ? std::string("metrics on the live view's server, GET /metrics, ") +
                                 (all_ ? "every signal" : "the summary's signals")
                           : "";
    }

    std::unique_ptr<Sink> make_sink(const SinkInputs& in) const override {
        // Without the server nobody could fetch the figures, so no sink is made.
        if (!in.shared.http) return nullptr;
        MetricsOptions metrics;
        metrics.all = all_;
        metrics.interval_seconds = interval_seconds_;
        return make_metrics_sink(metrics);
    }

private:
    bool given_ = false;
    bool all_ = false;
    double interval_seconds_ = 1;
};

}  // namespace

std::shared_ptr<Output> make_metrics_output() { return std::make_shared<MetricsOutput>(); }

}  // namespace bench
