#pragma once
// The MQTT output: every device as a node on a broker, as home-automation hubs find them.
// Per device, under PREFIX/<data id>/:
//   availability  "online" after a completed round; "offline" after a failed one, at a
//                 clean stop and, as the broker's last will, when the host dies (retained)
//   state         the round's signal document (retained, so a hub that starts later has it)
//   write         register writes asked for (with --mqtt-allow-writes), as the view takes
//   write/result  what each write came to
// plus discovery configs under DISCOVERY/<component>/<node>/<object>/config (retained).
// Each device has its own connection, so that its last will is its own.

#include <memory>
#include <string>

#include "mqtt_client.h"
#include "mqtt_discovery.h"
#include "sink.h"

namespace bench {

struct MqttOptions {
    MqttSettings connection;
    std::string prefix = "tarvex";
    std::string discovery_prefix = "homeassistant";
    DiscoverySet discovery = DiscoverySet::Summary;
    bool allow_writes = false;
    // Where the configs announced so far are recorded, so that a later run removes the ones
    // it no longer announces; empty for no record.
    std::string announced_path;
    // How long start() waits for the broker's first answer, and stop() for the last
    // messages to be acknowledged.
    std::chrono::milliseconds connect_wait{3000};
    std::chrono::milliseconds stop_drain{3000};
};

std::unique_ptr<Sink> make_mqtt_sink(MqttOptions options);

// A write asked for on a command topic, as JSON: {"address": A, "values": [V, ...]} or
// {"address": A, "value": V}. False with the reason for anything else.
bool parse_mqtt_write(const std::string& body, WriteRequest& out, std::string& error);

}  // namespace bench
