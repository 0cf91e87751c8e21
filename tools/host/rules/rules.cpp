/*
 * Answers questions about rule files by configuring a device of the plug-in and reading what it
 * logs and returns. run() parses the arguments and hands over to one of four commands. Three of
 * them first learn a catalog of names through a probe; the check then also configures a device
 * with the user's file, while the search-place command works from the device's log alone. Results
 * go to standard output and the tool's own troubles to standard error.
 */
#include "rules.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <json/writer.h>

#include "inputs.h"
#include "rules_catalog.h"
#include "rules_check.h"
#include "rules_loaded.h"
#include "rules_probe.h"
#include "rules_template.h"
#include "rules_text.h"
#include "runtime/plugin_loader.h"

namespace fs = std::filesystem;

namespace rules {

namespace {

// Kept apart from 1, which means that the question was answered and the answer is bad: a file with
// errors, or no rule file that loads.
constexpr int kExitFailure = 2;

// Standard error, so that a template or JSON redirected to a file stays free of messages.
void fail_line(const std::string& text) { std::cerr << "tarvex-host rules: " << text << std::endl; }

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    // When the current directory cannot be determined the path is passed on as given, and whoever
    // opens it reports the trouble.
    return ec ? path : p.lexically_normal().string();
}

std::string pretty_json(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    b["emitUTF8"] = true;
    return Json::writeString(b, v) + "\n";
}

struct Common {
    std::string plugin;
};

// Prints its own reason on failure, as open_catalog() does, so callers only return the exit
// status.
bool load_plugin(const Common& common, DeviceProbe& probe) {
    std::string error;
    const std::string path = common.plugin.empty()
                                 ? runtime::default_plugin_path(TARVEX_PLUGIN_DEFAULT_PATH)
                                 : common.plugin;
    if (probe.load(absolute_path(path), error)) return true;
    fail_line(error);
    return false;
}

// `profiles` are the alarm profiles to ask the device about. sections_text() can tell only of
// those: the catalog has nothing on a profile that was not learned.
bool open_catalog(const Common& common, const std::set<int>& profiles, DeviceProbe& probe,
                  Catalog& catalog) {
    if (!load_plugin(common, probe)) return false;
    std::string error;
    if (!learn_catalog(probe, profiles, catalog, error)) {
        fail_line(error);
        return false;
    }
    return true;
}

std::string sections_text(const Catalog& c, int profile) {
    const auto it = c.profiles.find(profile);
    // A profile that was not learned and one that reads no section both give "none".
    if (it == c.profiles.end() || it->second.sections.empty()) return "none";
    return joined(std::vector<std::string>(it->second.sections.begin(), it->second.sections.end()),
                  ", ");
}

// One replacement at position 3 by an "x" gives: replaces character 3 by "x". Several are joined
// with "and"; the position is printed as the catalog holds it, which the caller explains as
// counting from 0.
std::string rewrite_text(const Catalog& c) {
    std::vector<std::string> parts;
    for (const auto& r : c.ai_id_rewrite)
        parts.push_back("character " + std::to_string(r.position) + " by \"" +
                        std::string(1, r.to) + "\"");
    return parts.empty() ? "keeps the id as it is" : "replaces " + joined(parts, " and ");
}

void print_list(const Catalog& c, std::optional<int> profile, std::ostream& out) {
    const bool all = !profile.has_value();
    // Without a chosen profile the AI column follows profile 1, so that profile has to be among
    // those learned.
    const int ai_profile = all ? 1 : *profile;
    out << "device type " << c.device_type << "\n\n";
    out << "signals of the document (" << c.signals.size() << "): name, value kind";
    if (c.reads(ai_profile, "AI")) out << ", and AI where an AI rule can name it";
    out << "\n";
    const bool ai = c.reads(ai_profile, "AI");
    for (const auto& s : c.signals)
        out << "  " << s.name << "  " << kind_name(s.kind) << (ai && s.numeric() ? "  AI" : "")
            << "\n";
    if (all || *profile == 1) {
        out << "\nalarm points of profile 1's ALARM section (" << c.alarm_points.size()
            << "), in report order:\n";
        for (std::size_t i = 0; i < c.alarm_points.size(); ++i)
            out << "  " << i + 1 << "  " << c.alarm_points[i] << "\n";
        out << "\nAI entry: <signal>: \"<signal id>,<report name>\"; the signal id has at least "
            << c.ai_id_min_length << " characters; the report id " << rewrite_text(c)
            << " (counting from 0)\n";
        out << "ALARM entry: <alarm point>: \"<alarm id>\"; a point without an id is not "
               "reported\n";
    }
    if (all || *profile == 3) {
        out << "\nprofile 3 ALARM entry: <signal>_<suffix>: \"<alarm id>,<comparison>\"; "
               "<signal> a numeric signal of the document, <suffix> any text, <comparison> "
               "one of "
            << joined(c.comparisons, ", ") << "\n";
    }
    out << "\nsections read:";
    bool first = true;
    for (const auto& [p, facts] : c.profiles) {
        // The loop runs over what was learned; the test keeps the line to the chosen profile.
        if (!all && p != *profile) continue;
        out << (first ? " " : "; ") << "profile " << p << ": " << sections_text(c, p);
        first = false;
    }
    out << "\n";
}

int cmd_list(const Common& common, std::optional<int> profile, bool json) {
    // Without --profile every known profile is learned, since print_list() then shows the parts
    // for 1 and 3 and the sections of each. A given one has already been tested by run().
    std::set<int> profiles{1, 2, 3, 5};
    if (profile) profiles = {*profile};
    DeviceProbe probe;
    Catalog catalog;
    if (!open_catalog(common, profiles, probe, catalog)) return kExitFailure;
    if (json) std::cout << pretty_json(catalog_json(catalog, profile));
    else print_list(catalog, profile, std::cout);
    return 0;
}

constexpr unsigned int kCheckDataId = 1001;
constexpr const char* kRejectedPrefix = "rule file rejected: ";
constexpr const char* kIgnoredPrefix = "rule file section ignored: ";
constexpr const char* kFailedPrefix = "InitSetting failed: ";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again without end. An empty `from` would match everywhere and is left alone.
    for (auto at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What a device said of the rule file at `path` while it was configured.
struct Verdict {
    std::optional<std::string> rejected;  // the reason, without the path
    std::vector<std::string> ignored;     // of each section it read as empty, the reason
};

// Reads the device's log into a verdict. The first rejection is kept, whether the file was refused
// or the whole configuration failed; ignored sections are all collected. `path` must be spelled as
// the device logs it, or the prefix stays in the reasons.
Verdict verdict_of(const ProbeResult& result, const std::string& path) {
    Verdict v;
    const auto after_path = [&](std::string text) {
        // "./ini/1001.yaml: bad key" becomes "bad key"; text without the path in front is left as
        // it is.
        if (text.rfind(path + ": ", 0) == 0) text.erase(0, path.size() + 2);
        return text;
    };
    for (const auto& line : result.setup_log) {
        if (line.rfind(kIgnoredPrefix, 0) == 0) {
            v.ignored.push_back(after_path(line.substr(std::strlen(kIgnoredPrefix))));
        } else if (!v.rejected && line.rfind(kRejectedPrefix, 0) == 0) {
            v.rejected = after_path(line.substr(std::strlen(kRejectedPrefix)));
        } else if (!v.rejected && line.rfind(kFailedPrefix, 0) == 0) {
            v.rejected = after_path(line.substr(std::strlen(kFailedPrefix)));
        }
    }
    return v;
}

// As the check reads a file: ".yml" is YAML too, though the device never looks for one.
Syntax check_syntax_of(const std::string& path) {
    // Any other ending, or none, is read as INI.
    return ends_with(path, ".yaml") || ends_with(path, ".yml") ? Syntax::kYaml : Syntax::kIni;
}

// What the device itself makes of the file: configured with it alone, through a link, so
// that it judges the file as it is (its kind and size too), not a copy the tool made;
// then a round, in which it shows the rules it evaluates.
bool device_view(DeviceProbe& probe, int profile, Syntax syntax, const std::string& file,
                 DeviceView& view, std::string& error) {
    // The link gets a name the device looks for, whatever the user's file is called. A file named
    // rules.yml is thus judged as ./ini/1001.yaml.
    const std::string name =
        "./ini/" + std::to_string(kCheckDataId) + (syntax == Syntax::kYaml ? ".yaml" : ".ini");
    ProbeRequest request;
    request.data_id = kCheckDataId;
    request.settings["appSetting"]["b_mode"] = profile;
    // Absolute, because a relative link target would be resolved from the folder holding the link,
    // not from the user's current directory.
    request.links.emplace_back(name, absolute_path(file));
    request.round = true;
    request.document = false;
    ProbeResult result;
    if (!probe.run(request, result, error)) return false;
    Verdict verdict = verdict_of(result, name);
    // verdict_of() took the path off the front only. A reason may name the link again further on,
    // and the user knows only the name given on the command line.
    if (verdict.rejected) replace_all(*verdict.rejected, name, file);
    for (auto& reason : verdict.ignored) replace_all(reason, name, file);
    view.rejected = verdict.rejected;
    view.ignored = verdict.ignored;
    view.loaded = loaded_rules(result, profile, syntax == Syntax::kYaml);
    return true;
}

// Prints the findings and a closing line such as "a.yaml: 2 errors, 1 note", with the summary
// before the counts when there is one. Only errors make the status 1; warnings and notes leave it
// at 0.
int print_findings(const std::string& file, const std::vector<Finding>& findings,
                   const std::string& summary) {
    for (const auto& f : findings) std::cout << finding_line(file, f) << "\n";
    const Tally t = tally(findings);
    std::vector<std::string> counts;
    const auto count = [&](std::size_t n, const char* one, const char* many) {
        if (n != 0) counts.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
    };
    count(t.errors, "error", "errors");
    count(t.warnings, "warning", "warnings");
    count(t.notes, "note", "notes");
    std::cout << file << ": " << (summary.empty() ? "" : summary + "; ")
              << (counts.empty() ? "no findings" : joined(counts, ", ")) << "\n";
    return t.errors == 0 ? 0 : 1;
}

// An empty string means that the option or argument was not given.
struct CheckOptions {
    std::string file;
    std::string settings;
    std::optional<int> profile;
};

// Tests the arguments and reads the settings before the plug-in is loaded, then checks the rule
// file, the settings or both. Once checking has begun, findings decide the status; failing to
// check at all ends with kExitFailure at once.
int cmd_check(const Common& common, const CheckOptions& o) {
    if (o.file.empty() && o.settings.empty()) {
        fail_line("check needs a rule file, --settings FILE or both (see --help)");
        return kExitFailure;
    }
    if (o.profile && !known_profile(*o.profile)) {
        fail_line("unknown profile " + std::to_string(*o.profile) +
                  ": the device's profiles are 1, 2, 3 and 5");
        return kExitFailure;
    }
    std::string error, settings_text;
    Json::Value settings;
    struct stat st {};
    // stat() does not open the file, so a FIFO with no writer cannot block the tool here. A
    // missing file is reported before any device is set up.
    if (!o.file.empty() && ::stat(o.file.c_str(), &st) != 0) {
        fail_line("cannot open " + o.file + ": " + std::strerror(errno));
        return kExitFailure;
    }
    if (!o.settings.empty() &&
        (!bench::read_input_file(o.settings, bench::kJsonInputLimit, settings_text, error) ||
         !bench::parse_json_input(settings_text, o.settings, settings, error))) {
        fail_line(error);
        return kExitFailure;
    }
    std::optional<int> profile = o.profile;
    // --profile wins over the settings' b_mode. Settings alone may go without either; a rule file
    // may not, which is why `*profile` can be read without a test further down.
    if (!profile && !o.settings.empty()) profile = settings_profile(settings);
    if (!profile && !o.file.empty()) {
        fail_line("check of a rule file needs --profile N, or --settings naming its b_mode");
        return kExitFailure;
    }
    DeviceProbe probe;
    Catalog catalog;
    // The settings can name a profile the device does not have, or none. The catalog is then
    // learned for profile 1, so that there are still names to check against.
    if (!open_catalog(common, {known_profile(profile.value_or(1)) ? profile.value_or(1) : 1}, probe,
                      catalog))
        return kExitFailure;
    // Only the suggestions suffer from this, so it is a note and the check goes on.
    if (const std::string why = folding_problem(); !why.empty())
        fail_line("note: suggestions do not fold traditional characters: " + why);

    int status = 0;
    if (!o.file.empty()) {
        const Syntax syntax = check_syntax_of(o.file);
        DeviceView view;
        if (!device_view(probe, *profile, syntax, o.file, view, error)) {
            fail_line(error);
            return kExitFailure;
        }
        // What the device refuses to read (a FIFO, a giant) the tool does not read either.
        std::string rule_text;
        const bool readable = read_input_file(o.file, rule_text, error);
        // Failing to read a file the device accepted means the check cannot be made. If the device
        // refused it too, its reason becomes the finding, and `*view.rejected` below is sure to
        // hold a value.
        if (!readable && !view.rejected) {
            fail_line(error);
            return kExitFailure;
        }
        std::vector<Finding> findings;
        // Found from the name alone and listed first. The contents are still checked, so that the
        // user sees what a renamed file would do.
        if (!ends_with(o.file, ".yaml") && !ends_with(o.file, ".ini"))
            findings.push_back(
                {0, 0, Severity::kError, "",
                 "the device looks only for files ending in .yaml or .ini: as it is named it "
                 "is never loaded"});
        if (o.profile && !o.settings.empty()) {
            const std::optional<int> named = settings_profile(settings);
            // Settings without a b_mode count as profile 1, so --profile 3 with such settings
            // gives this note.
            if (named.value_or(1) != *o.profile)
                findings.push_back({0, 0, Severity::kNote, "",
                                    "checked as profile " + std::to_string(*o.profile) +
                                        ", but the settings select profile " +
                                        std::to_string(named.value_or(1)) +
                                        ", which a device uses"});
        }
        RuleCheck check;
        if (readable) {
            check = check_rule_text(catalog, *profile, syntax, rule_text, view,
                                    o.settings.empty() ? nullptr : &settings, o.settings);
        } else {
            check.findings.push_back(
                {0, 0, Severity::kError, "", "the device rejects the file: " + *view.rejected});
            check.summary = "loads nothing: the device rejects the file";
        }
        findings.insert(findings.end(), check.findings.begin(), check.findings.end());
        // Done after the check because it quotes its summary: for rules.yml the text says what the
        // file would do as .yaml.
        if (!ends_with(o.file, ".yaml") && !ends_with(o.file, ".ini"))
            check.summary = "loads nothing: the device never looks for a file of this name (as " +
                            std::string(syntax == Syntax::kYaml ? ".yaml" : ".ini") + " it " +
                            check.summary + ")";
        // The larger status wins, so a clean settings file does not hide errors in the rule file.
        status = std::max(status, print_findings(o.file, findings, check.summary));
    }
    if (!o.settings.empty())
        status = std::max(
            status,
            print_findings(o.settings, check_settings(catalog, o.profile, settings, settings_text),
                           ""));
    return status;
}

int cmd_template(const Common& common, int profile, const std::string& format) {
    DeviceProbe probe;
    Catalog catalog;
    if (!open_catalog(common, {profile}, probe, catalog)) return kExitFailure;
    // run() lets only "yaml" and "ini" through, so whatever is not "ini" is YAML.
    std::cout << rule_template(catalog, profile, format == "ini" ? Syntax::kIni : Syntax::kYaml);
    return 0;
}

constexpr const char* kTriedPrefix = "test ini/yaml:";
constexpr const char* kChosenPrefix = "parse ini/yaml filename:";

// The search places of a device, in its order, as it logs them.
std::vector<std::string> tried_paths(const ProbeResult& result, std::string& chosen) {
    std::vector<std::string> paths;
    for (const auto& line : result.setup_log) {
        if (line.rfind(kTriedPrefix, 0) == 0)
            paths.push_back(line.substr(std::strlen(kTriedPrefix)));
        // `chosen` is left as the caller set it when no such line was logged, and stays empty when
        // the line names nothing; both mean that no file was taken.
        if (line.rfind(kChosenPrefix, 0) == 0) chosen = line.substr(std::strlen(kChosenPrefix));
    }
    return paths;
}

// Why the device's existence test failed for a path, in the terms of the failure.
std::string why_passed_over(const fs::path& dir, const std::string& path) {
    const fs::path full = dir / path;
    // The test is made after the device's own, so the file can have appeared in between.
    if (::access(full.c_str(), F_OK) == 0) return "exists now";
    // Saved at once, since the lstat() below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // access() follows links, so a link whose target is missing fails like a missing file. lstat()
    // looks at the link itself and tells the two apart.
    if (err == ENOENT && ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "a link to nothing";
    if (err == ENOENT) return "does not exist";
    if (err == EACCES) return "a folder on the way cannot be searched";
    if (err == ENOTDIR) return "a part of the path is not a folder";
    return std::strerror(err);
}

std::string lower(std::string s) {
    // The inner cast is needed because tolower() is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Files and folders under ini/ that look like a place the device tries but are not one,
// with what the device looks for instead.
std::vector<std::pair<std::string, std::string>> near_misses(const fs::path& root,
                                                             unsigned int data_id,
                                                             const std::string& type,
                                                             const std::string& profile_name) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string id = std::to_string(data_id);
    // A place is named after the data id or the device type, each with .yaml or .ini.
    const std::vector<std::string> bases{id, type};
    const auto wanted = [&](const std::string& name) {
        for (const auto& b : bases)
            if (name == b + ".yaml" || name == b + ".ini") return true;
        return false;
    };
    // Looks through one folder. `shown_dir` is its name as the user has it and `looked_dir` the
    // one the device uses; `folder_missed` says that they differ, so that even a correctly named
    // file in it is a miss.
    const auto files_in = [&](const fs::path& dir, const std::string& shown_dir,
                              const std::string& looked_dir, bool folder_missed) {
        std::error_code ec;
        std::vector<std::string> names;
        // The error_code forms do not throw: a missing or unreadable folder yields no names, or
        // those read so far.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        // Directory order is unspecified; sorting makes the output the same from run to run.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            // In a folder the device does search, a correctly named file is one of the places
            // already listed, so it is no near miss.
            if (wanted(name)) {
                if (folder_missed)
                    out.emplace_back(shown_dir + name, "in a folder the device does not look in: " +
                                                           looked_dir + name);
                continue;
            }
            const auto dot = name.rfind('.');
            const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
            const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            const std::string here = shown_dir + name;
            std::string why;
            for (const auto& b : bases) {
                // The first base that explains the name is enough; each file gets one reason.
                if (!why.empty()) break;
                // 1001.YAML differs from 1001.yaml only in case, so the hint names the latter.
                // Exact names were dealt with above.
                if (lower(name) == lower(b + ".yaml") || lower(name) == lower(b + ".ini")) {
                    why = "names are case-sensitive: the device looks for " + looked_dir +
                          (lower(ext) == ".ini" ? b + ".ini" : b + ".yaml");
                } else if (lower(stem) == lower(b) && lower(ext) == ".yml") {
                    why = "the device looks only for .yaml and .ini: " + looked_dir + b + ".yaml";
                }
            }
            if (why.empty() &&
                (lower(ext) == ".yaml" || lower(ext) == ".ini" || lower(ext) == ".yml")) {
                const auto digits = stem.find_first_not_of('0');
                // For data id 1001, the stem "01001" has its first other digit at 1, and the rest,
                // "1001", matches. A stem of zeros only has no such digit and is left out.
                if (stem.size() > 1 && stem[0] == '0' && digits != std::string::npos &&
                    stem.substr(digits) == id)
                    why = "the device writes the data id without leading zeros: " + looked_dir +
                          id + (lower(ext) == ".ini" ? ".ini" : ".yaml");
            }
            if (!why.empty()) out.emplace_back(here, why);
        }
    };
    const fs::path ini = root / "ini";
    files_in(ini, "./ini/", "./ini/", false);
    std::error_code ec;
    for (fs::directory_iterator it(ini, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // With an error code a failed test counts as "not a folder", and the entry is skipped.
        if (!it->is_directory(kind)) continue;
        const std::string name = it->path().filename().string();
        if (name == profile_name) {
            files_in(it->path(), "./ini/" + name + "/", "./ini/" + profile_name + "/", false);
        } else if (lower(name) == lower(profile_name)) {
            // Both the folder and the files in it are reported, as correcting the files alone
            // would not help. Subfolders with unrelated names are ignored.
            out.emplace_back(
                "./ini/" + name + "/",
                "names are case-sensitive: the device looks in ./ini/" + profile_name + "/");
            files_in(it->path(), "./ini/" + name + "/", "./ini/" + profile_name + "/", true);
        }
    }
    return out;
}

// Configures a device up to twice: first without a rule file, to learn the whole list of places
// from its log, then in the user's folder, to see which one it takes. The list is then printed
// with the fate of each place. The status is 0 only if a file was taken and not rejected.
int cmd_which(const Common& common, const std::string& dir, unsigned int data_id, int profile) {
    std::error_code ec;
    const fs::path root = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(root, ec)) {
        fail_line(dir + " is not a folder");
        return kExitFailure;
    }
    DeviceProbe probe;
    if (!load_plugin(common, probe)) return kExitFailure;
    std::string error;
    ProbeRequest request;
    request.data_id = data_id;
    request.settings["appSetting"]["b_mode"] = profile;
    request.round = false;
    request.document = false;
    // Every place, from a folder that has none of them.
    ProbeResult everywhere;
    if (!probe.run(request, everywhere, error)) {
        fail_line(error);
        return kExitFailure;
    }
    std::string unused;
    const std::vector<std::string> places = tried_paths(everywhere, unused);

    // The device takes the first place that exists, and judges it itself: a FIFO or a
    // giant there is its to refuse.
    std::string chosen;
    Verdict verdict;
    // If none of the places exists, the second run is not needed: `chosen` stays empty and each
    // place is reported as passed over. A link to nothing counts as missing here too.
    if (std::any_of(places.begin(), places.end(), [&](const std::string& p) {
            return ::access((root / p).c_str(), F_OK) == 0;
        })) {
        ProbeResult here;
        // Everything else in the request stays the same, so the two runs differ only in the
        // folder.
        request.workdir = root.string();
        if (!probe.run(request, here, error)) {
            fail_line(error);
            return kExitFailure;
        }
        tried_paths(here, chosen);
        verdict = verdict_of(here, chosen);
    }

    std::cout << "rule file of data id " << data_id << " under profile " << profile << " in "
              << root.string() << ":\n";
    std::size_t width = 0;
    // Counted in characters, not bytes, so that names outside ASCII do not push the second column
    // out of line.
    for (const auto& p : places) width = std::max(width, code_points(p).size());
    // True until the chosen place is met. Places before it were looked at and passed over; those
    // after it were not tried, even if they exist.
    bool passed = true;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::string& p = places[i];
        std::string what;
        if (!chosen.empty() && p == chosen) {
            passed = false;
            if (verdict.rejected) what = "taken, and the device rejects it: " + *verdict.rejected;
            else what = "loaded";
            for (const auto& reason : verdict.ignored)
                what += "; a section holds nothing: " + reason;
        } else if (passed) {
            what = "passed over: " + why_passed_over(root, p);
        } else {
            what = "not tried";
        }
        std::cout << "  " << i + 1 << "  " << p
                  << std::string(width - code_points(p).size() + 2, ' ') << what << "\n";
    }
    if (chosen.empty()) std::cout << "no rule file: the device runs without rules\n";
    // The profile's folder is the one the later places name.
    std::string profile_name;
    for (const auto& p : places)
        if (p.rfind("./ini/", 0) == 0 && p.find('/', 6) != std::string::npos)
            profile_name = p.substr(6, p.find('/', 6) - 6);
    const std::string type = everywhere.device_type;
    const auto misses = near_misses(root, data_id, type, profile_name);
    if (!misses.empty()) {
        std::cout << "near misses, which the device does not look for:\n";
        for (const auto& [path, why] : misses) std::cout << "  " << path << "  " << why << "\n";
    }
    return !chosen.empty() && !verdict.rejected ? 0 : 1;
}

}  // namespace

// Declares the options, parses, tests the profiles and runs the chosen command, whose exit status
// it returns. The variables bound to options are written during the parse, so they have to live in
// this function until the command is done.
int run(const std::vector<std::string>& args) {
    CLI::App app{"Rule files of tarvex_ori devices: the names they can use, a template, a check.",
                 "tarvex-host rules"};
    app.require_subcommand(1);
    // Set before the subcommands are added, since they inherit it at that moment. It lets --plugin
    // be given after the subcommand's name as well as before it.
    app.fallthrough();
    Common common;
    app.add_option("--plugin", common.plugin,
                   "the plug-in to ask (default: tarvex_ori.so next to this program, else the "
                   "build's)");

    // Optional rather than a number with a default, so that "not given" can be told from any
    // value.
    std::optional<int> list_profile;
    bool list_json = false;
    CLI::App* list = app.add_subcommand(
        "list",
        "every name a rule file can use, with its value kind, the alarm points in "
        "report order and the form of profile 3's keys");
    list->add_option("--profile", list_profile, "only what this alarm profile reads");
    list->add_flag("--json", list_json, "as one JSON object");

    int template_profile = 1;
    std::string template_format = "yaml";
    CLI::App* tmpl = app.add_subcommand(
        "template",
        "a rule file naming every alarm point (and, for profile 1, every numeric "
        "signal under AI) with its ids to fill in, on standard output");
    tmpl->add_option("--profile", template_profile, "the alarm profile: 1 or 3")
        ->required()
        ->check(CLI::IsMember({1, 3}));
    tmpl->add_option("--format", template_format, "yaml (default) or ini")
        ->check(CLI::IsMember({"yaml", "ini"}));

    CheckOptions check_options;
    CLI::App* check = app.add_subcommand(
        "check",
        "check a rule file against what a device configured with it loads (and threshold "
        "settings against what the plug-in knows); findings are errors, warnings and notes; "
        "exit status 0 no errors, 1 errors, 2 cannot check");
    check->add_option("file", check_options.file, "the rule file (.yaml or .ini)");
    check->add_option("--settings", check_options.settings,
                      "a device's JSON settings: their b_mode, and their thresholdSetting for "
                      "profile 3 or 5 (a profile-3 rule file's ids are looked up there)");
    check->add_option("--profile", check_options.profile,
                      "the alarm profile the rules are for (default: the settings' b_mode)");

    std::string which_dir = ".";
    unsigned int which_id = 1001;
    int which_profile = 1;
    CLI::App* which = app.add_subcommand(
        "which",
        "which of the search places a device would load its rules from, and why each "
        "earlier one was passed over");
    which->add_option("-C,--workdir", which_dir,
                      "the controller's working directory, holding ini/ (default: .)");
    which->add_option("--data-id", which_id, "the device's data id (default 1001)");
    // Kept apart from which_profile, so that an explicit --profile can be told from the default of
    // 1 and put above the settings.
    std::optional<int> which_profile_option;
    std::string which_settings;
    which->add_option("--profile", which_profile_option,
                      "the alarm profile (default: the settings' b_mode, else 1)");
    which->add_option("--settings", which_settings,
                      "the device's JSON settings, whose b_mode gives the profile");

    // The parser expects the program's name first. The other pointers refer to the strings in
    // `args`, which outlive the parse.
    std::vector<const char*> argv{"tarvex-host rules"};
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error and returns 0 for --help. The parser's other codes
        // become kExitFailure, so that none is mistaken for the 1 that reports findings.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : kExitFailure;
    }
    // One test serves all three commands; an option that was not given is empty and passes.
    for (const auto& p : {list_profile, check_options.profile, which_profile_option})
        if (p && !known_profile(*p)) {
            fail_line("unknown profile " + std::to_string(*p) +
                      ": the device's profiles are 1, 2, 3 and 5");
            return kExitFailure;
        }
    if (list->parsed()) return cmd_list(common, list_profile, list_json);
    if (check->parsed()) return cmd_check(common, check_options);
    if (which->parsed()) {
        if (!which_settings.empty()) {
            Json::Value settings;
            std::string error;
            // Read even when --profile is given too, so a settings file that cannot be read ends
            // the command either way.
            if (!bench::load_json_input(which_settings, settings, error)) {
                fail_line(error);
                return kExitFailure;
            }
            // The device keeps profile 1 when the settings name none.
            which_profile = settings_profile(settings).value_or(1);
        }
        // Comes after the settings, so the explicit option has the last word.
        if (which_profile_option) which_profile = *which_profile_option;
        return cmd_which(common, which_dir, which_id, which_profile);
    }
    if (tmpl->parsed()) return cmd_template(common, template_profile, template_format);
    // The parser requires a subcommand, so this is not reached in normal use; it gives the
    // function a defined result.
    return kExitFailure;
}

}  // namespace rules
