// The check of "thresholdSetting": profile 3's alarm texts and profile 5's threshold
// rules with hysteresis.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <json/reader.h>

#include "rules_check.h"
#include "rules_text.h"

namespace rules {

namespace {

// One of the four alarm thresholds an entry can carry. The name is joined with "Value",
// "ReconverValue" and "AlarmLevel" to form the member names, and `upper` turns round every
// comparison made in orvane().
struct Group {
    const char* name;  // as the members begin
    bool upper;        // switches on above its threshold
};

const Group kGroups[] = {{"Up", true}, {"Up2", true}, {"Low", false}, {"Low2", false}};
// A profile 3 entry needs each of these, and a member outside the list is reported as not read.
const char* const kKeddinMembers[] = {"SignalName", "NMAlarmID", "ID", "SignalNumber"};
constexpr float kInf = std::numeric_limits<float>::infinity();

// Counts the line feeds before the value's byte offset, so `text` must be the very string the
// settings were parsed from. With "{\n  \"a\": 1}" the 1 is at offset 9, one line feed lies before
// it, and the line is 2. An offset past the end gives 0, no position.
std::size_t line_at(const std::string& text, const Json::Value& v) {
    const std::size_t offset = static_cast<std::size_t>(v.getOffsetStart());
    if (offset > text.size()) return 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') ++line;
    return line;
}

// The character column of the value on its line.
std::size_t column_at(const std::string& text, const Json::Value& v) {
    const std::size_t offset = static_cast<std::size_t>(v.getOffsetStart());
    if (offset > text.size()) return 0;
    // The search starts one byte before the value, and offset 0 is handled apart because 0 - 1
    // would wrap round.
    const std::size_t start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t from = start == std::string::npos || offset == 0 ? 0 : start + 1;
    // Offsets count bytes, so the part of the line before the value goes through char_column to
    // give a column in characters. For the 1 of "{\n  \"a\": 1}" that part is the 7 bytes from
    // offset 2 to 9.
    return char_column(text.substr(from, offset - from), offset - from);
}

// The member's text form, as the device reads it; none for absent, null, objects, arrays.
std::optional<std::string> text_of(const Json::Value& entry, const std::string& name) {
    // `entry` must be an object, as isMember accepts no other filled value. A JSON number passes
    // through asString, so 5 and "5" are judged alike. An empty string is returned as text, and
    // callers that need content test for it themselves.
    if (!entry.isMember(name)) return std::nullopt;
    const Json::Value& v = entry[name];
    if (v.isNull() || v.isObject() || v.isArray()) return std::nullopt;
    return v.asString();
}

// The device converts with atof, which takes a leading number and reads anything else as 0.
bool leads_with_number(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod leaves `end` at `begin` when it converts nothing. It skips leading blanks and also
    // takes "inf" and "nan", so these count as numbers here and are judged later by their value.
    std::strtod(begin, &end);
    return end != begin;
}

// Where the device's conversion stops reading `text` (atof for values, atoi for levels),
// when it stops before the end: what it reads then is only the text's leading number.
// Blanks at the end change nothing.
std::optional<std::size_t> number_ends_early(const std::string& text, bool whole) {
    const char* begin = text.c_str();
    char* end = nullptr;
    if (whole) std::strtol(begin, &end, 10);
    else std::strtod(begin, &end);
    // Text with no leading number is left to leads_with_number, so that one member does not get
    // two findings.
    if (end == begin) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(end - begin);
    std::size_t rest = at;
    // A level written as 2.0 is read as the 2 it says.
    if (whole && rest < text.size() && text[rest] == '.')
        rest = text.find_first_not_of('0', rest + 1);
    // For the level "2.0" the search past the zeros finds nothing, so the number is whole. For
    // "2.5" `rest` lands on the 5 and the text ends early.
    if (rest == std::string::npos || text.find_first_not_of(" \t\r\n", rest) == std::string::npos)
        return std::nullopt;
    // The place returned is where the conversion stopped, not `rest`: for "2.5" it is 1, the '.',
    // which number_fix then explains.
    return at;
}

// What stops the number, and the text the user most likely meant.
std::string number_fix(const std::string& text, std::size_t at) {
    // Needs `at` to be inside `text`. number_ends_early ensures this, as it gives a place only
    // when something other than blanks follows.
    const std::string read = text.substr(0, at);
    const char c = text[at];
    const std::string rest = text.substr(at + 1);
    // True only if everything after the stopping character is digits and there is at least one.
    // "1,5" is therefore offered as "1.5", while "1,5V" falls through to the general advice at the
    // end.
    const bool digits_follow = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char d) {
        return d >= '0' && d <= '9';
    });
    if (c == ',' && digits_follow)
        return "its number ends at ',', and a decimal point is '.'; write \"" + read + "." + rest +
               "\"";
    // An empty rest is allowed here, unlike for the comma, because the letter itself stands for a
    // digit: "1O" becomes "10" and "2O0" becomes "200".
    if ((c == 'O' || c == 'o') && (digits_follow || rest.empty()))
        return std::string("its number ends at the letter '") + c + "' (a zero meant?); write \"" +
               read + "0" + rest + "\"";
    if ((c == 'l' || c == 'I') && (digits_follow || rest.empty()))
        return std::string("its number ends at the letter '") + c + "' (a one meant?); write \"" +
               read + "1" + rest + "\"";
    if (c == '.' && digits_follow)
        return "a level is a whole number, what follows the '.' is dropped; write \"" + read + "\"";
    // The whole tail is decoded before its first code point is taken, so a character of several
    // bytes is named as one and not by its first byte.
    return "its number ends at " + code_point_name(code_points(text.substr(at)).front()) +
           "; write the number alone";
}

// As the device converts: atof's double as a float, an infinity beyond float's range.
float float_of(const std::string& text) {
    // Casting a double outside float's range is undefined in C++, so such values are turned into
    // infinities first: "1e39" gives +infinity. NaN fails both comparisons and stays NaN through
    // the cast.
    const double d = std::atof(text.c_str());
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Uses the stream's default of six significant digits, so 0.1f prints as "0.1" and 1234567 as
// "1.23457e+06". Messages show this form, comparisons use the float itself.
std::string number_text(float v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Judges the entries one at a time and appends what it finds to the caller's vector. One instance
// must serve all entries of a check, since owners_ finds clashes between them. It keeps references
// to the catalog, the text and the findings, which must outlive it.
class SettingsChecker {
public:
    SettingsChecker(const Catalog& c, const std::string& text, std::vector<Finding>& findings)
        : c_(c), text_(text), findings_(findings), numeric_(c.numeric_names()) {}

    // `at` decides the position reported: callers pass the member's value to point at it, or the
    // whole entry when the member is absent and has no place of its own.
    void add(const Json::Value& at, const std::string& entry, std::string message,
             Severity severity = Severity::kError) {
        findings_.push_back(
            {line_at(text_, at), column_at(text_, at), severity, entry, std::move(message)});
    }

    // Looks only at which members are there, not at what they hold, so an empty text passes. A
    // member that is null, an object or an array counts as missing.
    void keddin(const std::string& key, const Json::Value& e) {
        const std::string entry = "thresholdSetting." + key;
        for (const char* member : kKeddinMembers)
            if (!text_of(e, member))
                add(e, entry,
                    std::string("no ") + member +
                        (std::string(member) == "SignalName"
                             ? ": the entry's reports carry an empty name"
                             : ": the device logs it missing and its code text lacks it"));
        for (const auto& m : e.getMemberNames()) {
            const std::vector<std::string> known(std::begin(kKeddinMembers),
                                                 std::end(kKeddinMembers));
            if (std::find(known.begin(), known.end(), m) == known.end())
                add(e[m], entry, "member " + m + " is not read" + closest(m, known),
                    Severity::kWarning);
        }
    }

    // Goes from the entry to its groups: unread members first, then ID and SignalName, then each
    // threshold group by itself. A fault in one group does not keep the others from being checked.
    void orvane(const std::string& key, const Json::Value& e) {
        const std::string entry = "thresholdSetting." + key;
        // Gives 14 names: these two and three for each of the four groups.
        std::vector<std::string> known{"ID", "SignalName"};
        for (const auto& g : kGroups)
            for (const char* part : {"Value", "ReconverValue", "AlarmLevel"})
                known.push_back(std::string(g.name) + part);
        for (const auto& m : e.getMemberNames())
            if (std::find(known.begin(), known.end(), m) == known.end())
                add(e[m], entry, "member " + m + " is not read" + closest(m, known),
                    Severity::kWarning);

        const auto id = text_of(e, "ID");
        const auto name = text_of(e, "SignalName");
        if (!id || id->empty()) add(e, entry, "no ID: the device skips the entry");
        if (!name || name->empty()) add(e, entry, "no SignalName: the device skips the entry");
        // Both members are tested before leaving, so an entry lacking both gets both findings. The
        // groups are not judged, as the device skips the entry. An unknown signal does not end the
        // check.
        if (!id || id->empty() || !name || name->empty()) return;
        const Signal* s = c_.signal(*name);
        if (s == nullptr)
            add(e["SignalName"], entry,
                "no such signal \"" + *name + "\"" + closest(*name, numeric_));
        else if (!s->numeric())
            add(e["SignalName"], entry,
                "signal \"" + *name + "\" holds text, not a number: the device never compares it");

        // Set as soon as one group has its three texts, even if they turn out not to be numbers,
        // so the closing warning is kept for entries with no complete group.
        bool any = false;
        for (const auto& g : kGroups) {
            const std::string value_m = std::string(g.name) + "Value";
            const std::string recovery_m = std::string(g.name) + "ReconverValue";
            const std::string level_m = std::string(g.name) + "AlarmLevel";
            std::vector<std::string> missing;
            std::map<std::string, std::string> texts;
            for (const auto& m : {value_m, recovery_m, level_m}) {
                const auto t = text_of(e, m);
                if (!t || t->empty()) missing.push_back(m);
                else texts[m] = *t;
            }
            // A group with none of its members is simply not used and gets no finding. One or two
            // missing means it was begun but not completed.
            if (missing.size() == 3) continue;
            if (!missing.empty()) {
                add(e, entry,
                    std::string("threshold group ") + g.name + " without " + joined(missing, ", ") +
                        ": the device skips the group");
                continue;
            }
            any = true;
            bool numbers = true;
            // The map is ordered by name, so the level comes first, then the recovery value, then
            // the threshold. The level is read as a whole number, the other two as decimals.
            for (const auto& [m, t] : texts) {
                const bool level = m == level_m;
                if (!leads_with_number(t)) {
                    add(e[m], entry, m + " \"" + t + "\" is not a number: the device reads 0");
                    numbers = false;
                } else if (const auto at = number_ends_early(t, level)) {
                    // The group is judged by what was written, not by the part read.
                    add(e[m], entry,
                        m + " \"" + t + "\": the device reads it as " +
                            (level ? std::to_string(std::atoi(t.c_str()))
                                   : number_text(float_of(t))) +
                            ": " + number_fix(t, *at));
                    numbers = false;
                }
            }
            // Done before the numbers are judged, so a group with a bad number still takes its
            // signal. emplace keeps the first owner: if entries A, B and C set "Up" for one
            // signal, the findings on B and C both name A.
            const auto [it, fresh] = owners_.emplace(std::make_pair(*name, g.name), entry);
            if (!fresh)
                add(e, entry,
                    std::string("threshold group ") + g.name + " of signal \"" + *name +
                        "\" replaces that of " + it->second,
                    Severity::kWarning);
            // One bad number, the level's included, ends the group here, since comparing the parts
            // read would say nothing about what was written.
            if (!numbers) continue;
            const float threshold = float_of(texts[value_m]);
            const float recovery = float_of(texts[recovery_m]);
            // No value compares with NaN, and none lies beyond an infinity.
            const bool never =
                std::isnan(threshold) || (g.upper ? threshold == kInf : threshold == -kInf);
            // The opposite infinity: an UpValue of "-1e39" reads as -infinity, which every finite
            // value exceeds, and a LowValue of "1e39" works the same way from the other side.
            const bool always =
                !std::isnan(threshold) && (g.upper ? threshold == -kInf : threshold == kInf);
            if (never) {
                add(e[value_m], entry,
                    value_m + " \"" + texts[value_m] + "\" reads as " + number_text(threshold) +
                        (std::isnan(threshold)
                             ? ", not a number: no value compares with it, so the alarm never "
                               "raises"
                             : ", beyond every value: the alarm never alarms"),
                    Severity::kError);
                // With an alarm that never raises, its recovery value has no effect and is not
                // judged.
                continue;
            }
            if (always) {
                add(e[value_m], entry,
                    value_m + " \"" + texts[value_m] + "\" reads as " + number_text(threshold) +
                        ": every value passes it, so the alarm is always raised",
                    Severity::kError);
                continue;
            }
            if (!std::isfinite(recovery)) {
                // For an upper group nothing falls below -infinity, so the alarm stays raised,
                // while +infinity is met at once by a value still past the threshold. For a lower
                // group the two change places.
                const bool stuck =
                    std::isnan(recovery) || (g.upper ? recovery == -kInf : recovery == kInf);
                add(e[recovery_m], entry,
                    recovery_m + " \"" + texts[recovery_m] + "\" reads as " +
                        number_text(recovery) +
                        (stuck ? ": no value reaches it, so once raised the alarm never clears"
                               : ": the alarm switches on and off in alternate rounds while "
                                 "the value is past its threshold"),
                    Severity::kError);
                continue;
            }
            // Equality counts as the wrong side: UpValue 80 with recovery 75 passes, with 80 or 85
            // it is reported. The comparison is between floats, so 16777217 and 16777216 are equal
            // here.
            const bool wrong_side = g.upper ? !(recovery < threshold) : !(recovery > threshold);
            if (wrong_side)
                add(e[recovery_m], entry,
                    recovery_m + " " + number_text(recovery) + " is not " +
                        (g.upper ? "below " : "above ") + value_m + " " + number_text(threshold) +
                        ": the alarm switches on and off in alternate rounds",
                    Severity::kWarning);
        }
        if (!any)
            add(e, entry, "no complete threshold group: the entry checks nothing",
                Severity::kWarning);
    }

private:
    // The suggestion ready to append to a message, or an empty string when no name is near, so
    // callers need no test.
    static std::string closest(const std::string& name, const std::vector<std::string>& names) {
        const auto near = closest_names(name, names);
        return near.empty() ? "" : "; closest: " + joined(near, ", ");
    }

    const Catalog& c_;
    const std::string& text_;
    std::vector<Finding>& findings_;
    std::vector<std::string> numeric_;
    // From signal name and group name to the entry that first set that group.
    std::map<std::pair<std::string, std::string>, std::string> owners_;
};

// None when the settings name no profile. Text without a leading number does count as naming one:
// "abc" gives 0 through atoi, and "5x" gives 5.
std::optional<int> mode_of(const Json::Value& settings) {
    if (!settings.isObject() || !settings["appSetting"].isObject()) return std::nullopt;
    const auto t = text_of(settings["appSetting"], "b_mode");
    if (!t) return std::nullopt;
    return std::atoi(t->c_str());
}

}  // namespace

std::optional<int> settings_profile(const Json::Value& settings) { return mode_of(settings); }

// `profile`, when given, wins over b_mode. The checks go from the outside in, and each early
// return means that nothing further in can be judged. `text` must be what `settings` was parsed
// from, or the positions are wrong.
std::vector<Finding> check_settings(const Catalog& c, std::optional<int> profile,
                                    const Json::Value& settings, const std::string& text) {
    std::vector<Finding> findings;
    if (!settings.isObject()) {
        findings.push_back({0, 0, Severity::kError, "", "the settings are not a JSON object"});
        return findings;
    }
    const std::optional<int> named = mode_of(settings);
    // Tested even when the caller gives a profile, because b_mode is then overridden for this
    // check but still stands in the file.
    if (named && !known_profile(*named))
        findings.push_back({line_at(text, settings["appSetting"]["b_mode"]), 0, Severity::kError,
                            "appSetting.b_mode",
                            "profile " + std::to_string(*named) +
                                " is none of the device's (1, 2, 3, 5): it reads no rules and "
                                "evaluates nothing"});
    // The device starts in profile 1 and keeps it when the settings name none.
    const int mode = profile.value_or(named.value_or(1));
    if (!settings.isMember("thresholdSetting") || settings["thresholdSetting"].isNull()) {
        if (mode == 3 || mode == 5)
            findings.push_back({0, 0, Severity::kError, "thresholdSetting",
                                "missing: profile " + std::to_string(mode) + " has no thresholds"});
        return findings;
    }
    const Json::Value& entries = settings["thresholdSetting"];
    if (mode != 3 && mode != 5) {
        findings.push_back({line_at(text, entries), 0, Severity::kWarning, "thresholdSetting",
                            "profile " + std::to_string(mode) + " does not read it"});
        return findings;
    }
    if (!entries.isObject()) {
        findings.push_back({line_at(text, entries), 0, Severity::kError, "thresholdSetting",
                            "not an object: the device reads nothing of it"});
        return findings;
    }
    // Entries written for the other profile read as nothing useful under this one.
    std::size_t keddin_shaped = 0, orvane_shaped = 0;
    // A first pass only counts shapes. An entry may have members of both kinds and then counts for
    // both.
    for (const auto& key : entries.getMemberNames()) {
        const Json::Value& e = entries[key];
        if (!e.isObject()) continue;
        if (e.isMember("NMAlarmID") || e.isMember("SignalNumber")) ++keddin_shaped;
        for (const auto& g : kGroups)
            if (e.isMember(std::string(g.name) + "Value")) {
                ++orvane_shaped;
                // Counts the entry once, however many groups it has.
                break;
            }
    }
    const std::size_t total = entries.size();
    // Needs more than half of the entries and none of the other shape: 3 of 5 brings the note, 2
    // of 4 does not. Entries that are not objects are part of the total, and an empty object gives
    // 0 > 0, so no note.
    if (mode == 5 && keddin_shaped * 2 > total && orvane_shaped == 0)
        findings.push_back({line_at(text, entries), 0, Severity::kNote, "thresholdSetting",
                            "its entries have the shape of profile 3's (NMAlarmID, "
                            "SignalNumber): is b_mode 3 meant?"});
    if (mode == 3 && orvane_shaped * 2 > total && keddin_shaped == 0)
        findings.push_back({line_at(text, entries), 0, Severity::kNote, "thresholdSetting",
                            "its entries have the shape of profile 5's (UpValue, LowValue...): "
                            "is b_mode 5 meant?"});
    SettingsChecker checker(c, text, findings);
    for (const auto& key : entries.getMemberNames()) {
        const Json::Value& e = entries[key];
        // Must come before the checker's methods, which look up members and need an object.
        if (!e.isObject()) {
            checker.add(e, "thresholdSetting." + key, "not an object: the device skips it");
            continue;
        }
        if (mode == 3) checker.keddin(key, e);
        else checker.orvane(key, e);
    }
    std::stable_sort(findings.begin(), findings.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return findings;
}

}  // namespace rules
