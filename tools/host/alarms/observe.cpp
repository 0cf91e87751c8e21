#include "alarms/observe.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signal_units.h"
#include "summary.h"

namespace alarms {

namespace {

constexpr std::string_view kInline = "面进线报警状态";
constexpr std::string_view kAlarmWord = "告警";
constexpr std::string_view kNormalWord = "正常";

// The condition words of the incoming-line alarm bits, by the measurement they are
// about ("" for a phase's own: voltage, current or active power of that phase).
struct ConditionSignal {
    std::string_view condition;  // after the phase letter where `phase`
    bool phase;
    std::string_view signal;  // after side + "面进线" (+ phase letter where `phase`)
};
constexpr ConditionSignal kConditionSignals[] = {
    {"相缺相", true, "相电压"},
    {"相欠压", true, "相电压"},
    {"相过压", true, "相电压"},
    {"相欠电流一级", true, "相电流"},
    {"相欠电流二级", true, "相电流"},
    {"相过电流一级", true, "相电流"},
    {"相过电流二级", true, "相电流"},
    {"相功率过载", true, "相有功功率"},
    {"电压不平衡", false, "电压不平衡"},
    {"电流不平衡", false, "电流不平衡"},
    {"欠频率", false, "频率"},
    {"过频率", false, "频率"},
    {"零地电压高", false, "零地电压"},
    {"零序电流高", false, "零线电流"},
    {"漏电流高", false, "漏电"},
};

bool is_point_value(const Json::Value& v) {
    if (!v.isString()) return false;
    const char* b = nullptr;
    const char* e = nullptr;
    if (!v.getString(&b, &e)) return false;
    const std::string_view s(b, static_cast<std::size_t>(e - b));
    return s == kAlarmWord || s == kNormalWord;
}

const Json::Value& member(const Json::Value& doc, const std::string& name) {
    if (!doc.isObject() || name.empty()) return Json::Value::nullSingleton();
    const Json::Value* v = doc.find(name.data(), name.data() + name.size());
    return v != nullptr ? *v : Json::Value::nullSingleton();
}

void with_value(Observation& o, const Json::Value& doc) {
    if (o.signal.empty()) return;
    const Json::Value& v = member(doc, o.signal);
    if (!v.isNumeric()) {
        if (v.isNull()) o.signal.clear();
        return;
    }
    o.value = value_text(o.signal, v);
    o.unit = bench::signal_unit(o.signal).unit;
}

// "当前值253.5高于阈值:250" -> "250"; "" for a text of another shape.
std::string threshold_in(const std::string& text) {
    for (const char* word : {"高于阈值:", "低于阈值:"}) {
        const auto at = text.find(word);
        if (at != std::string::npos) return text.substr(at + std::string_view(word).size());
    }
    return "";
}

}  // namespace

std::string point_signal(const std::string& point) {
    const auto at = point.find(kInline);
    if (at == std::string::npos) return "";
    const std::string side = point.substr(0, at);  // "A" or "B"
    std::string_view rest(point);
    rest.remove_prefix(at + kInline.size());
    for (const auto& c : kConditionSignals) {
        if (c.phase) {
            if (rest.size() != 1 + c.condition.size() || rest.substr(1) != c.condition) continue;
            const char phase = rest[0];
            if (phase != 'A' && phase != 'B' && phase != 'C') continue;
            return side + "面进线" + phase + std::string(c.signal);
        }
        if (rest == c.condition) return side + "面进线" + std::string(c.signal);
    }
    return "";
}

std::vector<Observation> active_points(const Json::Value& document) {
    std::vector<Observation> out;
    for (const auto& name : bench::active_alarms(document)) {
        Observation o;
        o.alarm = name;
        o.name = name;
        o.active = true;
        o.signal = point_signal(name);
        with_value(o, document);
        out.push_back(std::move(o));
    }
    return out;
}

bool rule_observation(int profile, const Json::Value& args, const Json::Value& document,
                      Observation& out) {
    if (!args.isObject()) return false;
    const std::string key = args["key"].isString() ? args["key"].asString() : "";
    const std::string id = args["id"].isString() ? args["id"].asString() : "";
    const std::string text = args["value_text"].isString() ? args["value_text"].asString() : "";
    const std::string description =
        args["description"].isString() ? args["description"].asString() : "";
    out = Observation{};
    out.rule = true;
    out.active = args["active"].isBool() && args["active"].asBool();
    switch (profile) {
        case 1:
            // The unit's own alarm bits and switch states, named as the document names
            // them: a point the document shows as an alarm is that point's, not a second.
            if (text.empty() || is_point_value(member(document, text))) return false;
            out.alarm = text;
            out.name = text;
            out.signal = text;
            with_value(out, document);
            return true;
        case 3:
            // An alarm id of the rule file: its name, and the code text with the value.
            if (id.empty()) return false;
            out.alarm = "#" + id;
            out.name = text.empty() ? id : text;
            out.detail = description;
            return true;
        case 5: {
            // A threshold rule of a signal: the signal, the value, the threshold it went
            // past (said only while it is active).
            if (key.empty()) return false;
            out.alarm = key + "#" + id;
            out.name = key;
            out.signal = key;
            out.value = text;
            out.threshold = threshold_in(description);
            out.unit = bench::signal_unit(key).unit;
            if (member(document, key).isNumeric())
                out.value = value_text(key, member(document, key));
            return true;
        }
        default: return false;
    }
}

int profile_of(const Json::Value& settings) {
    if (!settings.isObject()) return 0;
    const Json::Value& app = settings["appSetting"];
    if (!app.isObject()) return 0;
    const Json::Value& mode = app["b_mode"];
    if (mode.isIntegral()) return mode.asInt();
    if (mode.isString()) return std::atoi(mode.asCString());
    if (mode.isNumeric()) return static_cast<int>(mode.asDouble());
    return 0;
}

std::string value_text(const std::string& signal, const Json::Value& value) {
    if (!value.isNumeric()) return value.isString() ? value.asString() : "";
    if (value.isIntegral() && !value.isDouble()) return value.asString();
    const int decimals = bench::signal_unit(signal).decimals;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 2 : decimals, value.asDouble());
    return buf;
}

}  // namespace alarms
