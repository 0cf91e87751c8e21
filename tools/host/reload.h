#pragma once
// Reloading a running host's devices (SIGHUP): each device's InitSetting runs again with
// its settings, between rounds, so that edited rule files take effect. What each device
// now loads is read from what the device itself says while it configures.

#include <string>
#include <vector>

#include "console.h"
#include "runtime/controller.h"

namespace bench {

// One console line per device, from the plug-in's lines of one InitSetting:
//   "reload  data id 1001: rules from ./ini/1001.yaml (8 AI rules held)"
//   "reload  data id 1001: ./ini/1001.yaml refused (REASON); keeps the rules it had"
//   "reload  data id 1001: no rule file found; keeps the rules it had"
std::string reload_line(unsigned int data_id, const std::vector<std::string>& plugin_lines);

// Runs InitSetting again on every device of `controller`, every line idle; the plug-in's
// lines still reach its log. Returns the console lines, a device's problem after its own.
std::vector<std::string> reload_devices(runtime::Controller& controller, Console& console);

}  // namespace bench
