#pragma once
// One device on the recording back end: every host call it makes is recorded, and its
// Modbus reads are served from an in-memory unit image. Tests set registers in the
// unit's terms, run a round and look at what was published.

#include <gtest/gtest.h>

#include <string>

#include "support/recording.h"
#include "support/test_device.h"
#include "support/unit_image.h"

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { runtime::bind_device(dev, &host, &unit); }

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

    runtime::RecordingHost host;
    runtime::FakeUnit unit;
    TestDevice dev;
};
