#pragma once
// Configuration of a data device: profile selection, rule files and threshold settings.

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include "framework/log.h"
#include "framework/uni_data_device.h"

// Helpers live in a detail namespace with external linkage rather than in an unnamed
// one: they are called from a template, and every instantiation must see the same ones.
namespace tarvex::config_detail {

using AiRules = std::map<std::string, std::pair<std::string, std::string>>;
using AlarmRules = std::map<std::string, std::string>;

// What one rule file contributes. It is read completely before anything is stored, so
// a file that a reader rejects halfway leaves the device's maps as they were.
struct RuleSections {
    AiRules ai;
    AlarmRules alarm;
};

inline const Json::Value* member_of(const Json::Value& object, const char* name) {
    if (!object.isObject()) return nullptr;
    return object.find(name, name + std::strlen(name));
}

// The member's text form as the JSON library prints it; none when the member is absent
// or null, or an object or array, which have no text form.
inline std::optional<std::string> text_of(const Json::Value& object, const char* name) {
    const Json::Value* value = member_of(object, name);
    if (value == nullptr || value->isNull() || value->isObject() || value->isArray())
        return std::nullopt;
    return value->asString();
}

// atof's double as a float; beyond float's range it becomes an infinity, as a
// conversion would on the target, without relying on undefined behaviour.
inline float float_of(const std::string& text) {
    const double d = std::atof(text.c_str());
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

inline std::string before_comma(const std::string& text) { return text.substr(0, text.find(',')); }

// An "AI" value is signal id, ",", report name; without a comma it names both.
inline std::pair<std::string, std::string> split_ai(const std::string& text) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return {text, text};
    return {text.substr(0, comma), text.substr(comma + 1)};
}

inline const char* profile_name(int mode) {
    switch (mode) {
        case 2: return "pastrel";
        case 3: return "keddin";
        default: return "orvane";
    }
}

inline bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The first existing rule file: the id before the type, ".yaml" before ".ini" for the same
// base name, the profile's folder last. Only the id, the type and the fixed profile
// names make up a path. Empty when there is none.
inline std::string find_rule_file(unsigned int id, const std::string& type, const char* profile) {
    const std::string ids = std::to_string(id);
    const std::string folder = std::string("./ini/") + profile + "/";
    const std::string candidates[] = {
        "./ini/" + ids + ".yaml", "./ini/" + ids + ".ini", "./ini/" + type + ".yaml",
        "./ini/" + type + ".ini", folder + ids + ".yaml",  folder + ids + ".ini",
        folder + type + ".yaml",  folder + type + ".ini",
    };
    for (const auto& path : candidates) {
        tarvex::log_line("test ini/yaml:", path);
        if (::access(path.c_str(), F_OK) == 0) return path;
    }
    tarvex::log_line("data_id:", id, " model:", type, " b ini not found");
    return {};
}

// Far above any real rule file (one line per signal of the unit's document is some tens of
// KiB), far below what a controller can spare: the YAML reader needs some 30 times the
// file's size while it loads it.
constexpr long kMaxRuleFileBytes = 1024L * 1024L;

// Why a rule file was not read, for its "rule file rejected" line.
struct RuleFileRefusal {
    std::string reason;
};

// The whole rule file. Only a regular file within the size limit is read: a FIFO or a
// device would block or never end, and a giant would take the host's memory. The path is
// looked at first and opened without blocking; the opened file is checked again, so that
// a path swapped in between is still refused.
inline std::string read_rule_text(const std::string& path) {
    const auto check = [](const struct stat& st) {
        if (!S_ISREG(st.st_mode)) throw RuleFileRefusal{"not a regular file"};
        if (st.st_size > kMaxRuleFileBytes)
            throw RuleFileRefusal{"too large: " + std::to_string(st.st_size) +
                                  " bytes, more than " + std::to_string(kMaxRuleFileBytes)};
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw RuleFileRefusal{std::strerror(errno)};
    check(st);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw RuleFileRefusal{std::strerror(errno)};
    std::string text;
    try {
        if (::fstat(fd, &st) != 0) throw RuleFileRefusal{std::strerror(errno)};
        check(st);
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // One byte more than the limit allows shows a file that grew since.
        char extra = 0;
        for (;;) {
            char* into = got < text.size() ? &text[got] : &extra;
            const std::size_t room = got < text.size() ? text.size() - got : 1;
            const ssize_t n = ::read(fd, into, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw RuleFileRefusal{std::strerror(errno)};
            if (n == 0) break;
            if (got >= text.size()) throw RuleFileRefusal{"changed while it was read"};
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return text;
}

// Calls store(key, value) for each pair of a section the profile reads. A section that
// is empty ("AI:" alone) or a scalar ("AI: foo") holds nothing; a sequence, or keys and
// values that are not scalars, are faults of the file.
template <class Store>
void for_each_yaml_pair(const YAML::Node& doc, const std::string& path, const char* name,
                        Store store) {
    const YAML::Node section = doc[name];
    if (!section.IsDefined() || section.IsNull()) return;
    if (section.IsScalar()) {
        tarvex::log_line("rule file section ignored: ", tarvex::printable(path), ": ", name,
                         " is not a mapping");
        return;
    }
    if (!section.IsMap())
        throw std::runtime_error(std::string("section ") + name + " is not a mapping");
    for (const auto& pair : section)
        store(pair.first.as<std::string>(), pair.second.as<std::string>());
}

inline RuleSections read_yaml_rules(const std::string& path, const std::string& text, int mode) {
    RuleSections rules;
    tarvex::log_line("before load");
    const YAML::Node doc = YAML::Load(text);
    tarvex::log_line("after load");
    // An empty document holds no section; a scalar or a sequence cannot hold one.
    if (!doc.IsMap() && !doc.IsNull()) throw std::runtime_error("top level is not a mapping");
    if (mode == 1) {
        for_each_yaml_pair(doc, path, "AI", [&](const std::string& key, const std::string& value) {
            rules.ai[key] = split_ai(value);
        });
    }
    tarvex::log_line("before parse alarm");
    if (mode == 1) {
        for_each_yaml_pair(doc, path, "ALARM",
                           [&](const std::string& key, const std::string& value) {
                               const std::string& stored = rules.alarm[key] = before_comma(value);
                               tarvex::log_line("parse alarm:", key, " >> ", stored);
                           });
    } else if (mode == 3) {
        for_each_yaml_pair(
            doc, path, "ALARM",
            [&](const std::string& key, const std::string& value) { rules.alarm[key] = value; });
    }
    tarvex::log_line("after parse alarm");
    return rules;
}

// A section the file does not have holds nothing; the INI reader also drops a section
// without keys.
template <class Store>
void for_each_ini_pair(const boost::property_tree::ptree& tree, const char* name, Store store) {
    const auto section = tree.get_child_optional(name);
    if (!section) return;
    for (const auto& [key, node] : *section) store(key, node.data());
}

inline RuleSections read_ini_rules(const std::string& text, int mode) {
    RuleSections rules;
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_ini(in, tree);
    if (mode == 1) {
        for_each_ini_pair(tree, "AI", [&](const std::string& key, const std::string& value) {
            rules.ai[key] = split_ai(value);
        });
        for_each_ini_pair(tree, "ALARM", [&](const std::string& key, const std::string& value) {
            rules.alarm[key] = before_comma(value);
        });
    } else if (mode == 3) {
        for_each_ini_pair(tree, "ALARM", [&](const std::string& key, const std::string& value) {
            rules.alarm[key] = value;
        });
    }
    return rules;
}

inline void log_rejected(const std::string& path, const std::string& reason) {
    tarvex::log_line("rule file rejected: ", tarvex::printable(path), ": ",
                     tarvex::printable(reason));
}

// A rule file the readers reject is reported and contributes nothing; the device goes on
// with what it had, so that a bad file never keeps it from polling.
inline std::optional<RuleSections> load_rule_file(const std::string& path, int mode) {
    try {
        const std::string text = read_rule_text(path);
        if (ends_with(path, ".yaml")) return read_yaml_rules(path, text, mode);
        return read_ini_rules(text, mode);
    } catch (const RuleFileRefusal& e) {
        log_rejected(path, e.reason);
    } catch (const YAML::Exception& e) {
        log_rejected(path, e.what());
    } catch (const boost::property_tree::file_parser_error& e) {
        // Read from memory, the reader knows no file name: the message names it as it
        // would have had the reader opened the file.
        log_rejected(path, path + "(" + std::to_string(e.line()) + "): " + e.message());
    } catch (const boost::property_tree::ptree_error& e) {
        log_rejected(path, e.what());
    } catch (const std::exception& e) {
        log_rejected(path, e.what());
    }
    return std::nullopt;
}

// Profile 3: the name and code text of every alarm id in "thresholdSetting".
inline void read_keddin_settings(const Json::Value& settings, unsigned int id,
                                 const std::map<std::string, int>& levels,
                                 const std::map<std::string, float>& thresholds,
                                 std::map<std::string, std::string>& names,
                                 std::map<std::string, std::string>& codes) {
    tarvex::log_line("here 1");
    const Json::Value* entries = member_of(settings, "thresholdSetting");
    if (entries == nullptr || entries->isNull()) return;
    tarvex::log_line("here 2");
    if (!entries->isObject()) {
        tarvex::log_line("thresholdSetting ignored, not an object");
        return;
    }
    for (const std::string& key : entries->getMemberNames()) {
        tarvex::log_line("here ", key);
        const Json::Value& entry = (*entries)[key];
        if (!entry.isObject()) continue;
        if (const auto name = text_of(entry, "SignalName")) names[key] = *name;
        std::string code;
        for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
            if (const auto text = text_of(entry, part)) {
                code += *text;
            } else {
                tarvex::log_line(id, " ", part, " is missing");
            }
            code += ";";
        }
        // Looked up, not indexed: the host's maps are the host's and gain no entries here.
        const auto level = levels.find(key);
        const auto threshold = thresholds.find(key);
        tarvex::log_line("keddin:", key, ":", code,
                         " level:", level == levels.end() ? 0 : level->second,
                         " value:", threshold == thresholds.end() ? 0.0f : threshold->second);
        codes[key] = code;
    }
}

// One group of a profile-5 entry; stored only when value, recovery and level are all given.
inline void ReadThresholdGroup(const Json::Value& entry, const std::string& signal_name,
                               const std::string& rule_id, const char* value_member,
                               const char* recovery_member, const char* level_member,
                               const char* suffix, tarvex::ThresholdMap& rules) {
    const auto value = text_of(entry, value_member);
    const auto recovery = text_of(entry, recovery_member);
    const auto level = text_of(entry, level_member);
    if (!value || !recovery || !level || value->empty() || recovery->empty() || level->empty())
        return;
    rules[signal_name] = tarvex::ThresholdRule(
        rule_id + suffix, float_of(*value), float_of(*recovery), false, std::atoi(level->c_str()));
}

// Profile 5: the four threshold groups of every entry in "thresholdSetting".
inline void read_orvane_thresholds(const Json::Value& settings, tarvex::ThresholdMap& up,
                                   tarvex::ThresholdMap& up2, tarvex::ThresholdMap& low,
                                   tarvex::ThresholdMap& low2) {
    const Json::Value* entries = member_of(settings, "thresholdSetting");
    if (entries == nullptr || !entries->isObject()) return;
    for (const std::string& key : entries->getMemberNames()) {
        const Json::Value& entry = (*entries)[key];
        const auto rule_id = text_of(entry, "ID");
        const auto name = text_of(entry, "SignalName");
        if (!rule_id || !name || rule_id->empty() || name->empty()) continue;
        ReadThresholdGroup(entry, *name, *rule_id, "UpValue", "UpReconverValue", "UpAlarmLevel",
                           "001", up);
        ReadThresholdGroup(entry, *name, *rule_id, "Up2Value", "Up2ReconverValue", "Up2AlarmLevel",
                           "002", up2);
        ReadThresholdGroup(entry, *name, *rule_id, "LowValue", "LowReconverValue", "LowAlarmLevel",
                           "003", low);
        ReadThresholdGroup(entry, *name, *rule_id, "Low2Value", "Low2ReconverValue",
                           "Low2AlarmLevel", "004", low2);
    }
}

}  // namespace tarvex::config_detail

template <class Data, class Base, int SpCode>
bool UniDataDevice<Data, Base, SpCode>::InitSetting(const Json::Value& settings) {
    namespace cfg = tarvex::config_detail;
    // The rule maps change below, whichever way this ends.
    struct Bump {
        std::uint32_t& generation;
        ~Bump() { ++generation; }
    } bump{rules_generation_};
    ++rules_generation_;
    const std::uint32_t id = this->data_id_;
    std::memcpy(static_cast<void*>(&data_), &id, sizeof id);

    // Whatever the settings or the rule file hold, the settings still reach the Modbus
    // master, so a misconfigured device keeps polling.
    try {
        if (!settings.isNull() && !settings.isObject())
            tarvex::log_line("settings ignored, not an object");
        if (const Json::Value* app = cfg::member_of(settings, "appSetting")) {
            const Json::Value* mode = cfg::member_of(*app, "b_mode");
            if (mode != nullptr && (mode->isObject() || mode->isArray())) {
                tarvex::log_line("b_mode ignored, not a number or text");
            } else if (const auto text = cfg::text_of(*app, "b_mode")) {
                b_mode_ = std::atoi(text->c_str());
                tarvex::log_line("InitSetting ", id, " b_mode_:", b_mode_);
            }
        }

        const std::string path =
            cfg::find_rule_file(id, this->device_type_, cfg::profile_name(b_mode_));
        tarvex::log_line("parse ini/yaml filename:", path);
        if (!path.empty()) {
            if (auto rules = cfg::load_rule_file(path, b_mode_)) {
                for (auto& [key, rule] : rules->ai) ai_rules_[key] = std::move(rule);
                for (auto& [key, rule] : rules->alarm) alarm_rules_[key] = std::move(rule);
                tarvex::log_line("AI ", id);
                for (const auto& [key, rule] : ai_rules_)
                    tarvex::log_line("first:", key, " second:", rule.first, " name:", rule.second);
            }
        }

        if (b_mode_ == 3) {
            cfg::read_keddin_settings(settings, id, this->alarm_levels_, this->alarm_thresholds_,
                                      alarm_names_, alarm_codes_);
        } else if (b_mode_ == 5) {
            // A new configuration starts every rule afresh, inactive.
            up_rules_.clear();
            up2_rules_.clear();
            low_rules_.clear();
            low2_rules_.clear();
            cfg::read_orvane_thresholds(settings, up_rules_, up2_rules_, low_rules_, low2_rules_);
        }
    } catch (const std::exception& e) {
        tarvex::log_line("InitSetting failed: ", e.what());
    }
    return Base::InitSetting(settings);
}
