#pragma once
// What a device configured with a rule file holds in its rule maps afterwards, as the
// device itself shows it: its "first:" lines list the AI rules it keeps, its "parse
// alarm:" lines the ALARM rules it read from YAML, a profile-1 round reports every alarm
// point that has an id, and a profile-3 round logs every ALARM rule it evaluates.

#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rules_probe.h"

namespace rules {

struct LoadedRules {
    // Profile 1: signal name -> (signal id, report name).
    std::map<std::string, std::pair<std::string, std::string>> ai;
    // Profile 1: ALARM key -> alarm id. From a YAML file every key the device read; from
    // an INI file the alarm points it reports (the others it reads in silence).
    std::map<std::string, std::string> alarm;
    bool every_alarm_key = false;
    // Profile 3: (data name, alarm id, comparison) of every ALARM rule, in key order.
    std::vector<std::tuple<std::string, std::string, std::string>> compared;
    std::size_t alarm_count = 0;  // the ALARM rules that act: reported points, compared rules
};

LoadedRules loaded_rules(const ProbeResult& result, int profile, bool yaml);

}  // namespace rules
