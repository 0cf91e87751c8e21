// A program that links the host runtime and nothing else, as a controller's own code
// would: it loads the built plug-in, which resolves its jsoncpp and yaml-cpp uses
// against the libraries the runtime brings, and completes a poll round on a line that
// answers every read with zeros. Exit status 0 when the round was published.

#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "runtime/controller.h"
#include "runtime/plugin_loader.h"

namespace {

// Executes queued requests whenever the controller waits for it; a request issued while
// a reply is delivered joins the queue, as on a real line.
class ZeroLine final : public runtime::Line {
public:
    bool open(std::string&) override { return true; }
    void close() override { queue_.clear(); }
    bool submit(SPModbus& dev, const runtime::ModbusRequest& request) override {
        if (on_request) on_request(dev, request);
        queue_.emplace_back(&dev, request);
        return true;
    }
    bool wait_idle(std::chrono::milliseconds) override {
        while (!queue_.empty()) {
            const auto [dev, request] = queue_.front();
            queue_.pop_front();
            static const std::uint16_t zeros[runtime::ModbusRequest::kMaxValues + 2] = {};
            runtime::deliver_reply(*dev, request, zeros, request.count);
            if (on_reply) on_reply(*dev, request);
        }
        return true;
    }
    bool idle() const override { return queue_.empty(); }
    std::uint64_t failures() const override { return 0; }

private:
    std::deque<std::pair<SPModbus*, runtime::ModbusRequest>> queue_;
};

int fail(const std::string& what) {
    std::fprintf(stderr, "runtime_only: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main() {
    runtime::Plugin plugin;
    std::string error;
    if (!plugin.load(TARVEX_PLUGIN_PATH, error)) return fail(error);
    std::unique_ptr<SPModbus> dev = plugin.create_modbus(error);
    if (!dev) return fail(error);

    runtime::NullHost host;
    runtime::Controller controller(host);
    controller.line_factory = [](const runtime::LineSettings&) -> std::unique_ptr<runtime::Line> {
        return std::make_unique<ZeroLine>();
    };
    runtime::DeviceConfig config;
    config.data_id = 7;
    controller.add_device(std::move(dev), config);
    Json::Value line(Json::objectValue);
    line["port"] = "zero";
    if (!controller.resolve_line(0, line, error) || !controller.open_lines(error))
        return fail(error);
    for (const auto& p : controller.init_devices())
        if (p.fatal) return fail(p.what);

    const runtime::RoundResult round = controller.run_round(std::chrono::seconds(10));
    if (round.status != runtime::RoundStatus::Ended || round.devices.size() != 1 ||
        round.devices[0].outcome != runtime::DeviceOutcome::Completed)
        return fail("the round was not completed");
    std::string document;
    if (!controller.fetch_document(0, document, error)) return fail(error);
    if (document.find("\"AlertArray\"") == std::string::npos) return fail("no signal document");
    std::printf("runtime_only: a round completed, document of %zu bytes\n", document.size());
    return 0;
}
