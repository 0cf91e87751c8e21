/*
 * Finds out what a rule file can name by running the device on made-up input and reading its
 * answers. learn_catalog first runs profile 2 to take the signals from the device's document, then
 * feeds one generated rule file to each wanted profile and to 1 and 3 in any case. That order is
 * needed: the generated file gives each signal an id made from its index in c.signals, and
 * probe_profile turns reported ids back into names through the same index. The finished catalog
 * answers look-ups by name and can be written out as JSON.
 */
#include "rules_catalog.h"

#include <algorithm>

#include "rules_text.h"

namespace rules {

namespace {

// Both the request's data id and the rule file's name are made from this number, so the two agree:
// ini/1001.yaml.
constexpr unsigned int kProbeDataId = 1001;
// Comparison words tried on a profile-3 device; the catalog keeps those it acts on.
const char* const kComparisonCandidates[] = {"upper", "lower", "equal", "notequal"};
// AI ids of every length up to this are offered, so the shortest accepted one shows.
constexpr std::size_t kLongestProbeId = 12;
// Must hold at least kLongestProbeId letters, because the probe ids are cut from its front: 16
// here for a longest id of 12.
const char kProbeIdLetters[] = "abcdefghijklmnop";

Json::Value profile_settings(int profile) {
    Json::Value s(Json::objectValue);
    s["appSetting"]["b_mode"] = profile;
    return s;
}

// A rule file that names every document key under ALARM, each with an id of its own,
// profile-3 entries for every candidate comparison word, and AI entries with ids of
// growing length; what the device then reports tells which of them it knows.
std::string probe_rule_file(const Catalog& c, const std::vector<std::string>& numeric) {
    // Entry i has an id of i + 1 letters and the report name r<i>, so the third one reads
    // "abc,r2". With fewer than 12 numeric signals the longest id is never sent, and ai_id_rewrite
    // then stays empty.
    std::string y = "AI:\n";
    for (std::size_t i = 0; i < kLongestProbeId && i < numeric.size(); ++i)
        y += "  " + yaml_quoted(numeric[i]) + ": " +
             yaml_quoted(std::string(kProbeIdLetters, i + 1) + ",r" + std::to_string(i)) + "\n";
    y += "ALARM:\n";
    for (std::size_t i = 0; i < c.signals.size(); ++i)
        y += "  " + yaml_quoted(c.signals[i].name) + ": " + yaml_quoted("p" + std::to_string(i)) +
             "\n";
    // All candidate words hang on the first numeric signal; the suffixes _w0, _w1 and so on keep
    // the keys apart, with values such as "w0,upper".
    if (!numeric.empty()) {
        for (std::size_t j = 0; j < std::size(kComparisonCandidates); ++j)
            y += "  " + yaml_quoted(numeric.front() + "_w" + std::to_string(j)) + ": " +
                 yaml_quoted("w" + std::to_string(j) + "," + kComparisonCandidates[j]) + "\n";
    }
    return y;
}

// Reads the number after one lead letter: "p12" with lead 'p' gives 12. A lone lead, another lead
// or a character that is no digit gives false, and index may then hold part of a number.
bool index_after(const std::string& text, char lead, std::size_t& index) {
    if (text.size() < 2 || text[0] != lead) return false;
    index = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        index = index * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    return true;
}

// Runs one profile on the probe file and records which sections it answers from. Profile 1 also
// yields the alarm points and the AI id rules, profile 3 the comparison words; other profiles add
// only their sections.
bool probe_profile(DeviceProbe& probe, int profile, Catalog& c,
                   const std::vector<std::string>& numeric, std::string& error) {
    ProbeRequest request;
    request.data_id = kProbeDataId;
    request.settings = profile_settings(profile);
    request.files.emplace_back("ini/" + std::to_string(kProbeDataId) + ".yaml",
                               probe_rule_file(c, numeric));
    for (std::size_t j = 0; j < std::size(kComparisonCandidates); ++j)
        request.alarm_levels["w" + std::to_string(j)] = 1;
    request.document = false;
    ProbeResult result;
    if (!probe.run(request, result, error)) return false;

    // The look-up creates the entry, so a profile that answers from no section is still listed,
    // with an empty set.
    ProfileFacts& facts = c.profiles[profile];
    if (!result.reports.empty()) facts.sections.insert("ALARM");
    if (!result.thresholds.empty()) facts.sections.insert("AI");

    if (profile == 1) {
        c.alarm_points.clear();
        for (const auto& r : result.reports) {
            std::size_t i = 0;
            // "p3" stands for c.signals[3]. Reports with other ids are passed over, and the order
            // of the reports is kept.
            if (index_after(r.id, 'p', i) && i < c.signals.size())
                c.alarm_points.push_back(c.signals[i].name);
        }
        std::size_t shortest = 0;
        for (const auto& t : result.thresholds) {
            std::size_t i = 0;
            if (!index_after(t.name, 'r', i)) continue;
            // The name r4 was sent with five letters, hence i + 1; the smallest length that comes
            // back is the shortest the device accepts.
            const std::size_t length = i + 1;
            if (shortest == 0 || length < shortest) shortest = length;
            // Only the longest id shows every rewritten place. Sent "abcdefghijkl" and reported
            // "abXdefghijkl" gives one rewrite, position 2 to 'X'.
            if (length == kLongestProbeId) {
                const std::string sent(kProbeIdLetters, length);
                c.ai_id_rewrite.clear();
                for (std::size_t k = 0; k < sent.size() && k < t.id.size(); ++k)
                    if (sent[k] != t.id[k]) c.ai_id_rewrite.push_back({k, t.id[k]});
            }
        }
        // Stays 0 when no AI entry came back, and then no id counts as too short.
        c.ai_id_min_length = shortest;
    } else if (profile == 3) {
        c.comparisons.clear();
        // Goes through the candidates and not the reports, so each word is listed once and in the
        // candidates' order.
        for (std::size_t j = 0; j < std::size(kComparisonCandidates); ++j) {
            const std::string id = "w" + std::to_string(j);
            if (std::any_of(result.reports.begin(), result.reports.end(),
                            [&](const rule_value& r) { return r.id == id; }))
                c.comparisons.emplace_back(kComparisonCandidates[j]);
        }
    }
    return true;
}

}  // namespace

const char* kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::kReal: return "real";
        case ValueKind::kInteger: return "integer";
        case ValueKind::kText: return "text";
    }
    return "text";
}

// The pointer leads into signals and holds only while that vector is unchanged; an unknown name
// gives null.
const Signal* Catalog::signal(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &signals[it->second];
}

bool Catalog::is_alarm_point(const std::string& name) const { return alarm_set_.count(name) != 0; }

bool Catalog::reads(int profile, const std::string& section) const {
    const auto it = profiles.find(profile);
    return it != profiles.end() && it->second.sections.count(section) != 0;
}

std::vector<std::string> Catalog::numeric_names() const {
    std::vector<std::string> out;
    for (const auto& s : signals)
        if (s.numeric()) out.push_back(s.name);
    return out;
}

std::string Catalog::report_id(const std::string& signal_id) const {
    std::string out = signal_id;
    // Positions past the end are left out, so a short id is rewritten only as far as it reaches.
    // Bytes are replaced, not characters.
    for (const auto& r : ai_id_rewrite)
        if (r.position < out.size()) out[r.position] = r.to;
    return out;
}

bool learn_catalog(DeviceProbe& probe, const std::set<int>& profiles, Catalog& c,
                   std::string& error) {
    // Starts from an empty catalog, so after a false result c is empty or half filled and must not
    // be used.
    c = Catalog{};
    ProbeRequest request;
    request.data_id = kProbeDataId;
    request.settings = profile_settings(2);
    ProbeResult result;
    if (!probe.run(request, result, error)) return false;
    c.device_type = result.device_type;
    for (const auto& name : result.document.getMemberNames()) {
        const Json::Value& v = result.document[name];
        if (v.isObject() || v.isArray()) continue;  // "AlertArray" mirrors alarm keys
        Signal s;
        s.name = name;
        // By the type the device wrote; the library calls integers doubles too.
        s.kind = v.type() == Json::realValue                                   ? ValueKind::kReal
                 : (v.type() == Json::intValue || v.type() == Json::uintValue) ? ValueKind::kInteger
                                                                               : ValueKind::kText;
        // Taken before push_back, when the size is still the position the new signal will get.
        c.index_[name] = c.signals.size();
        c.signals.push_back(std::move(s));
    }
    if (c.signals.empty()) {
        error = "the device's document names no signal";
        return false;
    }
    const std::vector<std::string> numeric = c.numeric_names();
    // A set, so a profile the caller also named is run once.
    std::set<int> asked = profiles;
    asked.insert(1);
    asked.insert(3);
    for (const int p : asked)
        if (!probe_profile(probe, p, c, numeric, error)) return false;
    // Can be built only after the loop, since the run of profile 1 fills alarm_points.
    c.alarm_set_ = std::set<std::string>(c.alarm_points.begin(), c.alarm_points.end());
    return true;
}

Json::Value catalog_json(const Catalog& c, std::optional<int> profile) {
    Json::Value out(Json::objectValue);
    out["device_type"] = c.device_type;
    const bool all = !profile.has_value();
    // With no profile given, the "ai" flag of each signal is that of profile 1.
    const int shown_ai = all ? 1 : *profile;
    Json::Value& signals = out["signals"] = Json::Value(Json::arrayValue);
    for (const auto& s : c.signals) {
        Json::Value e(Json::objectValue);
        e["name"] = s.name;
        e["kind"] = kind_name(s.kind);
        e["numeric"] = s.numeric();
        e["ai"] = s.numeric() && c.reads(shown_ai, "AI");
        signals.append(e);
    }
    if (all || *profile == 1) {
        Json::Value& points = out["alarm_points"] = Json::Value(Json::arrayValue);
        for (const auto& p : c.alarm_points) points.append(p);
        Json::Value& ai = out["ai_id"];
        ai["min_length"] = static_cast<Json::UInt64>(c.ai_id_min_length);
        ai["rewrite"] = Json::Value(Json::arrayValue);
        for (const auto& r : c.ai_id_rewrite) {
            Json::Value e(Json::objectValue);
            e["position"] = static_cast<Json::UInt64>(r.position);
            e["to"] = std::string(1, r.to);
            ai["rewrite"].append(e);
        }
    }
    if (all || *profile == 3) {
        Json::Value& keys = out["profile3_keys"];
        keys["key"] = "<signal>_<suffix>";
        keys["value"] = "<alarm id>,<comparison>";
        keys["comparisons"] = Json::Value(Json::arrayValue);
        for (const auto& w : c.comparisons) keys["comparisons"].append(w);
    }
    Json::Value& profiles = out["profiles"] = Json::Value(Json::objectValue);
    for (const auto& [p, facts] : c.profiles) {
        // Testing all first keeps *profile from being read when there is none.
        if (!all && p != *profile) continue;
        Json::Value sections(Json::arrayValue);
        for (const auto& s : facts.sections) sections.append(s);
        profiles[std::to_string(p)]["sections"] = sections;
    }
    return out;
}

}  // namespace rules
