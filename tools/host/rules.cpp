/*
 * Runs the rule-file subcommands: arguments are parsed into options, one command function is
 * called, and its result becomes the exit status. The commands get their facts from a device run
 * through a DeviceProbe. Listing, template and check first learn a Catalog from it, while the
 * search-place command reads the device's setup log directly. The check joins two sources, the
 * device's own verdict on the file and a textual comparison with the catalog. Answers go to
 * standard output and failures to standard error.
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

#include "rules_catalog.h"
#include "rules_check.h"
#include "rules_probe.h"
#include "rules_template.h"
#include "rules_text.h"
#include "runtime/plugin_loader.h"

namespace fs = std::filesystem;

namespace rules {

namespace {

// Kept apart from 1, which means that the command did its work but has something to report:
// findings, or no usable rule file.
constexpr int kExitFailure = 2;

void fail_line(const std::string& text) { std::cerr << "tarvex-host rules: " << text << std::endl; }

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    // Normalizing works on the text alone, so the file need not exist. If no absolute form can be
    // had, the path is used as given.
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

// Prints the reason itself when loading fails, as open_catalog does too, so callers just return
// kExitFailure and must not report a second time.
bool load_plugin(const Common& common, DeviceProbe& probe) {
    std::string error;
    // An empty string stands for an option that was not given, and selects the default search.
    const std::string path = common.plugin.empty()
                                 ? runtime::default_plugin_path(TARVEX_PLUGIN_DEFAULT_PATH)
                                 : common.plugin;
    if (probe.load(absolute_path(path), error)) return true;
    fail_line(error);
    return false;
}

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
    // A profile that was not probed and one that was probed but showed no section both read as
    // "none".
    if (it == c.profiles.end() || it->second.sections.empty()) return "none";
    return joined(std::vector<std::string>(it->second.sections.begin(), it->second.sections.end()),
                  ", ");
}

// With one rewrite of position 3 to 'X' this gives: replaces character 3 by "X". Positions count
// from 0, which the caller's text says.
std::string rewrite_text(const Catalog& c) {
    std::vector<std::string> parts;
    for (const auto& r : c.ai_id_rewrite)
        parts.push_back("character " + std::to_string(r.position) + " by \"" +
                        std::string(1, r.to) + "\"");
    return parts.empty() ? "keeps the id as it is" : "replaces " + joined(parts, " and ");
}

void print_list(const Catalog& c, std::optional<int> profile, std::ostream& out) {
    const bool all = !profile.has_value();
    // Without a chosen profile the AI marks follow profile 1, the one whose AI entries are
    // described further down.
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
        // learn_catalog probes profiles 1 and 3 even when they were not asked for, so the catalog
        // can hold more than the user wants to see.
        if (!all && p != *profile) continue;
        out << (first ? " " : "; ") << "profile " << p << ": " << sections_text(c, p);
        first = false;
    }
    out << "\n";
}

int cmd_list(const Common& common, std::optional<int> profile, bool json) {
    // Without --profile these four are probed; with it, only the chosen one is requested, and
    // learn_catalog adds those it needs itself.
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
// These must match the start of the device's log lines exactly. A line worded otherwise is skipped
// by verdict_of, and a refused file would then count as accepted.
constexpr const char* kRejectedPrefix = "rule file rejected: ";
constexpr const char* kIgnoredPrefix = "rule file section ignored: ";
constexpr const char* kFailedPrefix = "InitSetting failed: ";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text ends too: "./ini/1001.yaml" replaced by "x/./ini/1001.yaml" is done once. An empty
    // search text would match everywhere, hence the test that stops the loop before its first
    // step.
    for (auto at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What a device said of the rule file at `path` while it was configured.
struct Verdict {
    std::optional<std::string> rejected;  // the reason, without the path
    std::vector<std::string> ignored;     // of each section it read as empty, the reason
};

// Sorts the setup log into one rejection and any number of ignored sections. With path
// "./ini/1001.yaml", the line "rule file rejected: ./ini/1001.yaml: bad key" yields "bad key".
Verdict verdict_of(const ProbeResult& result, const std::string& path) {
    Verdict v;
    const auto after_path = [&](std::string text) {
        // rfind with position 0 tests for a prefix only. The 2 covers the colon and the space;
        // text without this prefix stays whole.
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

// What the device itself says of the file: configured with it alone, through a link, so
// that it judges the file as it is (its kind and size too), not a copy the tool made.
bool device_verdict(DeviceProbe& probe, int profile, Syntax syntax, const std::string& file,
                    Verdict& verdict, std::string& error) {
    // The link's name is built from the data id and the syntax, not from the user's file name.
    // verdict_of strips this same spelling from the log, so it has to agree with the way the
    // device writes the path.
    const std::string name =
        "./ini/" + std::to_string(kCheckDataId) + (syntax == Syntax::kYaml ? ".yaml" : ".ini");
    ProbeRequest request;
    request.data_id = kCheckDataId;
    request.settings["appSetting"]["b_mode"] = profile;
    // A relative link target would be resolved from the link's own folder, not from the folder the
    // user is in, so the target is made absolute.
    request.links.emplace_back(name, absolute_path(file));
    // The verdict comes from the setup log alone, so neither a round nor a document is asked for.
    request.round = false;
    request.document = false;
    ProbeResult result;
    // False means that the probe could not be run. A rejected file is a successful answer: it
    // returns true with verdict.rejected set.
    if (!probe.run(request, result, error)) return false;
    verdict = verdict_of(result, name);
    // A reason may still name the link somewhere in its middle; the user should see the file they
    // passed.
    if (verdict.rejected) replace_all(*verdict.rejected, name, file);
    for (auto& reason : verdict.ignored) replace_all(reason, name, file);
    return true;
}

int print_findings(const std::string& file, const std::vector<Finding>& findings) {
    for (const auto& f : findings) std::cout << finding_line(file, f) << "\n";
    if (findings.empty()) std::cout << file << ": no findings\n";
    else
        std::cout << file << ": " << findings.size()
                  << (findings.size() == 1 ? " finding\n" : " findings\n");
    // The count becomes the exit status, 0 for none and 1 for one or more, which cmd_check
    // combines over its inputs.
    return findings.empty() ? 0 : 1;
}

struct CheckOptions {
    std::string file;
    std::string settings;
    std::optional<int> profile;
};

int cmd_check(const Common& common, const CheckOptions& o) {
    if (o.file.empty() && o.settings.empty()) {
        fail_line("check needs a rule file, --settings FILE or both (see --help)");
        return kExitFailure;
    }
    std::string error, settings_text;
    struct stat st {};
    // stat looks the file up without opening it, so a FIFO cannot block here, and a missing file
    // is reported before the plug-in is loaded.
    if (!o.file.empty() && ::stat(o.file.c_str(), &st) != 0) {
        fail_line("cannot open " + o.file + ": " + std::strerror(errno));
        return kExitFailure;
    }
    if (!o.settings.empty() && !read_input_file(o.settings, settings_text, error)) {
        fail_line(error);
        return kExitFailure;
    }
    // --profile takes precedence over the settings' b_mode. A rule file cannot be judged without
    // one of them, while settings alone may be checked with neither.
    std::optional<int> profile = o.profile;
    if (!profile && !o.settings.empty()) profile = settings_profile(settings_text);
    if (!profile && !o.file.empty()) {
        fail_line("check of a rule file needs --profile N, or --settings naming its b_mode");
        return kExitFailure;
    }
    DeviceProbe probe;
    Catalog catalog;
    // The fallback to 1 applies to settings without a known profile. Where a rule file was given,
    // the test above guarantees a value, so *profile may be read further down.
    if (!open_catalog(common, {profile.value_or(1)}, probe, catalog)) return kExitFailure;

    int status = 0;
    if (!o.file.empty()) {
        const Syntax syntax = syntax_of(o.file);
        Verdict verdict;
        if (!device_verdict(probe, *profile, syntax, o.file, verdict, error)) {
            fail_line(error);
            return kExitFailure;
        }
        // What the device refuses to read (a FIFO, a giant) the tool does not read either.
        std::string rule_text;
        const bool readable = read_input_file(o.file, rule_text, error);
        // An unreadable file that the device rejected is not a failure of the tool: the rejection
        // is its finding and the status is 1. Only when the device had no objection does the read
        // error end the command with 2.
        if (!readable && !verdict.rejected) {
            fail_line(error);
            return kExitFailure;
        }
        std::vector<Finding> findings;
        // The device cannot notice a wrong ending itself, since device_verdict shows it the file
        // under a link whose name ends correctly.
        if (!ends_with(o.file, ".yaml") && !ends_with(o.file, ".ini"))
            findings.push_back({0, "", "the device looks only for files ending in .yaml or .ini"});
        if (verdict.rejected)
            findings.push_back({0, "", "the device rejects the file: " + *verdict.rejected});
        if (readable) {
            RuleCheck check = check_rule_text(catalog, *profile, syntax, rule_text);
            // Left out when the device has rejected the file already, so that one defect does not
            // appear as two findings.
            if (check.unreadable && !verdict.rejected)
                findings.push_back({0, "", "the file does not read: " + *check.unreadable});
            for (const auto& reason : verdict.ignored) {
                Finding f{0, "", "holds nothing, the device ignores it: " + reason};
                for (const auto& [name, line] : check.section_lines)
                    if (reason.rfind(name + " ", 0) == 0) f = {line, name, f.message};
                check.findings.push_back(std::move(f));
            }
            // The ignored sections were appended last and move to their lines here; findings of
            // the same line keep their order. Findings about the whole file were put in the other
            // list and stay in front.
            std::stable_sort(check.findings.begin(), check.findings.end(),
                             [](const Finding& a, const Finding& b) { return a.line < b.line; });
            findings.insert(findings.end(), check.findings.begin(), check.findings.end());
        }
        // The worse result counts: a file without findings and settings with one give 1.
        status = std::max(status, print_findings(o.file, findings));
    }
    if (!o.settings.empty())
        status = std::max(status, print_findings(o.settings, check_settings_text(catalog, o.profile,
                                                                                 settings_text)));
    return status;
}

int cmd_template(const Common& common, int profile, const std::string& format) {
    DeviceProbe probe;
    Catalog catalog;
    if (!open_catalog(common, {profile}, probe, catalog)) return kExitFailure;
    // run admits only "yaml" and "ini" as format, so whatever is not "ini" here is YAML.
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
        // chosen keeps its former value when the log has no such line, so callers pass an empty
        // string and read "still empty" as "no file taken".
        if (line.rfind(kChosenPrefix, 0) == 0) chosen = line.substr(std::strlen(kChosenPrefix));
    }
    return paths;
}

// Why the device's existence test failed for a path, in the terms of the failure.
std::string why_passed_over(const fs::path& dir, const std::string& path) {
    const fs::path full = dir / path;
    // The device ran earlier, so a file may have appeared since; the answer then says so instead
    // of inventing a cause.
    if (::access(full.c_str(), F_OK) == 0) return "exists now";
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // access follows links and reports ENOENT for one whose target is missing. lstat looks at the
    // link itself and so tells the two cases apart.
    if (err == ENOENT && ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "a link to nothing";
    if (err == ENOENT) return "does not exist";
    if (err == EACCES) return "a folder on the way cannot be searched";
    if (err == ENOTDIR) return "a part of the path is not a folder";
    return std::strerror(err);
}

// Runs the device up to twice: once to learn its search places and, if one of them exists under
// the folder, once more inside that folder to see which it takes. The first run's places are then
// listed, each with its fate.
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
    // With no place present the second run is skipped, and chosen stays empty, which below means
    // that the device runs without rules.
    if (std::any_of(places.begin(), places.end(), [&](const std::string& p) {
            return ::access((root / p).c_str(), F_OK) == 0;
        })) {
        ProbeResult here;
        request.workdir = root.string();
        if (!probe.run(request, here, error)) {
            fail_line(error);
            return kExitFailure;
        }
        tried_paths(here, chosen);
        // tried_paths must come first: it sets chosen, the path that verdict_of strips from the
        // reasons.
        verdict = verdict_of(here, chosen);
    }

    std::cout << "rule file of data id " << data_id << " under profile " << profile << " in "
              << root.string() << ":\n";
    std::size_t width = 0;
    // Measured in code points rather than bytes, so that names outside ASCII still line up. With a
    // width of 16, a path of 15 is followed by 3 spaces.
    for (const auto& p : places) width = std::max(width, code_points(p).size());
    // True until the chosen place is reached. If the second of three is chosen, the first is
    // explained as passed over and the third is "not tried"; with none chosen, each one is
    // explained.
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
    // 0 needs a file that was taken and not rejected. Ignored sections appear in the text but
    // leave the status alone.
    return !chosen.empty() && !verdict.rejected ? 0 : 1;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    CLI::App app{"Rule files of tarvex_ori devices: the names they can use, a template, a check.",
                 "tarvex-host rules"};
    app.require_subcommand(1);
    // Lets --plugin stand behind the subcommand as well as before it. Subcommands copy this
    // setting when they are created, so it has to precede the add_subcommand calls.
    app.fallthrough();
    Common common;
    app.add_option("--plugin", common.plugin,
                   "the plug-in to ask (default: tarvex_ori.so next to this program, else the "
                   "build's)");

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
        "check a rule file (and threshold settings) against what the plug-in knows; "
        "exit status 0 clean, 1 findings, 2 unreadable");
    // Not marked as required, since check also works on --settings alone; cmd_check refuses the
    // call when both are absent.
    check->add_option("file", check_options.file, "the rule file (.yaml or .ini)");
    check->add_option("--settings", check_options.settings,
                      "a device's JSON settings: their thresholdSetting for profile 3 or 5");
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
    which->add_option("--profile", which_profile, "the alarm profile (default 1)");

    // The parser takes the first element for the program name and skips it; without it the
    // subcommand would be lost. The other pointers refer to the strings in args, which outlive the
    // parse.
    std::vector<const char*> argv{"tarvex-host rules"};
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error. A request for help arrives as an exception too, with
        // code 0; the library's various error codes are folded into kExitFailure.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : kExitFailure;
    }
    // require_subcommand(1) lets just one subcommand through, so the order of these tests does not
    // matter.
    if (list->parsed()) return cmd_list(common, list_profile, list_json);
    if (check->parsed()) return cmd_check(common, check_options);
    if (which->parsed()) return cmd_which(common, which_dir, which_id, which_profile);
    if (tmpl->parsed()) return cmd_template(common, template_profile, template_format);
    return kExitFailure;
}

}  // namespace rules
