/*
 * Rebuilds what a device took from its rule file out of the lines it logged and the reports it
 * made. loaded_rules takes the lines apart with split_markers, which wants the first marker at the
 * start of the line, and fills different fields for profile 1 and profile 3. For any other profile
 * the result is returned with nothing added.
 */
#include "rules_loaded.h"

#include <cstring>

namespace rules {

namespace {

bool starts_with(const std::string& text, const char* head) {
    return text.compare(0, std::strlen(head), head) == 0;
}

// "A<x>B<y>C<z>" split at the first occurrence of each marker after the one before.
bool split_markers(const std::string& line, const std::vector<const char*>& markers,
                   std::vector<std::string>& parts) {
    parts.clear();
    std::size_t at = 0;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const std::size_t found = i == 0 ? (starts_with(line, markers[0]) ? 0 : std::string::npos)
                                         : line.find(markers[i], at);
        if (found == std::string::npos) return false;
        // The text between two markers: "first:7 second:a name:b" gives 7, a and b, the last part
        // running to the end of the line.
        if (i > 0) parts.push_back(line.substr(at, found - at));
        at = found + std::strlen(markers[i]);
    }
    parts.push_back(line.substr(at));
    return true;
}

}  // namespace

LoadedRules loaded_rules(const ProbeResult& result, int profile, bool yaml) {
    LoadedRules loaded;
    std::vector<std::string> parts;
    // The "first:" lines follow the "AI <id>" line and list the whole map.
    for (const auto& line : result.setup_log) {
        if (profile == 1 && split_markers(line, {"first:", " second:", " name:"}, parts))
            loaded.ai[parts[0]] = {parts[1], parts[2]};
        if (profile == 1 && yaml && split_markers(line, {"parse alarm:", " >> "}, parts))
            loaded.alarm[parts[0]] = parts[1];
    }
    if (profile == 1) {
        loaded.every_alarm_key = yaml;
        for (const auto& r : result.reports) {
            // Runs after the log lines, so a report's id replaces a logged one under the same key.
            loaded.alarm[r.value_text] = r.id;
            ++loaded.alarm_count;
        }
    }
    if (profile == 3) {
        for (const auto& line : result.round_log)
            if (split_markers(line, {"dataName:", " alarmId:", " alarmComp:", " level:"}, parts))
                loaded.compared.emplace_back(parts[0], parts[1], parts[2]);
        loaded.alarm_count = loaded.compared.size();
    }
    return loaded;
}

}  // namespace rules
