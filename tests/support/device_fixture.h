#pragma once
// One device on the recording back end: every host call it makes is recorded, and its
// Modbus reads are served from an in-memory unit image. Tests set registers in the
// unit's terms, run a round and look at what was published.

#include <gtest/gtest.h>

#include <string>

#include "driver/tarvex_ori.h"
#include "hostsim/recording.h"
#include "support/unit_image.h"

// Reaches the device's own members, which the host never sees.
class TestDevice : public TARVEX_ORI {
public:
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
    using TARVEX_ORI::_tarvex_ori_Inline;
    using TARVEX_ORI::_tarvex_ori_InlineE;
    using TARVEX_ORI::_tarvex_ori_InlineS;
    using TARVEX_ORI::_tarvex_ori_Outline;
    using TARVEX_ORI::_tarvex_ori_Outline1;
    using TARVEX_ORI::_tarvex_ori_Outline2;
    using TARVEX_ORI::_tarvex_ori_Outline3;
    using TARVEX_ORI::_tarvex_ori_OutlineKwh;

    std::string record() const {
        return std::string(reinterpret_cast<const char*>(&data_), sizeof data_);
    }
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { hostrt::bind_device(dev, &host, &unit); }

    // Starts a poll round and lets the unit answer until the line is idle.
    void run_round() {
        dev.RefreshStatus();
        unit.pump();
    }

    // Last record the device published with SendSP (empty if none).
    std::string last_published() const {
        const auto sent = host.named("SendSP");
        return sent.empty() ? std::string() : sent.back()->bytes;
    }

    hostrt::RecordingHost host;
    hostrt::FakeUnit unit;
    TestDevice dev;
};
