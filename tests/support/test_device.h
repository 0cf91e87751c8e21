#pragma once
// The device with its own members in reach, for tests and benchmarks; the host never
// sees them.

#include <string>

#include "driver/tarvex_ori.h"

// Reaches the device's own members, which the host never sees.
class TestDevice : public TARVEX_ORI {
public:
    using TARVEX_ORI::_tarvex_ori_Inline;
    using TARVEX_ORI::_tarvex_ori_InlineE;
    using TARVEX_ORI::_tarvex_ori_InlineS;
    using TARVEX_ORI::_tarvex_ori_Outline;
    using TARVEX_ORI::_tarvex_ori_Outline1;
    using TARVEX_ORI::_tarvex_ori_Outline2;
    using TARVEX_ORI::_tarvex_ori_Outline3;
    using TARVEX_ORI::_tarvex_ori_OutlineKwh;
    using TARVEX_ORI::ai_rules_;
    using TARVEX_ORI::alarm_codes_;
    using TARVEX_ORI::alarm_names_;
    using TARVEX_ORI::alarm_rules_;
    using TARVEX_ORI::b_mode_;
    using TARVEX_ORI::CheckAOReport;
    using TARVEX_ORI::CheckSignalThresholdMap;
    using TARVEX_ORI::data_;
    using TARVEX_ORI::data_mutex_;
    using TARVEX_ORI::json_data_;
    using TARVEX_ORI::json_time_;
    using TARVEX_ORI::low2_rules_;
    using TARVEX_ORI::low_rules_;
    using TARVEX_ORI::up2_rules_;
    using TARVEX_ORI::up_rules_;
    using TARVEX_ORI::write_echo_;
    using TARVEX_ORI::write_result_;

    std::string record() const {
        return std::string(reinterpret_cast<const char*>(&data_), sizeof data_);
    }
};
