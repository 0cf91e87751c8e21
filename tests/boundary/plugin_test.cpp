// The plug-in as a controller sees it: the built library loaded by the runtime's loader,
// one entry point, and devices driven only through the host's virtual interface.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "runtime/plugin_loader.h"
#include "support/recording.h"
#include "support/unit_image.h"

namespace {

// Checks the built library through its provider list. The suite loads one plug-in, every test asks
// it for fresh providers, and a provider creates the devices. Tests that drive a device bind it to
// a recording host and a fake unit, then read back what the device sent or asked for.
class PluginTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one loaded library.
    static void SetUpTestSuite() {
        plugin_ = new runtime::Plugin;
        std::string error;
        ASSERT_TRUE(plugin_->load(TARVEX_PLUGIN_PATH, error)) << error;
    }
    // The library stays loaded to the end of the process, as in a controller.

    static runtime::Plugin::Providers get_providers_() { return plugin_->get_providers(); }

    // The provider list ends with this call, so the device returned has already outlived its
    // provider. A provider of another type gives a null device, and an empty list throws from
    // at(0).
    static std::unique_ptr<VDeviceInterface> make_device() {
        auto providers = get_providers_();
        auto* provider = dynamic_cast<ZRNSPDeviceProvider*>(providers.at(0).get());
        return std::unique_ptr<VDeviceInterface>(provider ? provider->create() : nullptr);
    }

    static runtime::Plugin* plugin_;
};

runtime::Plugin* PluginTest::plugin_ = nullptr;

}  // namespace

TEST_F(PluginTest, EachCallHandsOutOneFreshProvider) {
    auto a = get_providers_();
    auto b = get_providers_();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Both lists are still alive here, so different addresses mean different objects.
    EXPECT_NE(a[0].get(), b[0].get());
    EXPECT_NE(dynamic_cast<ZRNSPDeviceProvider*>(a[0].get()), nullptr);
}

TEST_F(PluginTest, DevicesCarryDefaultsAndOutliveTheirProvider) {
    std::unique_ptr<VDeviceInterface> d1, d2;
    {
        auto providers = get_providers_();
        auto* p = dynamic_cast<ZRNSPDeviceProvider*>(providers[0].get());
        d1.reset(p->create());
        d2.reset(p->create());
    }  // the provider is gone; its devices stay usable
    ASSERT_NE(d1, nullptr);
    EXPECT_NE(d1.get(), d2.get());
    for (auto* d : {d1.get(), d2.get()}) {
        EXPECT_EQ(d->DeviceType(), "tarvex_ori");
        EXPECT_EQ(d->DataId(), 0u);
        EXPECT_FALSE(d->data_ready_);
        auto* m = dynamic_cast<SPModbus*>(d);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->baud_rate_, 9600);
        EXPECT_EQ(m->slave_addr_, 1);
        EXPECT_TRUE(m->GetChildVDevice(0) == nullptr);
        EXPECT_TRUE(m->GetAllChildVDevices().empty());
    }
    // The id belongs to one device: changing the first must not show in the second.
    d1->data_id_ = 5;
    EXPECT_EQ(d2->DataId(), 0u);
}

TEST_F(PluginTest, NewDeviceRecordIsZeroAndDestroyingItCallsNothing) {
    runtime::RecordingHost host;
    runtime::FakeUnit unit;
    {
        auto dev = make_device();
        ASSERT_TRUE(runtime::bind_device(*dev, &host, &unit));
        // The failed lookup is part of the quiet life checked below; it must not reach the host or
        // the unit either.
        EXPECT_THROW(dev->Get_Value(0, "x"), std::out_of_range);
    }
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(unit.requests.empty());

    // A cache load publishes the record: a new device's record is all zero but the stamp.
    auto dev = make_device();
    runtime::bind_device(*dev, &host, &unit);
    EXPECT_TRUE(dev->LoadFromCache(std::string(4879, '\0')));
    const auto sent = host.named("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    // 4872 bytes are compared and the last 7 of the 4879, the time stamp, are left out. The first
    // 4 are the data id, zero by default.
    EXPECT_EQ(sent[0]->bytes.substr(0, 4872), std::string(4872, '\0'));
}

TEST_F(PluginTest, PollRoundThroughTheVirtualInterface) {
    runtime::RecordingHost host;
    runtime::FakeUnit unit;
    testing_unit::fill_with_address_pattern(unit);
    auto dev = make_device();
    runtime::bind_device(*dev, &host, &unit);
    auto* m = dynamic_cast<SPModbus*>(dev.get());
    // The id has to be set before the round, since the published record starts with it.
    dev->data_id_ = 4242;
    Json::Value settings;
    settings["appSetting"]["b_mode"] = 2;
    m->InitSetting(settings);
    ASSERT_EQ(host.named("SPModbus::InitSetting").size(), 1u);

    // The round's requests are answered in pump(); the record can be checked only after it
    // returns.
    m->RefreshStatus();
    unit.pump();
    EXPECT_EQ(unit.requests.size(), 38u);
    const auto sent = host.named("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    std::uint32_t id;
    std::memcpy(&id, sent[0]->bytes.data(), 4);
    EXPECT_EQ(id, 4242u);
    // Register words start after the 4-byte id. The last one is at 4870 and ends at 4872, where
    // the time stamp begins, so these two checks pin both ends of the register area.
    EXPECT_EQ(testing_unit::record_word(sent[0]->bytes, 4), testing_unit::address_pattern(0x0100));
    EXPECT_EQ(testing_unit::record_word(sent[0]->bytes, 4870),
              testing_unit::address_pattern(0x5517));
    EXPECT_TRUE(dev->data_ready_);
}
