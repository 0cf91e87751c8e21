// Code 803 hands the host the address of the signal document. On the controller a
// pointer is 4 bytes: the host reads exactly that many and dereferences them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <json/value.h>
#include <json/writer.h>

#include "plugin_loader.h"
#include "support/recording.h"

static_assert(sizeof(void*) == 4, "the controller is a 32-bit target");

namespace {

constexpr int kDocumentText = 801;
constexpr int kDocumentAddress = 803;

class DocumentAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev_ = arm_target::make_device();
        ASSERT_NE(dev_, nullptr);
        ASSERT_TRUE(runtime::bind_device(*dev_, &host_, &unit_));
    }

    // A completed round gives the document something to show.
    bool complete_round(const std::string& record = std::string(4879, '\0')) {
        return dev_->LoadFromCache(record);
    }

    runtime::RecordingHost host_;
    runtime::FakeUnit unit_;
    std::unique_ptr<SPModbus> dev_;
};

}  // namespace

TEST_F(DocumentAddressTest, ThreeBytesAreTooFewAndTheAnswerSaysFour) {
    ASSERT_TRUE(complete_round());
    unsigned char out[3] = {0xAA, 0xAA, 0xAA};
    int out_len = 0;
    EXPECT_EQ(dev_->DeviceIoControl(kDocumentAddress, nullptr, 0, out, sizeof out, out_len), -1);
    EXPECT_EQ(out_len, 4);
    EXPECT_EQ(out[0], 0xAA);
}

TEST_F(DocumentAddressTest, FourBytesCarryTheAddressOfTheDocumentThatCode801Serialises) {
    ASSERT_TRUE(complete_round());
    // A pointer stored into the host's buffer at any alignment.
    unsigned char out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    int out_len = 0;
    ASSERT_EQ(dev_->DeviceIoControl(kDocumentAddress, nullptr, 0, out + 1, 4, out_len), 0);
    EXPECT_EQ(out_len, 4);
    EXPECT_EQ(out[0], 0xAA);
    const Json::Value* document = nullptr;
    std::memcpy(&document, out + 1, 4);
    ASSERT_NE(document, nullptr);
    ASSERT_TRUE(document->isObject());
    EXPECT_TRUE(document->isMember("更新时间"));

    int text_len = 0;
    ASSERT_EQ(dev_->DeviceIoControl(kDocumentText, nullptr, 0, nullptr, 0, text_len), -1);
    ASSERT_GT(text_len, 0);
    std::string text(static_cast<std::size_t>(text_len), '\0');
    ASSERT_EQ(dev_->DeviceIoControl(kDocumentText, nullptr, 0, text.data(), text_len, text_len), 0);
    EXPECT_EQ(Json::FastWriter().write(*document), text);
}

// On the controller the Modbus master completes rounds on its own thread and the host
// fetches the document on another: the address handed out before the first round
// stays that of the live document.
TEST_F(DocumentAddressTest, RoundCompletedOnTheLineThreadShowsThroughTheAddress) {
    const Json::Value* document = nullptr;
    int out_len = 0;
    ASSERT_EQ(dev_->DeviceIoControl(kDocumentAddress, nullptr, 0, &document, 4, out_len), 0);
    ASSERT_NE(document, nullptr);

    std::string record(4879, '\0');
    record[352 + 1] = '\x80';  // in_a_alarm, bit 31 (wiring fault) in the first register
    std::thread line([&] { EXPECT_TRUE(complete_round(record)); });
    line.join();

    const Json::Value* again = nullptr;
    ASSERT_EQ(dev_->DeviceIoControl(kDocumentAddress, nullptr, 0, &again, 4, out_len), 0);
    EXPECT_EQ(again, document);
    EXPECT_EQ((*document)["A面进线报警状态接线错误"].asString(), "告警");
}
