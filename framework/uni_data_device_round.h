#pragma once
// Round completion: stamp, publish, derive alarms, evaluate the profile's rules
// against the signal document, hand the batch to the host and save the history entry.

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/json_text.h"
#include "framework/log.h"

namespace tarvex {

// A float as C's "%.*g" with precision 9 prints it: 25.5 -> "25.5", 0.1 -> "0.100000001".
inline std::string format_g9(float v) {
    char buf[48];
    return std::string(buf, put_general(buf, v, 9));
}

inline std::string_view member_name(const Json::Value::const_iterator& it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    return std::string_view(name, static_cast<std::size_t>(end - name));
}

// Walks the document's members alongside a map keyed by signal name: both are ordered by
// their bytes, so each rule's member is found in one pass over the document instead of a
// lookup per rule. at(name) gives the member of that name or null; a name that comes
// before the one asked for last is looked up instead.
class MemberWalk {
public:
    explicit MemberWalk(const Json::Value& doc)
        : doc_(doc), object_(doc.isObject()), it_(doc.begin()), end_(doc.end()) {}

    const Json::Value* at(std::string_view name) {
        if (!object_) return nullptr;
        if (name < last_) return doc_.find(name.data(), name.data() + name.size());
        last_ = name;
        for (; it_ != end_; ++it_, here_valid_ = false) {
            if (!here_valid_) {
                here_ = member_name(it_);
                here_valid_ = true;
            }
            if (!(here_ < name)) return here_ == name ? &*it_ : nullptr;
        }
        return nullptr;
    }

private:
    const Json::Value& doc_;
    bool object_;
    Json::Value::const_iterator it_;
    Json::Value::const_iterator end_;
    std::string_view last_;
    std::string_view here_;  // the name of the member at it_, once read
    bool here_valid_ = false;
};

// A document value as the JSON library's stream writer prints it, into text (whose
// storage is kept from one value to the next). Scalars, which are what the document
// holds, are written directly; anything else, or a value a host gave comments, goes
// through the library.
inline void stream_text(const Json::Value& value, std::string& text) {
    if (value.isObject() || value.isArray() || value.hasComment(Json::commentBefore) ||
        value.hasComment(Json::commentAfterOnSameLine) || value.hasComment(Json::commentAfter)) {
        std::ostringstream out;
        const std::unique_ptr<Json::StreamWriter> writer(
            Json::StreamWriterBuilder().newStreamWriter());
        writer->write(value, &out);
        text = out.str();
        return;
    }
    text.resize(compact_text_bound(value));
    text.resize(static_cast<std::size_t>(write_value_text(value, &text[0]) - &text[0]));
}

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace tarvex

template <class Data, class Base, int SpCode>
bool UniDataDevice<Data, Base, SpCode>::LoadFromCache(const unsigned char* bytes, int len) {
    if (bytes == nullptr || len != static_cast<int>(kRecordLength)) {
        tarvex::log_line("LoadFromCache rejected: ", len, " bytes, record is ", kRecordLength);
        return false;
    }
    {
        // A document reader on a host thread may copy the record meanwhile (code 801/803).
        std::lock_guard<std::mutex> lock(data_mutex_);
        std::memcpy(static_cast<void*>(&data_), bytes, kRecordLength);
    }
    this->data_ready_ = true;
    RoundDone();
    return true;
}

template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::RoundDone() {
    this->data_ready_ = true;
    {
        // A document reader on a host thread compares the round time and copies the record
        // under the lock; both change under it here.
        std::lock_guard<std::mutex> lock(data_mutex_);
        this->round_time_ = boost::posix_time::second_clock::local_time();
        const auto stamp = get_ttime(this->round_time_);
        static_assert(sizeof stamp == 7, "the record ends in a 7-byte stamp");
        std::memcpy(reinterpret_cast<unsigned char*>(&data_) + kRecordLength - sizeof stamp, &stamp,
                    sizeof stamp);
    }
    const auto* record = reinterpret_cast<const unsigned char*>(&data_);
    this->SendSP(SpCode, record, kRecordLength, false);
    this->Reset();
    this->check_seq_ = 1;
    this->alarm_flag_ = false;

    // A failure while deriving or evaluating must not cost the round its batch and
    // history entry: those are what the host keeps.
    try {
        RunCheckThreshold();
        if (b_mode_ == 1 || b_mode_ == 3 || b_mode_ == 5) {
            GenJsonData();
            std::lock_guard<std::mutex> lock(data_mutex_);
            if (b_mode_ == 1) {
                EvaluateProfile1();
            } else if (b_mode_ == 3) {
                this->rule_batch_.reserve(this->rule_batch_.size() + alarm_rules_.size());
                EvaluateProfile3();
            } else {
                // Every numeric rule reports every round: room for all of them at once,
                // rather than the batch growing through a dozen copies (as for profile 3,
                // whose rules report at most once each).
                this->rule_batch_.reserve(this->rule_batch_.size() + up_rules_.size() +
                                          up2_rules_.size() + low_rules_.size() +
                                          low2_rules_.size());
                CheckSignalThresholdMap(up_rules_, true);
                CheckSignalThresholdMap(up2_rules_, true);
                CheckSignalThresholdMap(low_rules_, false);
                CheckSignalThresholdMap(low2_rules_, false);
            }
        }
    } catch (const std::exception& e) {
        tarvex::log_line("RoundDone rule evaluation failed: ", e.what());
    }

    tarvex::log_line("rvSize is ", this->rule_batch_.size());
    if (this->DoBatchCheckThreshold(this->rule_batch_)) this->alarm_flag_ = true;
    this->SaveDeviceHistory(record, kRecordLength);
    // Handed over: the storage goes too. A profile-1 round reports over a thousand rules,
    // whose emptied vector would otherwise stay with every device.
    std::vector<rule_value>().swap(this->rule_batch_);
}

template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::EvaluateProfile1() {
    tarvex::MemberWalk members(json_data_);
    for (const auto& [name, rule] : ai_rules_) {
        const std::string& signal_id = rule.first;
        const Json::Value* value = members.at(name);
        // The report id rewrites characters 3 and 8 of the signal id.
        if (signal_id.size() < 9) {
            tarvex::log_line("AI rule skipped, signal id too short: ", name, " -> ", signal_id);
            continue;
        }
        if (value == nullptr || value->isNull()) continue;
        if (!value->isConvertibleTo(Json::realValue)) {
            tarvex::log_line("AI rule skipped, not a number: ", name);
            continue;
        }
        std::string report_id = signal_id;
        report_id[3] = '6';
        report_id[8] = '1';
        const float v = value->asFloat();
        this->CheckThreshold(report_id, rule.second, v, 1);
        CheckAOReport(report_id, signal_id, v);
    }
}

template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::EvaluateProfile3() {
    static const Json::Value kNull;
    static const std::string kEmpty;
    tarvex::RoundLog log(alarm_rules_.size());
    tarvex::MemberWalk members(json_data_);
    std::string value_text;
    std::string description;  // its storage serves every rule
    for (const auto& [key, rule] : alarm_rules_) {
        const std::string_view data_name = std::string_view(key).substr(0, key.find('_'));
        const auto comma = rule.find(',');
        const std::string alarm_id = rule.substr(0, comma);
        const std::string_view comparison = comma == std::string::npos
                                                ? std::string_view(rule)
                                                : std::string_view(rule).substr(comma + 1);

        const int* level_p = tarvex::find_in(this->alarm_levels_, alarm_id);
        const float* threshold_p = tarvex::find_in(this->alarm_thresholds_, alarm_id);
        const int level = level_p ? *level_p : 0;
        const float threshold = threshold_p ? *threshold_p : 0.0f;
        const Json::Value* found = members.at(data_name);
        const Json::Value& value = found ? *found : kNull;

        tarvex::stream_text(value, value_text);
        log << "dataName:" << data_name << " alarmId:" << alarm_id << " alarmComp:" << comparison
            << " level:" << level << " realvalue:" << value_text << " vs " << threshold;
        log.end_line();
        if (level == 0) continue;
        if (found == nullptr) {
            log << "keddin signal not in document: " << data_name;
            log.end_line();
            continue;
        }

        // Numbers compare by value; the JSON library would order an integer below any real.
        bool active;
        const Json::Value limit(static_cast<double>(threshold));
        const bool numeric = value.isNumeric();
        const double v = numeric ? value.asDouble() : 0.0;
        const double t = static_cast<double>(threshold);
        if (comparison == "upper") {
            active = numeric ? v > t : value > limit;
        } else if (comparison == "lower") {
            active = numeric ? v < t : value < limit;
        } else if (comparison == "equal") {
            active = numeric ? v == t : value == limit;
        } else if (comparison == "notequal") {
            active = numeric ? v != t : value != limit;
        } else {
            continue;
        }

        const std::string* code = tarvex::find_in(alarm_codes_, alarm_id);
        const std::string* signal_name = tarvex::find_in(alarm_names_, alarm_id);
        description.assign(code ? *code : kEmpty).append(value_text);
        this->CheckThresholdBool(level, alarm_id, alarm_id, signal_name ? *signal_name : kEmpty,
                                 description, active, 1);
    }
}

template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::CheckSignalThresholdMap(tarvex::ThresholdMap& rules,
                                                                bool upper) {
    if (!json_data_.isObject()) return;
    tarvex::MemberWalk members(json_data_);
    std::string text;  // its storage serves every rule
    for (auto& [name, rule] : rules) {
        const Json::Value* value = members.at(name);
        // Integers and reals only: booleans, texts and null are not numbers here.
        const Json::ValueType type = value == nullptr ? Json::nullValue : value->type();
        if (type != Json::intValue && type != Json::uintValue && type != Json::realValue) continue;
        const float v = value->asFloat();
        auto& [rule_id, threshold, recovery, active, level] = rule;
        if (!active) {
            active = upper ? v >= threshold : v <= threshold;
        } else {
            active = !(upper ? v <= recovery : v >= recovery);
        }
        char value_text[48];
        char* const value_end = tarvex::put_general(value_text, v, 9);
        text.clear();
        if (active) {
            char limit_text[48];
            char* const limit_end = tarvex::put_general(limit_text, threshold, 9);
            constexpr std::string_view kNow = "当前值";
            const std::string_view relation = upper ? "高于阈值:" : "低于阈值:";
            text.append(kNow)
                .append(value_text, value_end)
                .append(relation)
                .append(limit_text, limit_end);
        }
        this->CheckThresholdBool(level, name, rule_id, std::string(value_text, value_end), text,
                                 active, 1);
    }
}

template <class Data, class Base, int SpCode>
bool UniDataDevice<Data, Base, SpCode>::CheckAOReport(const std::string& template_id,
                                                      const std::string& signal_id, float value) {
    auto it = this->ao_settings_.find(signal_id);
    if (it == this->ao_settings_.end()) {
        const auto tmpl = this->ao_settings_.find(template_id);
        if (tmpl == this->ao_settings_.end()) return false;
        // From now on the signal keeps its own last value and time.
        it = this->ao_settings_.emplace(signal_id, tmpl->second).first;
    }
    auto& s = it->second;
    const std::time_t now = std::time(nullptr);
    bool due = false;
    if (s.abs_enable && (value > s.last_value + s.abs_delta || value < s.last_value - s.abs_delta))
        due = true;
    // The band is a share of the last value's magnitude, so that it stays a band
    // around negative values too.
    const float band = std::fabs(s.last_value) * s.pct_delta / 100.0f;
    if (s.pct_enable && (value > s.last_value + band || value < s.last_value - band)) due = true;
    if (s.period_enable && static_cast<double>(now) > static_cast<double>(s.last_time) +
                                                          static_cast<double>(s.period_min) * 60.0)
        due = true;
    if (!due) return false;
    s.last_value = value;
    s.last_time = static_cast<std::uint32_t>(now);
    this->ZRNVDevice::CheckAOReport(signal_id, value);
    return true;
}
