// The MQTT output of a build without libmosquitto (cross builds): asking for it stops the
// host with the reason instead of polling without it.
#include "mqtt_sink.h"

namespace bench {

namespace {

class NoMqtt final : public Sink {
public:
    std::string name() const override { return "mqtt"; }
    bool start(const std::vector<SinkDevice>&, SinkContext&, std::string& error) override {
        error =
            "--mqtt: this tarvex-host was built without MQTT (TARVEX_MQTT off, no "
            "libmosquitto)";
        return false;
    }
    void report(const RoundReport&) override {}
};

}  // namespace

std::unique_ptr<Sink> make_mqtt_sink(MqttOptions) { return std::make_unique<NoMqtt>(); }

}  // namespace bench
