// The record is a stored and exchanged format: its decoders must agree with the
// unit's encodings exactly.

#include <gtest/gtest.h>

#include <cstring>

#include "driver/tarvex_ori_data.h"

namespace {

// Two registers as the unit sends them, placed as the acquisition stores them.
void store_registers(unsigned char* at, std::uint16_t first, std::uint16_t second) {
    std::memcpy(at, &first, 2);
    std::memcpy(at + 2, &second, 2);
}

}  // namespace

TEST(RecordDecode, HighRegisterFirstEncodings) {
    unsigned char bytes[5] = {};
    // Offset 1: decoders must not rely on alignment.
    store_registers(bytes + 1, 0x4366, 0x0000);
    EXPECT_EQ(bytes[1], 0x66);
    EXPECT_EQ(bytes[2], 0x43);
    EXPECT_FLOAT_EQ(tarvex::float_hi_first(bytes + 1), 230.0f);
    EXPECT_EQ(tarvex::u32_hi_first(bytes + 1), 0x43660000u);

    store_registers(bytes + 1, 0xFFFF, 0xFF9C);
    EXPECT_EQ(tarvex::s32_hi_first(bytes + 1), -100);
    EXPECT_EQ(tarvex::s16_at(bytes + 3), -100);
    EXPECT_EQ(tarvex::reg_at(bytes + 3), 0xFF9C);
}

TEST(RecordLayout, AlarmBitsAndCircuitPlacement) {
    TARVEX_ORI_Data_t r{};
    auto* base = reinterpret_cast<unsigned char*>(&r);
    // Bit 0 of in_a_alarm (C-phase loss) is bit 0 of the word at 354; bit 31 is bit 15 at 352.
    store_registers(base + 352, 0x8000, 0x0001);
    const std::uint32_t bits = tarvex::u32_hi_first(&r.in_a_alarm);
    EXPECT_EQ(bits & 1u, 1u);
    EXPECT_EQ(bits >> 31, 1u);
    EXPECT_EQ(bits & 0x7FFFFFFEu, 0u);

    // Circuit 4 of side B: chunk 1, circuit slot 0, record bytes 2304..2339.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&r.out_b_chunk[1].circuit[0]) - base, 2304);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&r.out_b_chunk[1].circuit[1]) - base, 2340);
    // The stamp's last byte, the second, is the record's last byte.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&r.stamp.second) - base, 4878);
}
