/*
 * Builds the topics and config messages through which a home-automation hub finds a device's
 * signals on an MQTT broker. discovery_configs walks one signal document, asks announced which
 * names to offer, and turns each into a topic and a compact JSON payload. The ids in them depend
 * on the prefix, the data id and the signal name alone, so a later run arrives at the same topics.
 * AnnouncedConfigs carries the list of those topics from run to run: load reads it, set changes it
 * in memory, and text renders it for the caller to write.
 */
#include "mqtt_discovery.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "mqtt_url.h"
#include "signal_units.h"

namespace bench {

namespace {

// These two texts both select the alarm points and become the payloads for on and off, so the hub
// compares a state with the same bytes that chose its component.
constexpr const char* kAlarm = "告警";
constexpr const char* kNormal = "正常";
constexpr const char* kModel = "TARVEX_ORI";
constexpr std::size_t kAnnouncedFileLimit = 8u << 20;

// An alarm point is known by its present value, not by its name. Any other text, the empty string
// included, is not one.
bool is_alarm_point(const Json::Value& value) {
    return value.isString() && (value.asString() == kAlarm || value.asString() == kNormal);
}

// Searching backwards from position 0 can match at the start alone, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// A name inside a single-quoted template string.
std::string template_key(const std::string& name) {
    // The name ends up inside quotes in the hub's template, so a quote or backslash in it would
    // end or change the string. A signal named it's gives {{ value_json['it\'s'] }}.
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

// An unknown word leaves out as it was, so a default the caller put there survives.
bool parse_discovery_set(const std::string& text, DiscoverySet& out) {
    if (text == "summary") out = DiscoverySet::Summary;
    else if (text == "all") out = DiscoverySet::All;
    else if (text == "none") out = DiscoverySet::None;
    else return false;
    return true;
}

// Prefix tarvex and data id 7 give tarvex/7/availability, tarvex/7/state, tarvex/7/write and
// tarvex/7/write/result, in the field order of DeviceTopics.
DeviceTopics device_topics(const std::string& prefix, unsigned int data_id) {
    const std::string base = prefix + "/" + std::to_string(data_id);
    return {base + "/availability", base + "/state", base + "/write", base + "/write/result"};
}

// The empty case has to be tested first, because front() and back() need at least one character.
// Messages begin with the option's name and a space; mqtt_options_from cuts at that space to put
// another option's name in front.
bool valid_topic_prefix(const std::string& prefix, std::string& error) {
    const std::string what = "--mqtt-prefix " + prefix + ": ";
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

// Each byte other than an ASCII letter, digit, underscore or hyphen becomes one underscore, so the
// result is a single topic level. Prefix site/a with data id 7 gives site_a_7.
std::string node_id(const std::string& prefix, unsigned int data_id) {
    std::string out;
    for (const char c : prefix) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += plain ? c : '_';
    }
    return out + "_" + std::to_string(data_id);
}

// Signal names may hold characters that do not suit a topic level, so the hash of the name's bytes
// stands in for it. Renaming a signal therefore gives it a new id and a new config topic.
std::string object_id(const std::string& signal) {
    // FNV-1a, 64 bits: among a document's thousand names a clash is out of reach.
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : signal) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // The text is one s, 16 hex digits padded with zeros and the closing null, 18 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "s%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Objects, arrays and nulls are left out even for All, since a config describes one plain value.
// Summary takes alarm points by value and the rest by name, so whether an alarm point is offered
// does not depend on how it is called.
bool announced(const std::string& name, const Json::Value& value, DiscoverySet set) {
    if (set == DiscoverySet::None || value.isObject() || value.isArray() || value.isNull())
        return false;
    if (set == DiscoverySet::All) return true;
    if (is_alarm_point(value)) return true;
    return starts_with(name, "A面进线") || starts_with(name, "B面进线") || name == "柜内温度" ||
           name == "柜内湿度" || starts_with(name, "主路") || name == "更新时间";
}

// The values in the document decide the component, so the same signal moves to another config
// topic if its value changes from a number to an alarm text between two calls. A document that is
// not an object yields no configs.
std::vector<DiscoveryConfig> discovery_configs(const Json::Value& document,
                                               const DiscoveryDevice& device,
                                               const std::string& prefix,
                                               const std::string& discovery_prefix,
                                               DiscoverySet set) {
    std::vector<DiscoveryConfig> out;
    if (!document.isObject()) return out;
    const std::string node = node_id(prefix, device.data_id);
    const DeviceTopics topics = device_topics(prefix, device.data_id);
    Json::Value dev(Json::objectValue);
    // Every config repeats the same device block; the shared identifier is what lets a hub group
    // the signals under one device.
    dev["identifiers"].append(node);
    dev["name"] = std::string(kModel) + " " + std::to_string(device.data_id);
    dev["model"] = kModel;
    if (!device.line.empty())
        dev["hw_version"] = device.line + " unit " + std::to_string(device.unit);
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string name = it.name();
        const Json::Value& value = *it;
        if (!announced(name, value, set)) continue;
        const std::string object = object_id(name);
        Json::Value c(Json::objectValue);
        c["name"] = name;
        // The node part keeps the same signal name on two devices apart.
        c["unique_id"] = node + "_" + object;
        c["state_topic"] = topics.state;
        c["value_template"] = template_key(name);
        c["availability_topic"] = topics.availability;
        c["payload_available"] = "online";
        c["payload_not_available"] = "offline";
        c["device"] = dev;
        std::string component = "sensor";
        if (is_alarm_point(value)) {
            component = "binary_sensor";
            c["payload_on"] = kAlarm;
            c["payload_off"] = kNormal;
            c["device_class"] = "problem";
        } else if (value.isNumeric()) {
            const SignalUnit u = signal_unit(name);
            // The unit is left out when signal_unit has none, and likewise the device class below,
            // rather than sent as an empty string.
            if (!hub_unit(u).empty()) c["unit_of_measurement"] = hub_unit(u);
            if (*u.device_class != '\0') c["device_class"] = u.device_class;
            if (u.kind == SignalKind::Measurement) c["state_class"] = "measurement";
            if (u.kind == SignalKind::Counter) c["state_class"] = "total_increasing";
            c["suggested_display_precision"] = u.decimals;
        }
        // The topic ends as PREFIX/sensor/NODE/OBJECT/config, or with binary_sensor for an alarm
        // point.
        out.push_back({discovery_prefix + "/" + component + "/" + node + "/" + object + "/config",
                       compact(c)});
    }
    return out;
}

// The file holds one object per scope, and each scope maps data ids to lists of topics. All of it
// stays in file_, while mine_ takes just this scope, so that text can write the other scopes back.
bool AnnouncedConfigs::load(const std::string& path, const std::string& scope, std::string& error) {
    path_ = path;
    scope_ = scope;
    file_ = Json::Value(Json::objectValue);
    mine_.clear();
    std::string text;
    bool missing = false;
    if (!read_small_file(path, kAnnouncedFileLimit, text, missing, error)) {
        // A record that does not exist yet is a normal first run: the error is cleared and the
        // empty record stands.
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
    // Anything but a JSON object is refused instead of being replaced, so an unrelated or damaged
    // file at this path is not overwritten.
    if (!Json::parseFromStream(b, in, &v, &why) || !v.isObject()) {
        error = path + ": not a record of announced configs (" +
                (why.empty() ? "not a JSON object" : why.substr(0, why.find('\n'))) +
                "); move it away to start afresh";
        return false;
    }
    // Copied before the lookup below, because operator[] on a non-const value adds a null member
    // when the scope is absent.
    file_ = v;
    const Json::Value& mine = v[scope];
    if (!mine.isObject()) return true;
    for (const auto& id : mine.getMemberNames()) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(id.c_str(), &end, 10);
        // Entries that do not fit are passed over without an error. An id such as 12x stops the
        // number at x and is skipped.
        if (id.empty() || *end != '\0' || !mine[id].isArray()) continue;
        auto& topics = mine_[static_cast<unsigned int>(n)];
        for (const auto& t : mine[id])
            if (t.isString()) topics.insert(t.asString());
    }
    return true;
}

std::set<std::string> AnnouncedConfigs::topics(unsigned int data_id) const {
    const auto it = mine_.find(data_id);
    return it == mine_.end() ? std::set<std::string>{} : it->second;
}

std::vector<unsigned int> AnnouncedConfigs::data_ids() const {
    std::vector<unsigned int> out;
    for (const auto& kv : mine_) out.push_back(kv.first);
    return out;
}

// An empty set removes the id altogether, so data_ids no longer lists a device that has nothing
// announced.
void AnnouncedConfigs::set(unsigned int data_id, const std::set<std::string>& topics) {
    if (topics.empty()) mine_.erase(data_id);
    else mine_[data_id] = topics;
}

// Starts from the file as loaded and replaces this scope alone. Changes made to the file by others
// after load are not seen here.
std::string AnnouncedConfigs::text() const {
    Json::Value v = file_;
    Json::Value mine(Json::objectValue);
    for (const auto& [id, topics] : mine_) {
        Json::Value list(Json::arrayValue);
        for (const auto& t : topics) list.append(t);
        mine[std::to_string(id)] = list;
    }
    // A scope with nothing left is dropped rather than written as an empty object.
    if (mine.empty()) v.removeMember(scope_);
    else v[scope_] = mine;
    Json::StreamWriterBuilder b;
    b["indentation"] = " ";
    b["emitUTF8"] = true;
    return Json::writeString(b, v) + "\n";
}

}  // namespace bench
