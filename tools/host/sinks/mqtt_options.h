#pragma once
// The poll command's MQTT options, from the command line to the output's settings.

#include <optional>
#include <set>
#include <string>

#include "mqtt_sink.h"
#include "options.h"

namespace bench {

extern const std::set<std::string> kMqttValuedOptions;
extern const std::set<std::string> kMqttFlags;
extern const char* const kMqttHelp;

// Nothing when --mqtt is not given (and no other MQTT option either). Paths are made
// absolute against the current directory; the password is read from its file here, so
// that it never is an option's value. False with one line in `error`.
bool mqtt_options_from(const Args& args, const std::string& out_dir,
                       std::optional<MqttOptions>& out, std::string& error);

}  // namespace bench
