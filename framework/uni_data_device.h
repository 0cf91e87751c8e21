#pragma once
// Generic data device: one packed record per unit, an alarm profile, rule maps, the
// signal document and the lock that guards them, with cache loading and round completion.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>
#include <json/writer.h>

#include "framework/rule_cache.h"
#include "framework/signal_values.h"
#include "host/vdevice.h"

namespace tarvex {
// A threshold rule: rule id, threshold, recovery value, active, level.
using ThresholdRule = std::tuple<std::string, float, float, bool, int>;
using ThresholdMap = std::map<std::string, ThresholdRule>;
}  // namespace tarvex

template <class Data, class Base, int SpCode>
class UniDataDevice : public Base {
public:
    static constexpr unsigned int kRecordLength = sizeof(Data);

    UniDataDevice() { std::memset(static_cast<void*>(&data_), 0, sizeof data_); }
    ~UniDataDevice() override = default;

    using Base::LoadFromCache;
    bool LoadFromCache(const unsigned char* bytes, int len) override;
    void RoundDone() override;
    bool InitSetting(const Json::Value& settings) override;

    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

protected:
    void CheckSignalThresholdMap(tarvex::ThresholdMap& rules, bool upper);
    bool CheckAOReport(const std::string& template_id, const std::string& signal_id, float value);

    Data data_;
    int b_mode_ = 1;
    std::map<std::string, std::string> alarm_codes_;
    std::map<std::string, std::string> alarm_names_;
    std::map<std::string, std::string> alarm_rules_;
    tarvex::ThresholdMap up_rules_;
    tarvex::ThresholdMap up2_rules_;
    tarvex::ThresholdMap low_rules_;
    tarvex::ThresholdMap low2_rules_;
    boost::posix_time::ptime json_time_;
    std::mutex data_mutex_;
    Json::Value json_data_;
    std::map<std::string, std::pair<std::string, std::string>> ai_rules_;

    // Set by a driver whose document is a fixed table of signals: the rules read those
    // signals from the values of its last rebuild.
    tarvex::SignalValues signal_values_;
    // Bumped by every InitSetting: what the rule caches were read from is gone.
    std::uint32_t rules_generation_ = 0;
    // Completed rounds: a round in the same second as the one before still brings a new
    // document.
    std::uint32_t rounds_ = 0;

private:
    void EvaluateProfile1();
    void EvaluateProfile3();
    void EvaluateProfile5();
    void CheckThresholdGroup(tarvex::ThresholdMap& rules, bool upper,
                             const std::vector<std::uint32_t>& signals,
                             const std::vector<std::uint16_t>& slots,
                             std::vector<tarvex::SignalReading>& readings);
    const Json::Value* document_member(std::string_view name) const;
    bool signal_number(std::uint16_t slot, std::string_view name, float& v) const;

    tarvex::RuleMapsStamp ai_slots_stamp_;
    std::vector<std::uint16_t> ai_slots_;  // each "AI" rule's place, in map order
    tarvex::AlarmRuleCache alarm_cache_;
    tarvex::ThresholdCache threshold_cache_;
};

// InitSetting lives in uni_data_device_config.h, instantiated once per driver.
#include "uni_data_device_round.h"
