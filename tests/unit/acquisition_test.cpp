// A poll round in the unit's terms: registers on the unit, requests on the line,
// bytes in the published record.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/device_fixture.h"

using testing_unit::address_pattern;
using testing_unit::put;
using testing_unit::record_word;

namespace {

// The unit's register map as a poll reads it: (first register, count, record offset).
struct UnitBlock {
    // start and count are in 16-bit registers, while offset is in bytes of the published record,
    // so a block fills 2 * count bytes from offset.
    int start;
    int count;
    std::size_t offset;
};

// Lists the blocks in request order, so entry i belongs to state 11 + i. Each offset is the
// previous offset plus twice the previous count, for example 4 + 2 * 84 = 172. The last block ends
// at 4824 + 48 = 4872.
std::vector<UnitBlock> unit_blocks() {
    std::vector<UnitBlock> b = {{0x0100, 84, 4},  {0x0154, 84, 172}, {0x01A8, 4, 340},
                                {0x01B0, 2, 348}, {0x01B2, 2, 352},  {0x01B4, 2, 356}};
    // Starts advance by 54 registers but each request reads 108, so neighbouring blocks share half
    // their registers. The record does not fold them together: its offsets advance by the full 216
    // bytes.
    for (int k = 0; k < 8; ++k) b.push_back({0x1000 + 54 * k, 108, 360u + 216u * k});
    for (int k = 0; k < 8; ++k) b.push_back({0x2000 + 54 * k, 108, 2088u + 216u * k});
    const std::vector<UnitBlock> tail = {
        {0x4000, 24, 3816}, {0x4200, 24, 3864}, {0x4300, 48, 3912}, {0x4700, 48, 4008},
        {0x6000, 48, 4104}, {0x6300, 48, 4200}, {0x2C00, 24, 4296}, {0x2D00, 24, 4344},
        {0x2900, 48, 4392}, {0x2B00, 48, 4488}, {0x5000, 24, 4584}, {0x5100, 24, 4632},
        {0x5200, 24, 4680}, {0x5300, 24, 4728}, {0x5400, 24, 4776}, {0x5500, 24, 4824}};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The pattern address * 7 + 3 gives each of the 65536 addresses a different 16-bit value, because
// 7 is odd. A register stored at the wrong offset therefore cannot match by chance.
class AcquisitionTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        testing_unit::fill_with_address_pattern(unit);
    }
};

}  // namespace

TEST_F(AcquisitionTest, RoundReadsEveryBlockInOrderAndPublishesOnce) {
    dev.RefreshStatus();
    ASSERT_EQ(unit.requests.size(), 1u);  // the first request comes from RefreshStatus itself
    // State 11 stands for the first block, and 38 blocks lead to state 48.
    EXPECT_EQ(dev.step_, 11);
    unit.pump();

    const auto blocks = unit_blocks();
    // This must stop the test on a mismatch, because the loop below indexes requests by block
    // number.
    ASSERT_EQ(unit.requests.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(unit.requests[i].function, runtime::ModbusFunction::ReadHolding);
        EXPECT_EQ(unit.requests[i].unit, 1);
        EXPECT_EQ(unit.requests[i].address, blocks[i].start);
        EXPECT_EQ(unit.requests[i].count, blocks[i].count);
    }
    EXPECT_EQ(host.named("SendSP").size(), 1u);
    EXPECT_EQ(host.named("SaveDeviceHistory").size(), 1u);
    EXPECT_EQ(dev.step_, 48);  // the state stays at the last block after a round
}

TEST_F(AcquisitionTest, PublishedRecordHoldsEveryRegisterVerbatim) {
    run_round();
    const std::string record = last_published();
    // The length is 4 bytes of data id, 4868 bytes of registers and 7 bytes after them. It has to
    // hold before record_word runs, which copies from the given offset without a bounds check.
    ASSERT_EQ(record.size(), 4879u);
    std::size_t covered = 0;
    for (const auto& b : unit_blocks()) {
        for (int r = 0; r < b.count; ++r) {
            const std::size_t at = b.offset + 2u * static_cast<std::size_t>(r);
            ASSERT_EQ(record_word(record, at), address_pattern(b.start + r))
                << "register " << b.start + r << " at record offset " << at;
        }
        covered += 2u * static_cast<std::size_t>(b.count);
    }
    EXPECT_EQ(covered, 4868u);  // bytes 4 to 4871, without gaps
    EXPECT_EQ(host.named("SaveDeviceHistory").front()->bytes, record);
}

TEST_F(AcquisitionTest, OverlappingRegistersAreStoredInBothBlocks) {
    run_round();
    // Register 4150 is 0x1036, the 55th register of the block at 0x1000. It is stored at 360 + 2 *
    // 54 = 468 by state 17, and again at 360 + 216 = 576 as the first register of state 18.
    const std::string record = last_published();
    // Registers 4150..4203 arrive with states 17 and 18.
    for (int r = 4150; r <= 4203; ++r) {
        EXPECT_EQ(record_word(record, 468u + 2u * static_cast<std::size_t>(r - 4150)),
                  address_pattern(r));
        EXPECT_EQ(record_word(record, 576u + 2u * static_cast<std::size_t>(r - 4150)),
                  address_pattern(r));
    }
}

TEST_F(AcquisitionTest, ErrorStopsRoundAndNextRefreshRestartsAtFirstBlock) {
    run_round();
    const std::string first = last_published();
    host.clear();
    unit.requests.clear();

    // The unit changes, then fails on the 10th block of the next round.
    for (auto& w : unit.registers) w = static_cast<std::uint16_t>(w ^ 0x5A5A);
    // The index counts from zero, so 9 selects the tenth request of this round, the block at
    // 0x10A2 that state 11 + 9 = 20 asks for.
    unit.fail_if = [](const runtime::ModbusRequest&, std::size_t i) { return i == 9; };
    testing::internal::CaptureStdout();
    run_round();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SPModbus get error\n"),
              std::string::npos);
    EXPECT_EQ(unit.requests.size(), 10u);  // nothing is requested after the failure
    EXPECT_TRUE(host.named("SendSP").empty());
    EXPECT_TRUE(host.named("SaveDeviceHistory").empty());
    EXPECT_EQ(dev.step_, 20);
    // Blocks 1..9 hold the new round, the rest the previous one; the stamp is untouched.
    const std::string partial = dev.record();
    EXPECT_EQ(record_word(partial, 4),
              static_cast<std::uint16_t>(address_pattern(0x0100) ^ 0x5A5A));
    // Offset 1008 is 360 + 3 * 216, the start of the block that failed, so it must still hold the
    // first round's word.
    EXPECT_EQ(record_word(partial, 1008), record_word(first, 1008));
    EXPECT_EQ(partial.substr(4872), first.substr(4872));

    unit.fail_if = nullptr;
    run_round();
    // The list was not cleared after the failed round, so index 10 is the first request of the new
    // one. It starts at 0x0100 again rather than at the block that failed.
    EXPECT_EQ(unit.requests[10].address, 0x0100);
    ASSERT_EQ(host.named("SendSP").size(), 1u);
    EXPECT_EQ(record_word(last_published(), 1008),
              static_cast<std::uint16_t>(address_pattern(0x10A2) ^ 0x5A5A));
}

TEST_F(AcquisitionTest, ReplyOutsidePollingAndWriteStatesChangesNothing) {
    // The values 10 and 49 sit just outside the polling states 11 to 48, and 205, 207, 209 and 211
    // sit on either side of the write states 206 and 210.
    for (int state : {0, 10, 49, 205, 207, 209, 211, 310, 320}) {
        SCOPED_TRACE(state);
        dev.step_ = state;
        const std::string before = dev.record();
        // A return of 1 means that the reply finished nothing; a completed round or an answered
        // write returns 0.
        EXPECT_EQ(dev.process_payload(dev.rsp_words_, 84), 1);
        EXPECT_EQ(dev.step_, state);
        EXPECT_EQ(dev.record(), before);
        EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Pending);
    }
    EXPECT_TRUE(unit.requests.empty());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(AcquisitionTest, LastBlockCompletesRoundAndReturnsZero) {
    dev.step_ = 48;
    for (int i = 0; i < 24; ++i) dev.rsp_words_[i] = static_cast<unsigned short>(0x100 + i);
    EXPECT_EQ(dev.process_payload(dev.rsp_words_, 24), 0);
    EXPECT_EQ(record_word(dev.record(), 4824), 0x100);
    // The 24th word is 0x100 + 23 = 0x117 and lands at 4824 + 2 * 23 = 4870.
    EXPECT_EQ(record_word(dev.record(), 4870), 0x117);
    EXPECT_EQ(host.named("SendSP").size(), 1u);
    EXPECT_EQ(dev.step_, 48);
}

TEST_F(AcquisitionTest, WriteConfirmations) {
    struct Case {
        const char* what;
        int state;
        int echo;
        unsigned short w0, w1;
        tarvex::WriteOutcome expected;
    };
    // In state 206 the first reply word is compared with write_echo_. In state 210 the first word
    // must be function 16 and the second must equal write_echo_, which then holds the quantity.
    // The 0xFFFF row would fail if the word were widened as a signed -1.
    const Case cases[] = {
        {"single write echoed", 206, 1, 1, 0, tarvex::WriteOutcome::Confirmed},
        {"single write other value", 206, 1, 2, 0, tarvex::WriteOutcome::Mismatched},
        {"single write, word compared unsigned", 206, 0xFFFF, 0xFFFF, 0,
         tarvex::WriteOutcome::Confirmed},
        {"multiple write echoed", 210, 4, 16, 4, tarvex::WriteOutcome::Confirmed},
        {"multiple write other quantity", 210, 4, 16, 3, tarvex::WriteOutcome::Mismatched},
        {"multiple write other function", 210, 4, 6, 4, tarvex::WriteOutcome::Mismatched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        dev.step_ = c.state;
        dev.write_echo_ = c.echo;
        // Going back to Pending keeps the outcome of the previous row from passing for this one.
        dev.write_result_ = tarvex::WriteOutcome::Pending;
        dev.rsp_words_[0] = c.w0;
        dev.rsp_words_[1] = c.w1;
        EXPECT_EQ(dev.process_payload(dev.rsp_words_, 2), 0);
        EXPECT_EQ(dev.write_result_, c.expected);
        // Reset is the one host call for a mismatched reply as well as for a confirmed one, and
        // nothing is published.
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].name, "Reset");
        EXPECT_EQ(dev.step_, c.state);
    }
}

TEST_F(AcquisitionTest, RefreshAbandonsAWriteUnderWay) {
    dev.step_ = 206;
    run_round();
    // The round takes over the state, so the write is never judged and its outcome stays Pending.
    EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Pending);
    EXPECT_EQ(host.named("SendSP").size(), 1u);
}
