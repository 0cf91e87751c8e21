/*
 * Writes 32-bit values and a whole-address-space pattern into the fake unit's registers; put_float
 * passes the float's raw bits to put_u32, which splits them over two consecutive addresses, upper
 * half first.
 */
#include "support/unit_image.h"

namespace testing_unit {

void put_float(runtime::FakeUnit& unit, int address, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(unit, address, bits);
}

void put_u32(runtime::FakeUnit& unit, int address, std::uint32_t value) {
    put(unit, address, static_cast<std::uint16_t>(value >> 16));
    put(unit, address + 1, static_cast<std::uint16_t>(value & 0xFFFF));
}

void fill_with_address_pattern(runtime::FakeUnit& unit) {
    for (int a = 0; a < 0x10000; ++a)
        unit.registers[static_cast<std::size_t>(a)] = address_pattern(a);
}

}  // namespace testing_unit
