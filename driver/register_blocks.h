/*
 * Maps each polling state to the registers to request and to the place in the data record where
 * their copy belongs. A lookup turns a state into its table row by plain subtraction, so the rows
 * must stay in state order. A compile-time check holds the table and the record layout together:
 * it walks the rows in order and confirms both the state numbering and the byte offsets.
 */
#pragma once
// The unit's register blocks in polling order: one row per request of a poll round.
// The state is the value of step_ while the block's reply is awaited.

#include <array>
#include <cstddef>

#include "driver/tarvex_ori_data.h"

namespace tarvex {

struct RegisterBlock {
    int state;
    int start;           // first register
    // Registers are 16 bits wide, so a block fills 2 * count bytes of the record: 84 registers
    // take 168.
    int count;           // registers read
    std::size_t offset;  // byte offset of the copy in the record
};

constexpr int kFirstState = 11;
// Must equal kFirstState plus the number of rows minus 1, here 11 + 38 - 1 = 48. The tiling check
// does not compare it, so change it together with the table.
constexpr int kLastState = 48;

// Chunk requests overlap: starts advance by 0x36 = 54 registers while 108 are read, so the second
// half of one chunk is read again as the first half of the next. Each copy still has its own full
// 216 bytes in the record.
constexpr std::array<RegisterBlock, 38> kRegisterBlocks{{
    {11, 0x0100, 84, offsetof(TARVEX_ORI_Data_t, in_a)},
    {12, 0x0154, 84, offsetof(TARVEX_ORI_Data_t, in_b)},
    {13, 0x01A8, 4, offsetof(TARVEX_ORI_Data_t, cabinet_temp)},
    {14, 0x01B0, 2, offsetof(TARVEX_ORI_Data_t, main_status)},
    {15, 0x01B2, 2, offsetof(TARVEX_ORI_Data_t, in_a_alarm)},
    {16, 0x01B4, 2, offsetof(TARVEX_ORI_Data_t, in_b_alarm)},
    {17, 0x1000, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 0 * sizeof(OutlineChunk)},
    {18, 0x1036, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 1 * sizeof(OutlineChunk)},
    {19, 0x106C, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 2 * sizeof(OutlineChunk)},
    {20, 0x10A2, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 3 * sizeof(OutlineChunk)},
    {21, 0x10D8, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 4 * sizeof(OutlineChunk)},
    {22, 0x110E, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 5 * sizeof(OutlineChunk)},
    {23, 0x1144, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 6 * sizeof(OutlineChunk)},
    {24, 0x117A, 108, offsetof(TARVEX_ORI_Data_t, out_a_chunk) + 7 * sizeof(OutlineChunk)},
    {25, 0x2000, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 0 * sizeof(OutlineChunk)},
    {26, 0x2036, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 1 * sizeof(OutlineChunk)},
    {27, 0x206C, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 2 * sizeof(OutlineChunk)},
    {28, 0x20A2, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 3 * sizeof(OutlineChunk)},
    {29, 0x20D8, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 4 * sizeof(OutlineChunk)},
    {30, 0x210E, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 5 * sizeof(OutlineChunk)},
    {31, 0x2144, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 6 * sizeof(OutlineChunk)},
    {32, 0x217A, 108, offsetof(TARVEX_ORI_Data_t, out_b_chunk) + 7 * sizeof(OutlineChunk)},
    {33, 0x4000, 24, offsetof(TARVEX_ORI_Data_t, out_a_state)},
    {34, 0x4200, 24, offsetof(TARVEX_ORI_Data_t, out_b_state)},
    {35, 0x4300, 48, offsetof(TARVEX_ORI_Data_t, out_a_kwh)},
    {36, 0x4700, 48, offsetof(TARVEX_ORI_Data_t, out_b_kwh)},
    {37, 0x6000, 48, offsetof(TARVEX_ORI_Data_t, out_a_current)},
    {38, 0x6300, 48, offsetof(TARVEX_ORI_Data_t, out_b_current)},
    {39, 0x2C00, 24, offsetof(TARVEX_ORI_Data_t, out_a_temp)},
    {40, 0x2D00, 24, offsetof(TARVEX_ORI_Data_t, out_b_temp)},
    {41, 0x2900, 48, offsetof(TARVEX_ORI_Data_t, out_a_sw_volt)},
    {42, 0x2B00, 48, offsetof(TARVEX_ORI_Data_t, out_b_sw_volt)},
    {43, 0x5000, 24, offsetof(TARVEX_ORI_Data_t, out_a_sw_state)},
    {44, 0x5100, 24, offsetof(TARVEX_ORI_Data_t, out_b_sw_state)},
    {45, 0x5200, 24, offsetof(TARVEX_ORI_Data_t, out_a_of)},
    {46, 0x5300, 24, offsetof(TARVEX_ORI_Data_t, out_b_of)},
    {47, 0x5400, 24, offsetof(TARVEX_ORI_Data_t, out_a_sd)},
    {48, 0x5500, 24, offsetof(TARVEX_ORI_Data_t, out_b_sd)},
}};

// The block awaited in a polling state, or nullptr outside a poll round.
constexpr const RegisterBlock* block_for_state(int state) {
    // State 11 gives row 0 and state 48 row 37; the range test comes first so that the subtraction
    // cannot index outside the table.
    return state >= kFirstState && state <= kLastState
               ? &kRegisterBlocks[static_cast<std::size_t>(state - kFirstState)]
               : nullptr;
}

// The table must tile the record from the data id to the stamp, block after block.
constexpr bool blocks_tile_record() {
    std::size_t next = sizeof(std::uint32_t);
    for (std::size_t i = 0; i < kRegisterBlocks.size(); ++i) {
        const auto& b = kRegisterBlocks[i];
        // in_a starts at 4 and takes 168 bytes, so in_b must start at 172.
        if (b.state != kFirstState + static_cast<int>(i) || b.offset != next) return false;
        next += 2 * static_cast<std::size_t>(b.count);
    }
    // Catches rows missing at the end, which the loop alone would not notice.
    return next == offsetof(TARVEX_ORI_Data_t, stamp);
}
static_assert(blocks_tile_record(), "register blocks must fill the record without gaps");

}  // namespace tarvex
