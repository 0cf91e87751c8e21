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
        if (i > 0) parts.push_back(line.substr(at, found - at));
        at = found + std::strlen(markers[i]);
    }
    parts.push_back(line.substr(at));
    return true;
}

// The device writes a value with a line end in it (a YAML block scalar keeps one) as it
// is, so its line goes on over the lines after it: those are joined back to the line
// they continue, each after the "\n" that broke it.
std::vector<std::string> joined_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    enum class Open { kNone, kAi, kAlarm, kCompared } open = Open::kNone;
    // Lines of their own that may follow the AI rules' list.
    const auto own_line = [](const std::string& line) {
        for (const char* head :
             {"first:", "here ", "keddin:", "InitSetting", "test ini/yaml:", "parse ini/yaml",
              "rule file ", "AI ", "before ", "after ", "SPModbus", "TARVEX_ORI"})
            if (starts_with(line, head)) return true;
        return false;
    };
    for (const auto& line : lines) {
        const bool continues = (open == Open::kAi && !own_line(line)) ||
                               (open == Open::kAlarm && !starts_with(line, "parse alarm:") &&
                                !starts_with(line, "after parse alarm")) ||
                               (open == Open::kCompared && !starts_with(line, "dataName:"));
        if (continues && !out.empty()) {
            out.back() += "\n" + line;
        } else {
            out.push_back(line);
        }
        const std::string& now = out.back();
        if (starts_with(now, "first:")) open = Open::kAi;
        else if (starts_with(now, "parse alarm:")) open = Open::kAlarm;
        // A compared rule's line is whole once its level has been written.
        else if (starts_with(now, "dataName:") && now.find(" level:") == std::string::npos)
            open = Open::kCompared;
        else open = Open::kNone;
    }
    return out;
}

}  // namespace

LoadedRules loaded_rules(const ProbeResult& result, int profile, bool yaml) {
    LoadedRules loaded;
    std::vector<std::string> parts;
    // The "first:" lines follow the "AI <id>" line and list the whole map.
    for (const auto& line : joined_lines(result.setup_log)) {
        if (profile == 1 && split_markers(line, {"first:", " second:", " name:"}, parts))
            loaded.ai[parts[0]] = {parts[1], parts[2]};
        if (profile == 1 && yaml && split_markers(line, {"parse alarm:", " >> "}, parts))
            loaded.alarm[parts[0]] = parts[1];
    }
    if (profile == 1) {
        loaded.every_alarm_key = yaml;
        for (const auto& r : result.reports) {
            loaded.alarm[r.value_text] = r.id;
            ++loaded.alarm_count;
        }
    }
    if (profile == 3) {
        for (const auto& line : joined_lines(result.round_log))
            if (split_markers(line, {"dataName:", " alarmId:", " alarmComp:", " level:"}, parts))
                loaded.compared.emplace_back(parts[0], parts[1], parts[2]);
        loaded.alarm_count = loaded.compared.size();
    }
    return loaded;
}

}  // namespace rules
