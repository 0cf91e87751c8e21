#pragma once
// The rules command learns every name a rule file can use from the plug-in itself: it
// creates a device, configures it with a rule file of its own making, completes a round
// with an all-zero record and watches what the device reports. This is the one place
// that loads the plug-in and drives a device for it.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "host/vdevice.h"

namespace rules {

struct ProbeRequest {
    // Where InitSetting looks for ./ini/: an existing folder, left as it is; when empty,
    // a fresh private folder holding only `files`.
    std::string workdir;
    std::vector<std::pair<std::string, std::string>> files;  // path under the folder, text
    // Path under the folder, and the file it links to: the device then judges that file
    // itself, whatever it is, without the tool reading it first.
    std::vector<std::pair<std::string, std::string>> links;
    unsigned int data_id = 1001;
    Json::Value settings{Json::objectValue};
    std::map<std::string, int> alarm_levels;  // the host's levels by alarm id
    bool round = true;                        // complete one round with an all-zero record
    bool document = true;                     // then fetch the signal document (code 801)
};

struct ThresholdCall {
    std::string id;
    std::string name;
};

struct ProbeResult {
    std::string device_type;
    std::vector<std::string> setup_log;     // the plug-in's lines during InitSetting
    std::vector<std::string> round_log;     // and during the round
    std::vector<rule_value> reports;        // CheckThresholdBool calls, in order
    std::vector<ThresholdCall> thresholds;  // CheckThreshold calls, in order
    Json::Value document;
};

class DeviceProbe {
public:
    DeviceProbe();
    ~DeviceProbe();
    DeviceProbe(const DeviceProbe&) = delete;
    DeviceProbe& operator=(const DeviceProbe&) = delete;

    bool load(const std::string& plugin_path, std::string& error);
    bool run(const ProbeRequest& request, ProbeResult& result, std::string& error);

private:
    struct Loaded;
    std::unique_ptr<Loaded> loaded_;
};

}  // namespace rules
