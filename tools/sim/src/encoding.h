// Register encodings of the unit: how an engineering value becomes register
// words. Every multi-register quantity is sent high register first.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex_sim {

enum class Encoding {
  kFloat32,           // IEEE-754 single, high register first (2 registers)
  kInt32Hundredths,   // signed 32-bit, high register first, value x 100
  kUInt16,            // unsigned word, whole units
  kUInt16Hundredths,  // unsigned word, value x 100
  kInt16Tenths,       // signed (two's complement) word, value x 10
  kBit,               // one bit of a 32-bit bit word, high register first
};

// Registers a value of this encoding occupies (a bit word counts as its two).
int register_count(Encoding encoding);

const char* encoding_name(Encoding encoding);

// Human-readable range of engineering values the encoding can carry.
std::string encoding_range(Encoding encoding);

// True when `value` is finite and fits the encoding after rounding to its
// resolution.
bool encodable(Encoding encoding, double value);

// Nearest value the encoding can carry (used when drift wanders off range).
double clamp_to_encoding(Encoding encoding, double value);

// Encodes a value that `encodable` accepts into words[0..register_count-1]
// (for kBit: words[0] = 1 when the bit is set, 0 otherwise).
void encode(Encoding encoding, double value, std::uint16_t words[2]);

// Inverse of `encode` for the numeric encodings, as the unit's reader would.
double decode(Encoding encoding, const std::uint16_t words[2]);

// Word helpers for the unit's high-register-first 32-bit layout.
inline std::uint16_t high_word(std::uint32_t v) { return static_cast<std::uint16_t>(v >> 16); }
inline std::uint16_t low_word(std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }
inline std::uint32_t join_words(std::uint16_t high, std::uint16_t low) {
  return (static_cast<std::uint32_t>(high) << 16) | low;
}

}  // namespace tarvex_sim
