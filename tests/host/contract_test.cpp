// What the shipped header tells a host of the plug-in, against the built tarvex_ori.so
// loaded as a host loads it: the record's length, the two documents, the write outcome.

#include <gtest/gtest.h>

#include <cstring>

#include <json/reader.h>

#include "plugin/tarvex_ori_host.h"
#include "runtime/controller.h"
#include "runtime/plugin_loader.h"

namespace {

// Loads the built plug-in, hands its one Modbus device to a controller, and checks through that
// controller, or through the device's own DeviceIoControl, what the shipped header promises a
// host. SetUp runs before each test, so each starts with a newly created device of data id 1001 at
// index 0. The members' order matters: plugin_ is declared first and so destroyed last, after the
// controller that owns the device.
class Contract : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(plugin_.load(TARVEX_PLUGIN_PATH, error)) << error;
        std::unique_ptr<SPModbus> dev = plugin_.create_modbus(error);
        ASSERT_TRUE(dev) << error;
        controller_.add_device(std::move(dev), runtime::DeviceConfig{1001, {}, {}});
        for (const auto& p : controller_.init_devices()) ASSERT_FALSE(p.fatal) << p.what;
    }
    VDeviceInterface& device() { return *controller_.device(0).device; }

    runtime::Plugin plugin_;
    runtime::NullHost host_;
    runtime::Controller controller_{host_};
};

TEST_F(Contract, LoadFromCacheTakesTheRecordLengthOnly) {
    // One byte short and one byte long: a check for a minimum or a maximum length alone would let
    // one of them through.
    for (const std::size_t n : {tarvex::kRecordLength - 1, tarvex::kRecordLength + 1})
        EXPECT_FALSE(controller_.load_cache(0, std::string(n, '\0')).accepted) << n;
    std::string record(tarvex::kRecordLength, '\0');
    const unsigned int id = 1001;
    std::memcpy(&record[0], &id, sizeof id);
    const runtime::CacheResult r = controller_.load_cache(0, record);
    ASSERT_TRUE(r.accepted) << r.error;
    ASSERT_TRUE(r.record);
    EXPECT_EQ(r.record->size(), tarvex::kRecordLength);
}

TEST_F(Contract, TheDocumentsAddressIsTheDocumentOfTheText) {
    ASSERT_TRUE(controller_.load_cache(0, std::string(tarvex::kRecordLength, '\0')).accepted);
    std::string text, error;
    ASSERT_TRUE(controller_.fetch_document(0, text, error)) << error;
    const Json::Value* own = controller_.document_value(0, error);
    ASSERT_NE(own, nullptr) << error;
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(text, parsed));
    EXPECT_EQ(parsed, *own);
    // Two empty documents would also compare equal, so the size shows that there was something to
    // compare.
    EXPECT_GT(own->size(), 1000u);

    // A buffer too small for a pointer gets the size it needs and no address.
    char small[2] = {};
    // Starts at 0, so a pointer's size in it can only come from the refused call.
    int len = 0;
    EXPECT_EQ(device().DeviceIoControl(tarvex::kCodeDocumentAddress, nullptr, 0, small,
                                       sizeof small, len),
              -1);
    EXPECT_EQ(len, static_cast<int>(sizeof(void*)));
}

TEST_F(Contract, TheWriteOutcomeIsPendingBeforeAnyWrite) {
    // 99 is a marker: a call that left the buffer alone would fail the comparison below.
    std::int32_t outcome = 99;
    int len = 0;
    device().DeviceIoControl(tarvex::kCodeWriteOutcome, nullptr, 0, &outcome, sizeof outcome, len);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(outcome, static_cast<std::int32_t>(tarvex::WriteOutcome::Pending));
    EXPECT_STREQ(tarvex::write_outcome_text(outcome), "not confirmed");
    EXPECT_STREQ(tarvex::write_outcome_text(1), "confirmed");
    EXPECT_STREQ(tarvex::write_outcome_text(3), "mismatched");
}

}  // namespace
