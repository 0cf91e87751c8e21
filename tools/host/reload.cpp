#include "reload.h"

#include <optional>

namespace bench {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string reload_line(unsigned int data_id, const std::vector<std::string>& plugin_lines) {
    // The device's own words: the file it settled on, whether its reader refused it,
    // and the AI rules it holds afterwards (it lists all of them after a file loads).
    std::optional<std::string> path;
    std::optional<std::string> refused;
    std::optional<std::string> failed;
    int ai_rules = -1;
    for (const std::string& line : plugin_lines) {
        if (starts_with(line, "parse ini/yaml filename:")) {
            path = line.substr(24);
        } else if (starts_with(line, "rule file rejected: ")) {
            refused = line.substr(20);
        } else if (starts_with(line, "InitSetting failed: ")) {
            failed = line.substr(20);
        } else if (starts_with(line, "AI ")) {
            ai_rules = 0;
        } else if (ai_rules >= 0 && starts_with(line, "first:")) {
            ++ai_rules;
        }
    }
    const std::string who = "reload  data id " + std::to_string(data_id) + ": ";
    if (failed) return who + "configuration failed (" + *failed + "); keeps the rules it had";
    if (!path) return who + "the device named no rule file; keeps the rules it had";
    if (path->empty()) return who + "no rule file found; keeps the rules it had";
    if (refused) {
        // "PATH: reason", the path as the device printed it.
        std::string reason = *refused;
        if (starts_with(reason, *path + ": ")) reason = reason.substr(path->size() + 2);
        return who + *path + " refused (" + reason + "); keeps the rules it had";
    }
    std::string line = who + "rules from " + *path;
    if (ai_rules >= 0) line += " (" + std::to_string(ai_rules) + " AI rules held)";
    return line;
}

std::vector<std::string> reload_devices(runtime::Controller& controller, Console& console) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < controller.size(); ++i) {
        std::optional<runtime::DeviceProblem> problem;
        const std::vector<std::string> lines =
            console.capture([&] { problem = controller.reinit_device(i); });
        const unsigned int id = controller.device(i).config.data_id;
        out.push_back(reload_line(id, lines));
        if (problem) out.push_back("reload  data id " + std::to_string(id) + ": " + problem->what);
    }
    return out;
}

}  // namespace bench
