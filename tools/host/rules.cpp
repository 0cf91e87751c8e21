#include "rules.h"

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

constexpr int kExitFailure = 2;

void fail_line(const std::string& text) { std::cerr << "tarvex-host rules: " << text << std::endl; }

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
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

bool open_catalog(const Common& common, const std::set<int>& profiles, DeviceProbe& probe,
                  Catalog& catalog) {
    std::string error;
    const std::string path =
        absolute_path(common.plugin.empty() ? runtime::default_plugin_path(TARVEX_PLUGIN_DEFAULT_PATH)
                                            : common.plugin);
    if (!probe.load(path, error) || !learn_catalog(probe, profiles, catalog, error)) {
        fail_line(error);
        return false;
    }
    return true;
}

std::string sections_text(const Catalog& c, int profile) {
    const auto it = c.profiles.find(profile);
    if (it == c.profiles.end() || it->second.sections.empty()) return "none";
    return joined(std::vector<std::string>(it->second.sections.begin(), it->second.sections.end()),
                  ", ");
}

std::string rewrite_text(const Catalog& c) {
    std::vector<std::string> parts;
    for (const auto& r : c.ai_id_rewrite)
        parts.push_back("character " + std::to_string(r.position) + " by \"" +
                        std::string(1, r.to) + "\"");
    return parts.empty() ? "keeps the id as it is" : "replaces " + joined(parts, " and ");
}

void print_list(const Catalog& c, std::optional<int> profile, std::ostream& out) {
    const bool all = !profile.has_value();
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
        out << "ALARM entry: <alarm point>: \"<alarm id>\"; a point without an id is not reported\n";
    }
    if (all || *profile == 3) {
        out << "\nprofile 3 ALARM entry: <signal>_<suffix>: \"<alarm id>,<comparison>\"; <signal> a "
               "numeric signal of the document, <suffix> any text, <comparison> one of "
            << joined(c.comparisons, ", ") << "\n";
    }
    out << "\nsections read:";
    bool first = true;
    for (const auto& [p, facts] : c.profiles) {
        if (!all && p != *profile) continue;
        out << (first ? " " : "; ") << "profile " << p << ": " << sections_text(c, p);
        first = false;
    }
    out << "\n";
}

int cmd_list(const Common& common, std::optional<int> profile, bool json) {
    std::set<int> profiles{1, 2, 3, 5};
    if (profile) profiles = {*profile};
    DeviceProbe probe;
    Catalog catalog;
    if (!open_catalog(common, profiles, probe, catalog)) return kExitFailure;
    if (json)
        std::cout << pretty_json(catalog_json(catalog, profile));
    else
        print_list(catalog, profile, std::cout);
    return 0;
}

constexpr unsigned int kCheckDataId = 1001;
constexpr const char* kRejectedPrefix = "rule file rejected: ";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What the device itself says of the file: configured with it alone, does it reject it?
std::optional<std::string> device_verdict(DeviceProbe& probe, int profile, Syntax syntax,
                                          const std::string& file, const std::string& text,
                                          std::string& error, bool& ok) {
    const std::string name = "./ini/" + std::to_string(kCheckDataId) +
                             (syntax == Syntax::kYaml ? ".yaml" : ".ini");
    ProbeRequest request;
    request.data_id = kCheckDataId;
    request.settings["appSetting"]["b_mode"] = profile;
    request.files.emplace_back(name, text);
    request.round = false;
    request.document = false;
    ProbeResult result;
    ok = probe.run(request, result, error);
    for (const auto& line : result.setup_log) {
        if (line.rfind(kRejectedPrefix, 0) != 0) continue;
        std::string reason = line.substr(std::string(kRejectedPrefix).size());
        if (reason.rfind(name + ": ", 0) == 0) reason.erase(0, name.size() + 2);
        replace_all(reason, name, file);
        return reason;
    }
    return std::nullopt;
}

int print_findings(const std::string& file, const std::vector<Finding>& findings) {
    for (const auto& f : findings) std::cout << finding_line(file, f) << "\n";
    if (findings.empty())
        std::cout << file << ": no findings\n";
    else
        std::cout << file << ": " << findings.size()
                  << (findings.size() == 1 ? " finding\n" : " findings\n");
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
    std::string error, rule_text, settings_text;
    if (!o.file.empty() && !read_input_file(o.file, rule_text, error)) {
        fail_line(error);
        return kExitFailure;
    }
    if (!o.settings.empty() && !read_input_file(o.settings, settings_text, error)) {
        fail_line(error);
        return kExitFailure;
    }
    std::optional<int> profile = o.profile;
    if (!profile && !o.settings.empty()) profile = settings_profile(settings_text);
    if (!profile && !o.file.empty()) {
        fail_line("check of a rule file needs --profile N, or --settings naming its b_mode");
        return kExitFailure;
    }
    DeviceProbe probe;
    Catalog catalog;
    if (!open_catalog(common, {profile.value_or(1)}, probe, catalog)) return kExitFailure;

    int status = 0;
    if (!o.file.empty()) {
        const Syntax syntax = syntax_of(o.file);
        RuleCheck check = check_rule_text(catalog, *profile, syntax, rule_text);
        bool ran = false;
        const auto rejected = device_verdict(probe, *profile, syntax, o.file, rule_text, error, ran);
        if (!ran) {
            fail_line(error);
            return kExitFailure;
        }
        std::vector<Finding> findings;
        if (!ends_with(o.file, ".yaml") && !ends_with(o.file, ".ini"))
            findings.push_back({0, "", "the device looks only for files ending in .yaml or .ini"});
        if (rejected)
            findings.push_back({0, "", "the device rejects the file: " + *rejected});
        else if (check.unreadable)
            findings.push_back({0, "", "the file does not read: " + *check.unreadable});
        findings.insert(findings.end(), check.findings.begin(), check.findings.end());
        status = std::max(status, print_findings(o.file, findings));
    }
    if (!o.settings.empty())
        status = std::max(status,
                          print_findings(o.settings, check_settings_text(catalog, o.profile, settings_text)));
    return status;
}

int cmd_template(const Common& common, int profile, const std::string& format) {
    DeviceProbe probe;
    Catalog catalog;
    if (!open_catalog(common, {profile}, probe, catalog)) return kExitFailure;
    std::cout << rule_template(catalog, profile, format == "ini" ? Syntax::kIni : Syntax::kYaml);
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    CLI::App app{"Rule files of tarvex_ori devices: the names they can use, a template, a check.",
                 "tarvex-host rules"};
    app.require_subcommand(1);
    app.fallthrough();
    Common common;
    app.add_option("--plugin", common.plugin,
                   "the plug-in to ask (default: tarvex_ori.so next to this program, else the "
                   "build's)");

    std::optional<int> list_profile;
    bool list_json = false;
    CLI::App* list = app.add_subcommand(
        "list", "every name a rule file can use, with its value kind, the alarm points in "
                "report order and the form of profile 3's keys");
    list->add_option("--profile", list_profile, "only what this alarm profile reads");
    list->add_flag("--json", list_json, "as one JSON object");

    int template_profile = 1;
    std::string template_format = "yaml";
    CLI::App* tmpl = app.add_subcommand(
        "template", "a rule file naming every alarm point (and, for profile 1, every numeric "
                    "signal under AI) with its ids to fill in, on standard output");
    tmpl->add_option("--profile", template_profile, "the alarm profile: 1 or 3")
        ->required()
        ->check(CLI::IsMember({1, 3}));
    tmpl->add_option("--format", template_format, "yaml (default) or ini")
        ->check(CLI::IsMember({"yaml", "ini"}));

    CheckOptions check_options;
    CLI::App* check = app.add_subcommand(
        "check", "check a rule file (and threshold settings) against what the plug-in knows; "
                 "exit status 0 clean, 1 findings, 2 unreadable");
    check->add_option("file", check_options.file, "the rule file (.yaml or .ini)");
    check->add_option("--settings", check_options.settings,
                      "a device's JSON settings: their thresholdSetting for profile 3 or 5");
    check->add_option("--profile", check_options.profile,
                      "the alarm profile the rules are for (default: the settings' b_mode)");

    std::vector<const char*> argv{"tarvex-host rules"};
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : kExitFailure;
    }
    if (list->parsed()) return cmd_list(common, list_profile, list_json);
    if (check->parsed()) return cmd_check(common, check_options);
    if (tmpl->parsed()) return cmd_template(common, template_profile, template_format);
    return kExitFailure;
}

}  // namespace rules
