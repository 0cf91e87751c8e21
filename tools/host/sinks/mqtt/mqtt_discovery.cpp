/*
 * Turns one device's signal document into topic and payload pairs from which a hub creates
 * entities, and keeps the record of config topics announced before. discovery_configs walks the
 * document's members, filters them with announced, and picks component and attributes from the
 * value's type and from signal_unit. Topics and ids both derive from the prefix and the data id,
 * so a device's entities share one device block and one state topic. AnnouncedConfigs needs load
 * first, as it sets the scope that set and text work on; saving the result of text is left to the
 * caller.
 */
#include "mqtt_discovery.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "json_text.h"
#include "mqtt_url.h"
#include "signal_units.h"

namespace bench {

// The header's extern declarations give these const pointers external linkage; without that
// include they would be local to this file.
const char* const kOriginName = "tarvex-host";
const char* const kSoftwareVersion = TARVEX_VERSION;
const char* const kSupportUrl = TARVEX_SUPPORT_URL;

namespace {

// These two texts both identify an alarm point and become its payload_on and payload_off, so they
// must match the document's values byte for byte.
constexpr const char* kAlarm = "告警";
constexpr const char* kNormal = "正常";
constexpr const char* kModel = "TARVEX_ORI";
constexpr const char* kManufacturer = "Tarvex";
// 8 * 2^20 = 8388608 bytes, the limit load passes to read_small_file.
constexpr std::size_t kAnnouncedFileLimit = 8u << 20;

// An alarm point is told by its current value, not its name, so a point holding any other text or
// null in this document is not taken for one.
bool is_alarm_point(const Json::Value& value) {
    return value.isString() && (value.asString() == kAlarm || value.asString() == kNormal);
}

// rfind with position 0 can match only at the very start, so a long name is not searched through.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// A name inside a single-quoted template string.
std::string template_key(const std::string& name) {
    // A quote or backslash in the name would end or alter the quoted key, so each gets a
    // backslash: a'b gives {{ value_json['a\'b'] }}. switch_template cuts this result by position,
    // so the three characters at each end must stay.
    std::string out;
    for (const char c : name) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return "{{ value_json['" + out + "'] }}";
}

// Hubs spell relative humidity as a plain percentage.
std::string hub_unit(const SignalUnit& u) {
    const std::string unit = u.unit;
    return unit == "%RH" ? "%" : unit;
}

}  // namespace

// On an unknown word `out` keeps its value; the match is exact, case included.
bool parse_discovery_set(const std::string& text, DiscoverySet& out) {
    if (text == "summary") out = DiscoverySet::Summary;
    else if (text == "all") out = DiscoverySet::All;
    else if (text == "none") out = DiscoverySet::None;
    else return false;
    return true;
}

// With prefix "tarvex" and id 1001 the state topic is tarvex/1001/state. The prefix is joined as
// it comes; valid_topic_prefix is the check for it.
DeviceTopics device_topics(const std::string& prefix, unsigned int data_id) {
    const std::string base = prefix + "/" + std::to_string(data_id);
    DeviceTopics t;
    t.availability = base + "/availability";
    t.state = base + "/state";
    t.history = base + "/history";
    t.command = base + "/write";
    t.result = base + "/write/result";
    t.write_address = base + "/write/address/set";
    t.write_value = base + "/write/value/set";
    t.write_press = base + "/write/press";
    t.write_form = base + "/write/form";
    t.alarms = base + "/alarms";
    t.alarm_event = base + "/alarm/event";
    return t;
}

bool valid_topic_prefix(const std::string& prefix, std::string& error) {
    // The option name must stay the first word, followed by a space: mqtt_options_from replaces
    // everything before that space when it checks the discovery prefix.
    const std::string what = "--mqtt-prefix " + prefix + ": ";
    // Emptiness goes first because front() and back() below are undefined on an empty string.
    if (prefix.empty()) {
        error = what + "empty";
        return false;
    }
    if (prefix.find_first_of("+#") != std::string::npos || prefix.find('\0') != std::string::npos) {
        error = what + "no wildcards (+, #) in a topic";
        return false;
    }
    if (prefix.front() == '$') {
        error = what + "topics starting with $ are the broker's own";
        return false;
    }
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
        error = what + "no empty topic levels (a / at either end or two together)";
        return false;
    }
    return true;
}

// Works byte by byte, so a slash becomes one "_" and a UTF-8 character one "_" per byte: "plant/a"
// with id 7 gives "plant_a_7".
std::string node_id(const std::string& prefix, unsigned int data_id) {
    std::string out;
    for (const char c : prefix) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += plain ? c : '_';
    }
    return out + "_" + std::to_string(data_id);
}

std::string object_id(const std::string& signal) {
    // FNV-1a, 64 bits: among a document's thousand names a clash is out of reach.
    std::uint64_t h = 14695981039346656037ull;
    // Reading the bytes as unsigned matters for UTF-8 names: a signed char of 0x80 or more would
    // be sign-extended and flip the upper bits of the hash too.
    for (const unsigned char c : signal) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[24];
    // "s" and 16 zero-padded hex digits make 17 characters, which fit the buffer with the
    // terminator. The result goes into config topics and unique ids, so a changed hash or format
    // would make hubs see new entities.
    std::snprintf(buf, sizeof buf, "s%016llx", static_cast<unsigned long long>(h));
    return buf;
}

bool announced(const std::string& name, const Json::Value& value, DiscoverySet set) {
    // Objects, arrays and nulls are left out even for All: they give no single value to pick an
    // entity type from.
    if (set == DiscoverySet::None || value.isObject() || value.isArray() || value.isNull())
        return false;
    if (set == DiscoverySet::All) return true;
    // Alarm points pass whatever their name; the name tests after this are for the summary's other
    // signals.
    if (is_alarm_point(value)) return true;
    return starts_with(name, "A面进线") || starts_with(name, "B面进线") || name == "柜内温度" ||
           name == "柜内湿度" || starts_with(name, "主路") || name == "更新时间";
}

namespace {

bool is_status_word(const std::string& name) {
    // A word of alarm and switch bits: a code to read, no quantity to chart.
    return name.find("报警及开关状态") != std::string::npos;
}

// A breaker or contact state: on for 1 (closed), off for 0, unknown for anything else.
std::string switch_template(const std::string& name) {
    std::string key = template_key(name);
    // Drops "{{ " in front and " }}" behind, three characters each, leaving an expression that can
    // stand inside the set statement.
    key = key.substr(3, key.size() - 6);  // value_json['...'] without the braces
    // int(-1) turns a missing or non-numeric value into -1, which is neither 1 nor 0 and so ends
    // as 'None', the text hubs take for an unknown state.
    return "{% set v = " + key + " | int(-1) %}{{ 'ON' if v == 1 else 'OFF' if v == 0 else 'None' }}";
}

// Holds what every entity needs. All of them point at the device's one availability topic, so a
// single "offline" there marks them all unavailable.
Json::Value common_config(const std::string& name, const std::string& unique_id,
                          const DeviceTopics& topics, const Json::Value& device,
                          const Json::Value& origin) {
    Json::Value c(Json::objectValue);
    c["name"] = name;
    c["unique_id"] = unique_id;
    c["availability_topic"] = topics.availability;
    c["payload_available"] = "online";
    c["payload_not_available"] = "offline";
    c["device"] = device;
    c["origin"] = origin;
    return c;
}

}  // namespace

std::vector<DiscoveryConfig> discovery_configs(const Json::Value& document,
                                               const DiscoveryDevice& device,
                                               const DiscoveryOptions& o) {
    std::vector<DiscoveryConfig> out;
    // Anything but an object has no named members to walk; the result is then empty, without the
    // write entities as well.
    if (!document.isObject()) return out;
    const std::string node = node_id(o.prefix, device.data_id);
    const DeviceTopics topics = device_topics(o.prefix, device.data_id);
    Json::Value dev(Json::objectValue);
    // append turns the fresh null member into an array. The hub groups entities by this
    // identifier, so it has to be the same in every config of the device.
    dev["identifiers"].append(node);
    dev["name"] = std::string(kModel) + " " + std::to_string(device.data_id);
    dev["manufacturer"] = kManufacturer;
    dev["model"] = kModel;
    dev["sw_version"] = std::string("tarvex_ori.so ") + kSoftwareVersion;
    if (!device.line.empty())
        dev["hw_version"] = device.line + " unit " + std::to_string(device.unit);
    Json::Value origin(Json::objectValue);
    origin["name"] = kOriginName;
    origin["sw_version"] = kSoftwareVersion;
    origin["support_url"] = kSupportUrl;
    // Builds, for example, homeassistant/sensor/tarvex_1001/write_result/config. The last level
    // but one is the object id, which must be unique within component and node.
    const auto add = [&](const std::string& component, const std::string& object,
                         const Json::Value& c) {
        out.push_back(
            {o.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config",
             compact_json(c)});
    };
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string name = it.name();
        const Json::Value& value = *it;
        if (!announced(name, value, o.set)) continue;
        const std::string object = object_id(name);
        Json::Value c = common_config(name, node + "_" + object, topics, dev, origin);
        c["state_topic"] = topics.state;
        // The default for every component; the switch branch replaces it, as its numbers must
        // first become ON or OFF.
        c["value_template"] = template_key(name);
        std::string component = "sensor";
        const SignalUnit u = signal_unit(name);
        // Tested before the numeric branches, since alarm points are strings. The payloads are the
        // document's own words, so the plain template is enough.
        if (is_alarm_point(value)) {
            component = "binary_sensor";
            c["payload_on"] = kAlarm;
            c["payload_off"] = kNormal;
            c["device_class"] = "problem";
        } else if (value.isNumeric() && u.kind == SignalKind::Switch) {
            // No payloads are set here: the template yields ON and OFF, which are the hub's
            // defaults for a binary sensor.
            component = "binary_sensor";
            c["value_template"] = switch_template(name);
        } else if (value.isNumeric()) {
            if (!hub_unit(u).empty()) c["unit_of_measurement"] = hub_unit(u);
            // device_class is dereferenced, so signal_unit has to give an empty string, not a null
            // pointer, where there is no class.
            if (*u.device_class != '\0') c["device_class"] = u.device_class;
            if (is_status_word(name)) {
                // no state class: a code, not a measurement
            } else if (u.kind == SignalKind::Counter) {
                // For this class the hub takes a fall in the value as a meter reset, not as
                // negative consumption.
                c["state_class"] = "total_increasing";
            } else {
                c["state_class"] = "measurement";
            }
            c["suggested_display_precision"] = u.decimals;
        } else if (name == "更新时间" && o.iso_time) {
            // The hub accepts a timestamp entity only with an ISO 8601 time; without iso_time the
            // member stays a plain text sensor.
            c["device_class"] = "timestamp";
        }
        add(component, object, c);
    }
    if (!o.writes) return out;

    // Writing a register from the hub: the register and the value are set first (held by
    // the host, shown back on the form topic), the button then writes them through the
    // host's one queue of writes; the answer shows as the last result.
    const auto number = [&](const char* name, const char* object, const std::string& command,
                            const char* field) {
        // Both numbers read the one form topic and differ by `field`, which goes into the template
        // unescaped and so must be a plain identifier. Testing for none, not for truth, lets a
        // held 0 show as 0.
        Json::Value c = common_config(name, node + "_" + object, topics, dev, origin);
        c["command_topic"] = command;
        c["state_topic"] = topics.write_form;
        c["value_template"] = std::string("{{ value_json.") + field +
                              " if value_json." + field + " is not none else 'None' }}";
        c["min"] = 0;
        // The largest value of a 16-bit register; the same range serves for its address.
        c["max"] = 65535;
        c["step"] = 1;
        c["mode"] = "box";
        c["entity_category"] = "config";
        add("number", object, c);
    };
    number("写入寄存器地址", "write_address", topics.write_address, "address");
    number("写入寄存器数值", "write_value", topics.write_value, "value");
    Json::Value press = common_config("写入寄存器", node + "_write_press", topics, dev, origin);
    press["command_topic"] = topics.write_press;
    press["payload_press"] = "PRESS";
    press["entity_category"] = "config";
    // Fixed object ids such as this cannot clash with a signal's, which are "s" and 16 hex digits.
    add("button", "write_press", press);
    Json::Value result = common_config("写入结果", node + "_write_result", topics, dev, origin);
    result["state_topic"] = topics.result;
    result["value_template"] = "{{ value_json.result }}";
    // The same message feeds state and attributes: `result` is the state, and the JSON object's
    // members show as attributes.
    result["json_attributes_topic"] = topics.result;
    result["entity_category"] = "diagnostic";
    add("sensor", "write_result", result);
    return out;
}

bool AnnouncedConfigs::load(const std::string& path, const std::string& scope, std::string& error) {
    path_ = path;
    scope_ = scope;
    // Cleared before reading, so a second load keeps nothing of the first. After a failed load the
    // record is empty, and text would then carry no other scope.
    file_ = Json::Value(Json::objectValue);
    mine_.clear();
    std::string text;
    bool missing = false;
    if (!read_small_file(path, kAnnouncedFileLimit, text, missing, error)) {
        if (missing) {
            error.clear();
            return true;
        }
        return false;
    }
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    Json::Value v;
    if (!Json::parseFromStream(b, in, &v, &why) || !v.isObject()) {
        // An empty `why` means the text parsed but its root is no object; otherwise the first line
        // of the parser's message keeps the error to one line.
        error = path + ": not a record of announced configs (" +
                (why.empty() ? "not a JSON object" : why.substr(0, why.find('\n'))) +
                "); move it away to start afresh";
        return false;
    }
    file_ = v;
    // v is not const, so looking up a new scope adds a null member to it; file_ was copied before
    // and stays as read.
    const Json::Value& mine = v[scope];
    if (!mine.isObject()) return true;
    for (const auto& id : mine.getMemberNames()) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(id.c_str(), &end, 10);
        // The whole key must be a number: "12x" stops at the x and is skipped. The empty key needs
        // its own test, as there *end is '\0' too. Skipped entries do not come back in text, which
        // rebuilds the scope from mine_.
        if (id.empty() || *end != '\0' || !mine[id].isArray()) continue;
        auto& topics = mine_[static_cast<unsigned int>(n)];
        for (const auto& t : mine[id])
            if (t.isString()) topics.insert(t.asString());
    }
    return true;
}

// An id without a record gives an empty set, and find keeps the lookup from creating an entry.
std::set<std::string> AnnouncedConfigs::topics(unsigned int data_id) const {
    const auto it = mine_.find(data_id);
    return it == mine_.end() ? std::set<std::string>{} : it->second;
}

std::vector<unsigned int> AnnouncedConfigs::data_ids() const {
    std::vector<unsigned int> out;
    for (const auto& kv : mine_) out.push_back(kv.first);
    return out;
}

void AnnouncedConfigs::set(unsigned int data_id, const std::set<std::string>& topics) {
    // An empty set removes the id, so neither data_ids nor text lists a device with nothing
    // announced.
    if (topics.empty()) mine_.erase(data_id);
    else mine_[data_id] = topics;
}

std::string AnnouncedConfigs::text() const {
    // Works on a copy: file_ stays as loaded, other scopes pass through unchanged, and only this
    // scope's member is replaced, or removed once nothing is left in it.
    Json::Value v = file_;
    Json::Value mine(Json::objectValue);
    for (const auto& [id, topics] : mine_) {
        Json::Value list(Json::arrayValue);
        for (const auto& t : topics) list.append(t);
        mine[std::to_string(id)] = list;
    }
    if (mine.empty()) v.removeMember(scope_);
    else v[scope_] = mine;
    Json::StreamWriterBuilder b;
    b["indentation"] = " ";
    b["emitUTF8"] = true;
    return Json::writeString(b, v) + "\n";
}

}  // namespace bench
