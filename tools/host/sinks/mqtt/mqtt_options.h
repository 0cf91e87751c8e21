#pragma once
// The poll command's MQTT options, from the command line to the output's settings: the
// MQTT output declares and checks them with these.

#include <optional>
#include <string>

#include "mqtt_sink.h"
#include "options.h"

namespace bench {

// The MQTT options as given.
struct MqttCommandLine {
    std::optional<std::string> url, ca, cert, key, user, password_file, prefix, discovery,
        discovery_prefix, state;
    std::optional<long long> backlog, heartbeat;
    bool history = false;
    bool allow_writes = false;
};

// Under the group "MQTT", each with its help.
void add_mqtt_options(CommandLine& line, MqttCommandLine& given);

// Nothing when --mqtt is not given (and no other MQTT option either). Paths are made
// absolute against the current directory; the password is read from its file here, so
// that it never is an option's value. False with one line in `error`.
bool mqtt_options_from(const MqttCommandLine& given, const std::string& out_dir,
                       std::optional<MqttOptions>& out, std::string& error);

}  // namespace bench
