#pragma once
// The MQTT output: every device as a node on a broker, as home-automation hubs find them.
// Per device, under PREFIX/<data id>/:
//   availability  "online" while the device has a current round; "offline" until then,
//                 after a failed round, while a round is overdue, at a clean stop and, as
//                 the broker's last will, when the host dies (retained)
//   state         the round's values, compact or the whole document (retained); sent when
//                 they changed, or a heartbeat after the last
//   history       every round's state in order (not retained), for consumers that ask
//   write         register writes asked for (with --mqtt-allow-writes), as the view takes
//   write/result  what each write came to, with the request's id
//   write/...     the hub's write entities: address/set, value/set, press, form
//   alarms        with the alarm journal: the alarms standing now, "known" false while the
//                 rounds fail (retained); sent when they change
//   alarm/event   each alarm raised, cleared or acknowledged, as it happens (not retained)
// plus discovery configs under DISCOVERY/<component>/<node>/<object>/config (retained).
// Each device has its own connection, so that its last will is its own. After every
// (re)connection, and when the hub says it (re)started, the configs, the availability, the
// newest state and the alarms go out again: a broker that lost its retained messages has
// them back.

#include <chrono>
#include <memory>
#include <string>

#include "mqtt_client.h"
#include "mqtt_discovery.h"
#include "mqtt_state.h"
#include "sink.h"

namespace bench {

struct MqttOptions {
    MqttSettings connection;
    std::string prefix = "tarvex";
    std::string discovery_prefix = "homeassistant";
    DiscoverySet discovery = DiscoverySet::Summary;
    StateForm state = StateForm::Compact;
    // A state whose values did not change goes out again after this long (0: every round).
    std::chrono::seconds heartbeat{60};
    bool history = false;  // every round's state on PREFIX/<data id>/history too
    bool allow_writes = false;
    // The poll's interval: a device whose last round is older than three of them (and 2 s)
    // is overdue, and reads unavailable until a round completes.
    std::chrono::milliseconds interval{1000};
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
// {"address": A, "value": V}, with an optional "request_id" (text up to 64 bytes, or a
// whole number) that the answer carries back. False with the reason for anything else;
// `request_id` is set whenever the body carried a usable one.
bool parse_mqtt_write(const std::string& body, WriteRequest& out, Json::Value& request_id,
                      std::string& error);

// A register number or value as the hub's number entity sends it ("431", "431.0"): a whole
// number 0 to 65535. False with the reason.
bool parse_register_word(const std::string& text, std::uint16_t& out, std::string& error);

}  // namespace bench
