#pragma once
// Test fixtures speak in the unit's terms: register addresses and the values the unit
// puts there. These encoders are written from the unit's register map, independently
// of the driver's decoders, so that a mistake in either shows as a difference.

#include <cstdint>
#include <cstring>
#include <string>

#include "support/recording.h"

namespace testing_unit {

// A float as the unit sends it: IEEE single, high register first.
void put_float(runtime::FakeUnit& unit, int address, float value);
// A 32-bit value, high register first.
void put_u32(runtime::FakeUnit& unit, int address, std::uint32_t value);
inline void put_s32(runtime::FakeUnit& unit, int address, std::int32_t value) {
    put_u32(unit, address, static_cast<std::uint32_t>(value));
}
inline void put(runtime::FakeUnit& unit, int address, std::uint16_t value) {
    unit.registers.at(static_cast<std::size_t>(address)) = value;
}
// Fills every register a poll round reads with a value derived from its address.
void fill_with_address_pattern(runtime::FakeUnit& unit);
inline std::uint16_t address_pattern(int address) {
    return static_cast<std::uint16_t>(address * 7 + 3);
}

// A record's 16-bit little-endian word at a byte offset.
inline std::uint16_t record_word(const std::string& record, std::size_t offset) {
    std::uint16_t w;
    std::memcpy(&w, record.data() + offset, 2);
    return w;
}

}  // namespace testing_unit
