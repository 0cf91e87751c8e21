/*
 * Configures a spare device for each running one, decides from its log lines and the controller's
 * problem whether it took its settings and rule file, and swaps it in only then. reload_devices()
 * walks the devices and drops the cases that need a restart; judge_reload() gives the verdict and
 * its console line. A refusal at any step leaves the running device in place.
 */
#include "reload.h"

#include <algorithm>

#include "journal.h"

namespace bench {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    // compare() clamps to the length of `s`, so a string shorter than the prefix simply does not
    // match.
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string who(unsigned int data_id) {
    return "reload  data id " + std::to_string(data_id) + ": ";
}

const char kKept[] = "; keeps the settings and rules it had";

std::string line_text(const runtime::DeviceLineSettings& l) {
    return runtime::line_name(l.line) + " unit " + std::to_string(l.unit);
}

bool same_device_line(const runtime::DeviceLineSettings& a, const runtime::DeviceLineSettings& b) {
    return a.unit == b.unit && runtime::line_key(a.line) == runtime::line_key(b.line) &&
           runtime::same_line(a.line, b.line);
}

}  // namespace

ReloadVerdict judge_reload(unsigned int data_id, const std::vector<std::string>& plugin_lines,
                           const std::optional<runtime::DeviceProblem>& problem) {
    // The device's own words: its profile, the file it settled on, whether its reader
    // refused it, and the AI rules it holds afterwards (it lists all of them after a file
    // loads).
    std::optional<std::string> path;
    std::optional<std::string> refused;
    std::optional<std::string> failed;
    int profile = 1;  // a new device's until its settings name one
    // -1 means that no AI list was seen, which the final line leaves out; 0 is a list without
    // entries, which it reports.
    int ai_rules = -1;
    const std::string mode_line = "InitSetting " + std::to_string(data_id) + " b_mode_:";
    for (const std::string& line : plugin_lines) {
        if (starts_with(line, "parse ini/yaml filename:")) {
            // 24 is the length of the prefix, as 20 is for the two below. An empty rest still sets
            // `path`: the device looked and found no file, which is accepted further down, unlike
            // a device that never logged this line.
            path = line.substr(24);
        } else if (starts_with(line, mode_line)) {
            profile = std::atoi(line.c_str() + mode_line.size());
        } else if (starts_with(line, "rule file rejected: ")) {
            refused = line.substr(20);
        } else if (starts_with(line, "InitSetting failed: ")) {
            failed = line.substr(20);
        } else if (starts_with(line, "AI ")) {
            // Each "AI " line restarts the count, so the last list counts, and "first:" lines
            // before any such heading are ignored.
            ai_rules = 0;
        } else if (ai_rules >= 0 && starts_with(line, "first:")) {
            ++ai_rules;
        }
    }
    const std::string warn = std::string(kPriorityWarning) + who(data_id);
    // The controller's own report of a failed configuration replaces the reason read from the log.
    if (problem && problem->what.rfind("InitSetting failed: ", 0) == 0)
        failed = problem->what.substr(20);
    // The order matters: a failed configuration outranks any other problem, then comes a missing
    // file line, then a refused file. Only a device that passes all four tests is taken.
    if (failed) return {false, warn + "configuration failed (" + *failed + ")" + kKept};
    if (problem) return {false, warn + problem->what + kKept};
    if (!path) return {false, warn + "the device named no rule file" + kKept};
    if (refused) {
        // "PATH: reason", the path as the device printed it.
        std::string reason = *refused;
        // With the path "./ini/1001.yaml", "./ini/1001.yaml: bad key" becomes "bad key", as the
        // message names the path already.
        if (starts_with(reason, *path + ": ")) reason = reason.substr(path->size() + 2);
        return {false, warn + *path + " refused (" + reason + ")" + kKept};
    }
    std::string line = who(data_id) + "profile " + std::to_string(profile) + ", ";
    if (path->empty()) return {true, line + "no rule file found: it holds no rules"};
    line += "rules from " + *path;
    if (ai_rules >= 0) line += " (" + std::to_string(ai_rules) + " AI rules held)";
    return {true, line};
}

std::vector<std::string> reload_devices(runtime::Controller& controller, Console& console,
                                        const SpareMaker& make_spare,
                                        const std::vector<runtime::DeviceConfig>& listed,
                                        const runtime::LineOverrides& overrides) {
    std::vector<std::string> out;
    const std::string warn = kPriorityWarning;
    // index_of() answers size() for an id the controller does not have.
    for (const auto& c : listed)
        if (controller.index_of(c.data_id) == controller.size())
            out.push_back(warn + who(c.data_id) +
                          "added to the configuration; polled from the next restart");
    for (std::size_t i = 0; i < controller.size(); ++i) {
        const unsigned int id = controller.device(i).config.data_id;
        const auto it =
            std::find_if(listed.begin(), listed.end(),
                         [id](const runtime::DeviceConfig& c) { return c.data_id == id; });
        if (it == listed.end()) {
            out.push_back(warn + who(id) +
                          "removed from the configuration; still polled until the next restart");
            continue;
        }
        std::string error;
        std::unique_ptr<SPModbus> spare = make_spare(it->settings, error);
        runtime::DeviceLineSettings line;
        if (!spare || !controller.line_for(*spare, *it, overrides, line, error)) {
            out.push_back(warn + who(id) + "refused (" + error + ")" + kKept);
            continue;
        }
        const runtime::DeviceLineSettings& running = controller.device(i).line;
        // Compared before the spare is configured: a device whose line changed gets no InitSetting
        // at all.
        if (!same_device_line(line, running)) {
            out.push_back(warn + who(id) + "its line changed (" + line_text(running) + " to " +
                          line_text(line) + "), which takes a restart" + kKept);
            continue;
        }
        std::optional<runtime::DeviceProblem> problem;
        // `problem` is set inside the capture, so it and the captured lines belong to the same
        // configuration.
        const std::vector<std::string> lines =
            console.capture([&] { problem = controller.init_spare(i, *spare, *it); });
        ReloadVerdict verdict = judge_reload(id, lines, problem);
        // A spare that is not taken is destroyed at the end of this pass.
        if (verdict.take) controller.replace_device(i, std::move(spare), *it);
        out.push_back(std::move(verdict.line));
    }
    return out;
}

}  // namespace bench
