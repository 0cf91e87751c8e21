/*
 * Writes one round's JSON document as the text of a state message, in a compact or a full form.
 * The compact form is built member by member, so that a real is written at its signal's
 * resolution; the full form keeps the text it was given. Both also fill `values` from the document
 * without its time, so two documents that differ only in their time give equal `values`.
 */
#include "mqtt_state.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <json/writer.h>

#include "signal_units.h"

namespace bench {

const char* const kRoundTimeKey = "更新时间";

namespace {

// A JSON string in UTF-8: only what JSON demands is escaped.
void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        // Where char is signed, the UTF-8 byte 0xE6 would be -26 and pass the test below as a
        // control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string value_text(const std::string& name, const Json::Value& v) {
    switch (v.type()) {
        case Json::intValue: return std::to_string(v.asLargestInt());
        case Json::uintValue: return std::to_string(v.asLargestUInt());
        case Json::realValue: return number_at_resolution(v.asDouble(), signal_unit(name).decimals);
        case Json::booleanValue: return v.asBool() ? "true" : "false";
        case Json::stringValue: {
            std::string out;
            append_string(out, v.asString());
            return out;
        }
        default: return "null";
    }
}

}  // namespace

bool parse_state_form(const std::string& text, StateForm& out) {
    if (text == "compact") out = StateForm::Compact;
    else if (text == "full") out = StateForm::Full;
    else return false;
    return true;
}

std::string number_at_resolution(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    // printf takes a negative precision as none given, which means six decimals.
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s = buf;
    // Without a point nothing is cut: 100 at no decimals would shrink to 1. With one, 2.50 becomes
    // 2.5 and 12.00 becomes 12.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // -0.04 at one decimal prints as -0.0, which the trimming leaves as -0.
    if (s == "-0") s = "0";
    return s;
}

std::string iso_round_time(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Filled only if something follows the seconds, which makes the count 7 and refuses the text.
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return "";
    if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 ||
        mi < 0 || mi > 59 || s < 0 || s > 60)
        return "";
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    // The zone the local time had then, daylight saving included.
    std::tm check = tm;
    if (std::mktime(&check) == static_cast<std::time_t>(-1)) return "";
    const long offset = check.tm_gmtoff;
    char buf[48];
    // The sign is written apart, so the division works on the size: -12600 s gives -03:30.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", y, mo, d, h, mi, s,
                  offset < 0 ? '-' : '+', std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
    return buf;
}

StateMessage compact_state(const Json::Value& document, DiscoverySet set) {
    StateMessage m;
    if (!document.isObject()) {
        m.text = "{}";
        return m;
    }
    std::string time;
    std::string body;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string name = it.name();
        // Held back for the end and not put to announced(). A time that can't be read is sent as
        // null, not left out.
        if (name == kRoundTimeKey) {
            const std::string iso = iso_round_time(it->asString());
            if (iso.empty()) {
                time = "null";
            } else {
                append_string(time, iso);
            }
            continue;
        }
        if (!announced(name, *it, set)) continue;
        if (!body.empty()) body += ',';
        append_string(body, name);
        body += ':';
        body += value_text(name, *it);
    }
    m.text = "{";
    m.text += body;
    if (!time.empty()) {
        if (!body.empty()) m.text += ',';
        append_string(m.text, kRoundTimeKey);
        m.text += ':';
        m.text += time;
    }
    m.text += '}';
    // No braces and no time here. Moved last, as the comma test above still reads body.
    m.values = std::move(body);
    return m;
}

StateMessage full_state(const std::string& text, const Json::Value& document) {
    StateMessage m;
    m.text = text;
    while (!m.text.empty() && (m.text.back() == '\n' || m.text.back() == '\r')) m.text.pop_back();
    Json::Value rest = document;
    // jsoncpp refuses to remove a member from an array or a plain value.
    if (rest.isObject()) rest.removeMember(kRoundTimeKey);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    m.values = Json::writeString(b, rest);
    return m;
}

}  // namespace bench
