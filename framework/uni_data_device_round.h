#pragma once
// Round completion: stamp, publish, derive alarms, evaluate the profile's rules
// against the signal document, hand the batch to the host and save the history entry.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/json_text.h"
#include "framework/log.h"

namespace tarvex {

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

// Entries of a map keyed by id, for ids asked for in ascending order: one pass over the
// map for all of them instead of a lookup each.
template <class Map>
class MapWalk {
public:
    explicit MapWalk(const Map& map) : it_(map.begin()), end_(map.end()) {}
    const typename Map::mapped_type* at(std::string_view id) {
        for (; it_ != end_; ++it_) {
            const int c = std::string_view(it_->first).compare(id);
            if (c >= 0) return c == 0 ? &it_->second : nullptr;
        }
        return nullptr;
    }

private:
    typename Map::const_iterator it_;
    typename Map::const_iterator end_;
};

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// A limit's text, kept while the limits come out the same (a group's rules mostly share
// theirs): formatted again only when the limit changes.
class LimitText {
public:
    explicit LimitText(int precision) : precision_(precision) {}
    std::string_view of(float limit) {
        std::uint32_t bits;
        std::memcpy(&bits, &limit, sizeof bits);
        if (!valid_ || bits != bits_) {
            length_ = static_cast<std::size_t>(put_general(text_, limit, precision_) - text_);
            bits_ = bits;
            valid_ = true;
        }
        return std::string_view(text_, length_);
    }

private:
    int precision_;
    bool valid_ = false;
    std::uint32_t bits_ = 0;
    std::size_t length_ = 0;
    char text_[48];
};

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
        ++rounds_;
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
        // Profile 1 reports an alarm point per "ALARM" entry at most and an analog value
        // per "AI" entry: room for all of them at once, not a dozen copies as it grows.
        if (b_mode_ == 1)
            this->rule_batch_.reserve(this->rule_batch_.size() + alarm_rules_.size() +
                                      ai_rules_.size());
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
                EvaluateProfile5();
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

// A member a host added (or any member, before a rebuild has written the values): found
// by name in the document.
template <class Data, class Base, int SpCode>
const Json::Value* UniDataDevice<Data, Base, SpCode>::document_member(std::string_view name) const {
    return json_data_.isObject() ? json_data_.find(name.data(), name.data() + name.size())
                                 : nullptr;
}

// A signal as a number for the threshold rules: integers and reals only (booleans, texts
// and null are not numbers here).
template <class Data, class Base, int SpCode>
bool UniDataDevice<Data, Base, SpCode>::signal_number(std::uint16_t slot, std::string_view name,
                                                      float& v) const {
    if (signal_values_.holds(slot)) return signal_values_.number(slot, v);
    const Json::Value* value = document_member(name);
    const Json::ValueType type = value == nullptr ? Json::nullValue : value->type();
    if (type != Json::intValue && type != Json::uintValue && type != Json::realValue) return false;
    v = value->asFloat();
    return true;
}

template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::EvaluateProfile1() {
    // Each rule's slot, once per configuration.
    const tarvex::RuleMapsStamp stamp{rules_generation_, {ai_rules_.size(), 0, 0, 0}};
    if (ai_slots_stamp_ != stamp) {
        ai_slots_.clear();
        ai_slots_.reserve(ai_rules_.size());
        for (const auto& entry : ai_rules_)
            ai_slots_.push_back(signal_values_.slot_of(entry.first));
        ai_slots_.shrink_to_fit();
        ai_slots_stamp_ = stamp;
    }
    std::string report_id;  // its storage serves every rule
    std::size_t i = 0;
    for (const auto& [name, rule] : ai_rules_) {
        const std::uint16_t slot = ai_slots_[i++];
        const std::string& signal_id = rule.first;
        // The report id rewrites characters 3 and 8 of the signal id.
        if (signal_id.size() < 9) {
            tarvex::log_line("AI rule skipped, signal id too short: ", name, " -> ", signal_id);
            continue;
        }
        float v = 0.0f;
        bool number;
        if (signal_values_.holds(slot)) {
            number = signal_values_.number(slot, v);
        } else {
            const Json::Value* value = document_member(name);
            if (value == nullptr || value->isNull()) continue;
            number = value->isConvertibleTo(Json::realValue);
            if (number) v = value->asFloat();
        }
        if (!number) {
            tarvex::log_line("AI rule skipped, not a number: ", name);
            continue;
        }
        report_id = signal_id;
        report_id[3] = '6';
        report_id[8] = '1';
        this->CheckThreshold(report_id, rule.second, v, 1);
        CheckAOReport(report_id, signal_id, v);
    }
}

// The rules as read once per configuration; the host's levels, thresholds and our codes
// and names are read live, in one pass over each map per round (the host may change its
// maps at any time and tells nobody).
template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::EvaluateProfile3() {
    static const Json::Value kNull;
    static const std::string kEmpty;
    tarvex::AlarmRuleCache& cache = alarm_cache_;
    const tarvex::RuleMapsStamp stamp{rules_generation_, {alarm_rules_.size(), 0, 0, 0}};
    if (cache.stamp != stamp) {
        cache.slots.clear();
        cache.slots.reserve(alarm_rules_.size());
        for (const auto& entry : alarm_rules_) {
            const std::string& key = entry.first;
            cache.slots.push_back(
                signal_values_.slot_of(std::string_view(key).substr(0, key.find('_'))));
        }
        std::vector<std::uint16_t>().swap(cache.by_id);
        cache.slots.shrink_to_fit();
        cache.stamp = stamp;
    }

    // This round's view of each rule: its entry split, and what the maps hold for its id.
    struct Row {
        std::string_view data_name;
        std::string_view id;
        std::string_view comparison_text;
        tarvex::Comparison comparison;
        const int* level;
        const float* threshold;
        const std::string* code;
        const std::string* name;
    };
    std::vector<Row> rows(cache.slots.size());
    {
        std::size_t i = 0;
        for (const auto& [key, rule] : alarm_rules_) {
            const std::size_t comma = rule.find(',');
            const std::string_view value(rule);
            Row& row = rows[i++];
            row.data_name = std::string_view(key).substr(0, key.find('_'));
            row.id = value.substr(0, comma);
            row.comparison_text = comma == std::string::npos ? value : value.substr(comma + 1);
            row.comparison = tarvex::comparison_of(row.comparison_text);
        }
        // Past what a 16-bit index holds, each id is looked up on its own.
        if (rows.size() > 0x10000) {
            for (Row& row : rows) {
                const std::string id(row.id);
                row.level = tarvex::find_in(this->alarm_levels_, id);
                row.threshold = tarvex::find_in(this->alarm_thresholds_, id);
                row.code = tarvex::find_in(alarm_codes_, id);
                row.name = tarvex::find_in(alarm_names_, id);
            }
        } else {
            const auto rule_at = [&](std::size_t k) -> std::size_t {
                return cache.by_id.empty() ? k : cache.by_id[k];
            };
            const auto in_order = [&] {
                for (std::size_t k = 1; k < rows.size(); ++k) {
                    if (rows[rule_at(k)].id < rows[rule_at(k - 1)].id) return false;
                }
                return true;
            };
            if (!in_order()) {
                cache.by_id.resize(rows.size());
                for (std::size_t k = 0; k < rows.size(); ++k)
                    cache.by_id[k] = static_cast<std::uint16_t>(k);
                std::stable_sort(
                    cache.by_id.begin(), cache.by_id.end(),
                    [&](std::uint16_t a, std::uint16_t b) { return rows[a].id < rows[b].id; });
            }
            tarvex::MapWalk levels(this->alarm_levels_);
            tarvex::MapWalk thresholds(this->alarm_thresholds_);
            tarvex::MapWalk codes(alarm_codes_);
            tarvex::MapWalk names(alarm_names_);
            for (std::size_t k = 0; k < rows.size(); ++k) {
                Row& row = rows[rule_at(k)];
                row.level = levels.at(row.id);
                row.threshold = thresholds.at(row.id);
                row.code = codes.at(row.id);
                row.name = names.at(row.id);
            }
        }
    }

    tarvex::RoundLog log(alarm_rules_.size());
    tarvex::LimitText limit_text(6);  // as a stream prints a float by default
    std::string value_text;
    std::string description;  // its storage serves every rule
    std::string alarm_id;
    Json::Value held;  // a value of the table's, as the document holds it
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint16_t slot = cache.slots[i];
        const Row& row = rows[i];
        const std::string_view data_name = row.data_name;
        const std::string_view id = row.id;
        const std::string_view comparison = row.comparison_text;
        const int level = row.level ? *row.level : 0;
        const float threshold = row.threshold ? *row.threshold : 0.0f;
        // A number of the table's is read and written from the values; anything else is
        // a JSON value (the table's texts, or a member found in the document).
        bool present = true;
        bool numeric = false;
        double v = 0.0;
        const Json::Value* value = &kNull;
        if (signal_values_.holds(slot) && signal_values_.kind(slot) != tarvex::SignalKind::kWord) {
            numeric = true;
            v = signal_values_.real(slot);
            char digits[tarvex::kScalarTextRoom];
            char* const end =
                signal_values_.kind(slot) == tarvex::SignalKind::kInteger
                    ? std::to_chars(digits, digits + sizeof digits, static_cast<std::int32_t>(v))
                          .ptr
                    : tarvex::write_real_text(v, digits);
            value_text.assign(digits, end);
        } else {
            if (signal_values_.holds(slot)) {
                held = signal_values_.json(slot);
                value = &held;
            } else if (const Json::Value* found = document_member(data_name)) {
                value = found;
            } else {
                present = false;
            }
            tarvex::stream_text(*value, value_text);
            numeric = value->isNumeric();
            if (numeric) v = value->asDouble();
        }

        log << "dataName:" << data_name << " alarmId:" << id << " alarmComp:" << comparison
            << " level:" << level << " realvalue:" << value_text << " vs "
            << limit_text.of(threshold);
        log.end_line();
        if (level == 0) continue;
        if (!present) {
            log << "keddin signal not in document: " << data_name;
            log.end_line();
            continue;
        }

        // Numbers compare by value; the JSON library would order an integer below any real.
        bool active;
        const double t = static_cast<double>(threshold);
        switch (row.comparison) {
            case tarvex::Comparison::kUpper:
                active = numeric ? v > t : *value > Json::Value(t);
                break;
            case tarvex::Comparison::kLower:
                active = numeric ? v < t : *value < Json::Value(t);
                break;
            case tarvex::Comparison::kEqual:
                active = numeric ? v == t : *value == Json::Value(t);
                break;
            case tarvex::Comparison::kNotEqual:
                active = numeric ? v != t : *value != Json::Value(t);
                break;
            default: continue;
        }

        alarm_id.assign(id.data(), id.size());
        description.assign(row.code ? *row.code : kEmpty).append(value_text);
        this->CheckThresholdBool(level, alarm_id, alarm_id, row.name ? *row.name : kEmpty,
                                 description, active, 1);
    }
}

// The four groups in their order, each signal read and formatted once for all of them.
template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::EvaluateProfile5() {
    tarvex::ThresholdMap* const groups[4] = {&up_rules_, &up2_rules_, &low_rules_, &low2_rules_};
    const bool upper[4] = {true, true, false, false};
    tarvex::ThresholdCache& cache = threshold_cache_;
    const tarvex::RuleMapsStamp stamp{
        rules_generation_,
        {up_rules_.size(), up2_rules_.size(), low_rules_.size(), low2_rules_.size()}};
    if (cache.stamp != stamp) {
        std::map<std::string_view, std::uint32_t> signals;
        for (const tarvex::ThresholdMap* group : groups) {
            for (const auto& entry : *group) signals.emplace(entry.first, 0);
        }
        cache.signal_slots.clear();
        cache.signal_slots.reserve(signals.size());
        for (auto& [name, index] : signals) {
            index = static_cast<std::uint32_t>(cache.signal_slots.size());
            cache.signal_slots.push_back(signal_values_.slot_of(name));
        }
        for (int g = 0; g < 4; ++g) {
            std::vector<std::uint32_t> of_rule;
            of_rule.reserve(groups[g]->size());
            bool every_signal = groups[g]->size() == signals.size();
            for (const auto& entry : *groups[g]) {
                of_rule.push_back(signals.find(entry.first)->second);
                every_signal = every_signal && of_rule.back() == of_rule.size() - 1;
            }
            if (every_signal) of_rule.clear();
            of_rule.shrink_to_fit();
            cache.groups[g].swap(of_rule);
        }
        cache.stamp = stamp;
    }
    // This round's readings: one allocation for the round, none per rule.
    std::vector<tarvex::SignalReading> readings(cache.signal_slots.size());
    for (int g = 0; g < 4; ++g)
        CheckThresholdGroup(*groups[g], upper[g], cache.groups[g], cache.signal_slots, readings);
}

// signals: each rule's signal, in map order (empty: rule i reads signal i); slots: each
// signal's slot; readings: each signal as this round read it.
template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::CheckThresholdGroup(
    tarvex::ThresholdMap& rules, bool upper, const std::vector<std::uint32_t>& signals,
    const std::vector<std::uint16_t>& slots, std::vector<tarvex::SignalReading>& readings) {
    std::string text;  // its storage serves every rule
    tarvex::LimitText limit_text(9);
    std::size_t i = 0;
    constexpr std::string_view kNow = "当前值";
    constexpr std::string_view kAbove = "高于阈值:";
    constexpr std::string_view kBelow = "低于阈值:";
    constexpr std::size_t kRelationSize = kAbove.size();
    static_assert(kBelow.size() == kRelationSize, "both relations are as long");
    for (auto& [name, rule] : rules) {
        const std::size_t signal = signals.empty() ? i : signals[i];
        ++i;
        tarvex::SignalReading& reading = readings[signal];
        if (reading.state == tarvex::SignalReading::kUnread) {
            if (!signal_number(slots[signal], name, reading.value)) {
                reading.state = tarvex::SignalReading::kSkipped;
            } else {
                reading.state = tarvex::SignalReading::kNumber;
                char digits[48];
                reading.text.assign(digits, tarvex::put_general(digits, reading.value, 9));
            }
        }
        if (reading.state != tarvex::SignalReading::kNumber) continue;
        const float v = reading.value;
        auto& [rule_id, threshold, recovery, active, level] = rule;
        if (!active) {
            active = upper ? v >= threshold : v <= threshold;
        } else {
            active = !(upper ? v <= recovery : v >= recovery);
        }
        if (active) {
            // "当前值" value relation limit, put together in one piece; the two fixed parts
            // are copied as the constants they are.
            const std::string_view limit = limit_text.of(threshold);
            char line[160];
            char* p = line;
            std::memcpy(p, kNow.data(), kNow.size());
            p += kNow.size();
            std::memcpy(p, reading.text.data(), reading.text.size());
            p += reading.text.size();
            std::memcpy(p, upper ? kAbove.data() : kBelow.data(), kRelationSize);
            p += kRelationSize;
            std::memcpy(p, limit.data(), limit.size());
            p += limit.size();
            text.assign(line, p);
        } else {
            text.clear();
        }
        this->CheckThresholdBool(level, name, rule_id, reading.text, text, active, 1);
    }
}

// One group on its own, each rule its own signal.
template <class Data, class Base, int SpCode>
void UniDataDevice<Data, Base, SpCode>::CheckSignalThresholdMap(tarvex::ThresholdMap& rules,
                                                                bool upper) {
    std::vector<std::uint16_t> slots;
    slots.reserve(rules.size());
    for (const auto& entry : rules) slots.push_back(signal_values_.slot_of(entry.first));
    std::vector<tarvex::SignalReading> readings(rules.size());
    CheckThresholdGroup(rules, upper, {}, slots, readings);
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
