/*
 * Reads a round's JSON document for its alarms and for a short text summary. active_alarms() lists
 * the names of raised alarms, alarm_states() lists every alarm point with its state, and
 * round_summary() joins the incoming lines' figures, the cabinet's climate and the active alarms.
 * A value that is missing or not a number is printed as "-", so a partial document still gives a
 * full summary.
 */
#include "summary.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace bench {

namespace {

constexpr std::string_view kAlarm = "告警";
constexpr std::string_view kNormal = "正常";

// The view points into the value's own storage and holds only while that value lives unchanged.
// Anything but a string gives an empty view, which matches neither alarm word.
std::string_view text_of(const Json::Value& v) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v.isString() || !v.getString(&begin, &end)) return {};
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// As printf's %.Nf writes it, at a fraction of its cost: the summary is every round's.
std::string number(const Json::Value& doc, const std::string& key, int decimals) {
    // The object test comes first because looking up a key is an error on values such as arrays. A
    // missing key gives the shared null value, so the reference stays valid.
    const Json::Value& v = doc.isObject() ? doc[key] : Json::Value::nullSingleton();
    if (!v.isNumeric()) return "-";
    char buf[64];
    // 230.04 with one decimal becomes "230.0". A number too long for the buffer, such as 1e80,
    // reports an error and ends up as "-".
    const auto r = std::to_chars(buf, buf + sizeof buf, v.asDouble(), std::chars_format::fixed,
                                 decimals);
    if (r.ec != std::errc()) return "-";
    return std::string(buf, r.ptr);
}

// The keys are put together from the side and the phase: side "A" and phase "B" read "A面进线B相电压"
// for the voltage.
std::string incoming(const Json::Value& doc, const std::string& side) {
    const std::string p = side + "面进线";
    std::string s = "  " + p + "  U ";
    for (const char* ph : {"A", "B", "C"}) s += number(doc, p + ph + "相电压", 1) + " ";
    s += "V   I ";
    for (const char* ph : {"A", "B", "C"}) s += number(doc, p + ph + "相电流", 2) + " ";
    s += "A   P " + number(doc, p + "总有功功率", 3) + " kW\n";
    return s;
}

}  // namespace

std::vector<std::string> active_alarms(const Json::Value& document) {
    std::vector<std::string> out;
    if (!document.isObject()) return out;
    // The unit's document mirrors each alarm key in "AlertArray", true exactly when the
    // key reads "告警": its 67 members are read instead of the document's thousand, in
    // the same order; a document without one is read whole.
    static constexpr char kMirror[] = "AlertArray";
    // The length leaves out the literal's closing NUL, which is no part of the key.
    const Json::Value* mirror = document.find(kMirror, kMirror + sizeof kMirror - 1);
    if (mirror != nullptr && mirror->isObject()) {
        for (auto it = mirror->begin(); it != mirror->end(); ++it) {
            if (!it->isBool() || !it->asBool()) continue;
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            // A true flag is still checked against the document's own member, so a flag whose
            // member is absent or reads otherwise is not listed.
            const Json::Value* v = document.find(name, end);
            const char* begin = nullptr;
            const char* text_end = nullptr;
            if (v != nullptr && v->isString() && v->getString(&begin, &text_end) &&
                std::string_view(begin, text_end - begin) == kAlarm)
                out.emplace_back(name, end);
        }
        return out;
    }
    // Members in order, without copying every name first: a document has a thousand.
    for (auto it = document.begin(); it != document.end(); ++it) {
        const Json::Value& v = *it;
        if (!v.isString()) continue;
        const char* begin = nullptr;
        const char* end = nullptr;
        if (v.getString(&begin, &end) && std::string_view(begin, end - begin) == kAlarm)
            out.push_back(it.name());
    }
    return out;
}

// The result says whether the value is an alarm point at all, `raised` which state it is in: "正常"
// gives true with `raised` false, any other text or type gives false. `raised` is written either
// way.
bool alarm_point(const Json::Value& value, bool& raised) {
    const std::string_view text = text_of(value);
    raised = text == kAlarm;
    return raised || text == kNormal;
}

std::vector<std::pair<std::string, bool>> alarm_states(const Json::Value& document) {
    std::vector<std::pair<std::string, bool>> out;
    if (!document.isObject()) return out;
    bool raised = false;
    // Reads the whole document, because points in the normal state are wanted as well as raised
    // ones.
    for (auto it = document.begin(); it != document.end(); ++it)
        if (alarm_point(*it, raised)) out.emplace_back(it.name(), raised);
    return out;
}

std::string round_summary(const Json::Value& doc) {
    std::string s = incoming(doc, "A") + incoming(doc, "B");
    s += "  柜内温度 " + number(doc, "柜内温度", 1) + " °C   柜内湿度 " +
         number(doc, "柜内湿度", 1) + " %RH\n";
    // A document that is no object yields no alarms, so its summary reads "none" beneath a row of
    // dashes.
    const auto alarms = active_alarms(doc);
    if (alarms.empty()) {
        s += "  alarms: none\n";
    } else {
        s += "  alarms (" + std::to_string(alarms.size()) + "):";
        for (std::size_t i = 0; i < alarms.size(); ++i) s += (i == 0 ? " " : ", ") + alarms[i];
        s += "\n";
    }
    return s;
}

}  // namespace bench
