/*
 * Writes a device's state message in its two forms. For the compact one, a StatePlan settles once
 * which members go in and with how many decimals; state() then looks each of them up in a round's
 * document, writes it and puts the round time last. The full form keeps the document's own text.
 * Both also fill `values` with the same content minus the time, so that two rounds differing only
 * in their time compare equal.
 */
#include "mqtt_state.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <json/writer.h>

#include "local_time.h"
#include "signal_units.h"

namespace bench {

const char* const kRoundTimeKey = "更新时间";

namespace {

// A JSON string in UTF-8: only what JSON demands is escaped.
void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        // Where char is signed, a UTF-8 byte such as 0xE6 is negative and would pass the test for
        // control characters below; as unsigned it is 230 and is copied as it stands.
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
        // Arrays and objects come out as null too, which keeps the state flat.
        default: return "null";
    }
}

}  // namespace

bool parse_state_form(const std::string& text, StateForm& out) {
    // `out` keeps its value when the text is neither word.
    if (text == "compact") out = StateForm::Compact;
    else if (text == "full") out = StateForm::Full;
    else return false;
    return true;
}

std::string number_at_resolution(double value, int decimals) {
    // JSON has no spelling for NaN or infinity; printed as nan or inf they would make the whole
    // message unreadable.
    if (!std::isfinite(value)) return "null";
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s = buf;
    // Only zeros behind a point may go: 230 at 0 decimals has no point and keeps its zero, while
    // 2.000 loses the zeros and then the point.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // -0.04 at 1 decimal prints as -0.0 and is cut to -0; without this the sign of a rounded zero
    // would count as a change.
    if (s == "-0") s = "0";
    return s;
}

std::string iso_round_time(const std::string& text) {
    LocalTime t;
    std::int64_t seconds = 0;
    long offset = 0;
    if (!parse_local_time(text, t) || !local_time_seconds(t, seconds, offset)) return "";
    char buf[48];
    // The sign is written apart and the digits come from the absolute offset: -12600 seconds gives
    // -03:30.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, offset < 0 ? '-' : '+',
                  std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
    return buf;
}

StatePlan::StatePlan(const Json::Value& document, DiscoverySet set) {
    if (!document.isObject()) return;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string name = it.name();
        if (name == kRoundTimeKey || !announced(name, *it, set)) continue;
        Entry e;
        e.name = name;
        // Escaped once here, so that state() only has to copy it.
        append_string(e.key, name);
        e.key += ':';
        e.decimals = signal_unit(name).decimals;
        entries_.push_back(std::move(e));
    }
}

StateMessage StatePlan::state(const Json::Value& document) const {
    StateMessage m;
    if (!document.isObject()) {
        m.text = "{}";
        return m;
    }
    m.values.reserve(entries_.size() * 48);
    for (const Entry& e : entries_) {
        const Json::Value* v = document.find(e.name.data(), e.name.data() + e.name.size());
        // A planned member this document lacks is left out. The comma depends on what is already
        // written, so a missing first member leaves no stray one.
        if (v == nullptr) continue;
        if (!m.values.empty()) m.values += ',';
        m.values += e.key;
        // The plan already holds the decimals, which spares value_text's lookup of the unit.
        if (v->type() == Json::realValue) m.values += number_at_resolution(v->asDouble(), e.decimals);
        else m.values += value_text(e.name, *v);
    }
    m.text.reserve(m.values.size() + 64);
    m.text = "{";
    m.text += m.values;
    const char* time_key = kRoundTimeKey;
    if (const Json::Value* t = document.find(time_key, time_key + std::strlen(time_key))) {
        // A time that is no string or cannot be parsed is written as null; a document without the
        // member gets none.
        const std::string iso = t->isString() ? iso_round_time(t->asString()) : std::string();
        if (!m.values.empty()) m.text += ',';
        append_string(m.text, kRoundTimeKey);
        m.text += ':';
        if (iso.empty()) m.text += "null";
        else append_string(m.text, iso);
    }
    m.text += '}';
    return m;
}

StateMessage compact_state(const Json::Value& document, DiscoverySet set) {
    return StatePlan(document, set).state(document);
}

StateMessage full_state(const std::string& text, const Json::Value& document) {
    StateMessage m;
    m.text = text;
    while (!m.text.empty() && (m.text.back() == '\n' || m.text.back() == '\r')) m.text.pop_back();
    // The values are the text without the round time's: found by its key as the plug-in's
    // writer spells it (escaped) or in UTF-8, else by taking it out of the document.
    for (const char* key : {"\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"", "\"更新时间\":\""}) {
        const auto at = m.text.find(key);
        if (at == std::string::npos) continue;
        const auto from = at + std::strlen(key);
        const auto end = m.text.find('"', from);
        if (end == std::string::npos) break;
        // Both quotes stay and only the time between them goes, so "更新时间":"2027-1-3 11:54:9"
        // leaves "更新时间":"".
        m.values = m.text.substr(0, from) + m.text.substr(end);
        return m;
    }
    // A copy, since the caller's document must keep its round time.
    Json::Value rest = document;
    if (rest.isObject()) rest.removeMember(kRoundTimeKey);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    m.values = Json::writeString(b, rest);
    return m;
}

}  // namespace bench
