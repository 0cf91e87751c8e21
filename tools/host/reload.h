#pragma once
// Reloading a running host's devices (SIGHUP). Between two rounds the device list and each
// device's settings are read again, and every device listed before and now gets a new
// device of the plug-in configured with them (its rule file read anew); when the new one
// takes its settings and its rule file, it replaces the running one, so that what a file
// no longer says (a rule entry, a profile) is gone. What each device now holds is read
// from what the device itself says while it configures.
//
// Live: a device's settings (profile, thresholds, the bench's host maps) and its rule
// file. A restart: devices added to or removed from the list, and a device's line (port,
// address, unit, framing, timeouts), as lines are opened once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "runtime/controller.h"

namespace bench {

// What one device's InitSetting came to, from the plug-in's lines and the controller's
// problem, and the console line for it (with its journal priority):
//   "reload  data id 1001: profile 1, rules from ./ini/1001.yaml (8 AI rules held)"
//   "<4>reload  data id 1001: ./ini/1001.yaml refused (REASON); keeps the settings and
//    rules it had"
struct ReloadVerdict {
    bool take = false;  // the new device replaces the running one
    std::string line;
};
ReloadVerdict judge_reload(unsigned int data_id, const std::vector<std::string>& plugin_lines,
                           const std::optional<runtime::DeviceProblem>& problem);

// A new device of the plug-in with the host maps of `settings`; null with the reason.
using SpareMaker =
    std::function<std::unique_ptr<SPModbus>(const Json::Value& settings, std::string& error)>;

// Applies `listed`, the devices as now configured, to the running `controller`, every
// line idle; the plug-in's lines still reach its log. Returns the console lines.
std::vector<std::string> reload_devices(runtime::Controller& controller, Console& console,
                                        const SpareMaker& make_spare,
                                        const std::vector<runtime::DeviceConfig>& listed,
                                        const runtime::LineOverrides& overrides);

}  // namespace bench
