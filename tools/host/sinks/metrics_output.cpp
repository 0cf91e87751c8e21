// The metrics have no options of their own yet: they are served on the live view's server
// whenever there is one.
#include "poll_output.h"
#include "sinks/metrics_sink.h"

namespace bench {

namespace {

class MetricsOutput final : public Output {
public:
    std::string describe(const SharedOutputs& shared) const override {
        return shared.http ? "metrics on the live view's server, GET /metrics" : "";
    }

    std::unique_ptr<Sink> make_sink(const SinkInputs& in) const override {
        return in.shared.http ? make_metrics_sink() : nullptr;
    }
};

}  // namespace

std::shared_ptr<Output> make_metrics_output() { return std::make_shared<MetricsOutput>(); }

}  // namespace bench
