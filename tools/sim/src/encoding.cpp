/*
 * Converts numbers to and from 16-bit register words in six encodings. Scaled integer encodings
 * share one table of scale and raw limits, which the range text, the check and the clamp all use;
 * floats and bits are handled apart. A value should pass encodable or clamp_to_encoding before
 * encode, which does no range check of its own.
 */
#include "encoding.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarvex_sim {
namespace {

// The limits apply to the raw integer after scaling, not to the value: a scale of 100 and a
// highest raw of 65535 allow values up to 655.35.
struct IntegerRange {
  double scale;
  double lowest;
  double highest;
};

// Integer encodings as (scale, lowest raw, highest raw).
bool integer_range(Encoding encoding, IntegerRange& range) {
  switch (encoding) {
    case Encoding::kInt32Hundredths: range = {100.0, -2147483648.0, 2147483647.0}; return true;
    case Encoding::kUInt16: range = {1.0, 0.0, 65535.0}; return true;
    case Encoding::kUInt16Hundredths: range = {100.0, 0.0, 65535.0}; return true;
    case Encoding::kInt16Tenths: range = {10.0, -32768.0, 32767.0}; return true;
    case Encoding::kBit: range = {1.0, 0.0, 1.0}; return true;
    // A float has no raw integer range, so range stays untouched and the result is false; callers
    // deal with floats first.
    case Encoding::kFloat32: break;
  }
  return false;
}

// Ten significant digits are just enough for the longest limit, 21474836.47.
std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

int register_count(Encoding encoding) {
  switch (encoding) {
    case Encoding::kFloat32:
    case Encoding::kInt32Hundredths:
    case Encoding::kBit: return 2;
    case Encoding::kUInt16:
    case Encoding::kUInt16Hundredths:
    case Encoding::kInt16Tenths: return 1;
  }
  return 1;
}

const char* encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::kFloat32: return "float32";
    case Encoding::kInt32Hundredths: return "int32/100";
    case Encoding::kUInt16: return "uint16";
    case Encoding::kUInt16Hundredths: return "uint16/100";
    case Encoding::kInt16Tenths: return "int16/10";
    case Encoding::kBit: return "bit";
  }
  return "?";
}

// Divides the raw limits by the scale, so int16/10 reads "-3276.8 .. 3276.7".
std::string encoding_range(Encoding encoding) {
  if (encoding == Encoding::kFloat32) return "a finite single-precision value";
  if (encoding == Encoding::kBit) return "0/1 or false/true";
  IntegerRange r{};
  integer_range(encoding, r);
  return number_text(r.lowest / r.scale) + " .. " + number_text(r.highest / r.scale);
}

bool encodable(Encoding encoding, double value) {
  if (!std::isfinite(value)) return false;
  if (encoding == Encoding::kFloat32) return std::fabs(value) <= static_cast<double>(FLT_MAX);
  if (encoding == Encoding::kBit) return value == 0.0 || value == 1.0;
  IntegerRange r{};
  integer_range(encoding, r);
  // Rounds as encode does before comparing, so for uint16/100 the value 655.354 becomes 65535 and
  // fits, while 655.36 becomes 65536 and does not.
  const double raw = std::round(value * r.scale);
  return raw >= r.lowest && raw <= r.highest;
}

// Infinities end at the nearest limit and NaN becomes 0. A value in range comes back unrounded,
// since encode rounds it: for uint16/100, 700 gives 655.35 and 1.234 stays 1.234.
double clamp_to_encoding(Encoding encoding, double value) {
  if (std::isnan(value)) return 0.0;
  if (encoding == Encoding::kFloat32) {
    const double limit = static_cast<double>(FLT_MAX);
    return value > limit ? limit : (value < -limit ? -limit : value);
  }
  if (encoding == Encoding::kBit) return value >= 0.5 ? 1.0 : 0.0;
  IntegerRange r{};
  integer_range(encoding, r);
  const double raw = std::round(value * r.scale);
  if (raw < r.lowest) return r.lowest / r.scale;
  if (raw > r.highest) return r.highest / r.scale;
  return value;
}

// The value must already fit, as the casts do not check. The one-register encodings and kBit leave
// words[1] as it was.
void encode(Encoding encoding, double value, std::uint16_t words[2]) {
  switch (encoding) {
    case Encoding::kFloat32: {
      const float f = static_cast<float>(value);
      std::uint32_t pattern = 0;
      // Copies the bits of the float; a cast to an integer would convert the number instead.
      std::memcpy(&pattern, &f, sizeof pattern);
      words[0] = high_word(pattern);
      words[1] = low_word(pattern);
      return;
    }
    case Encoding::kInt32Hundredths: {
      // Going through the signed type keeps negatives in two's complement: -1.5 becomes -150, with
      // the pattern 0xFFFFFF6A.
      const auto raw = static_cast<std::int32_t>(std::llround(value * 100.0));
      const auto pattern = static_cast<std::uint32_t>(raw);
      words[0] = high_word(pattern);
      words[1] = low_word(pattern);
      return;
    }
    case Encoding::kUInt16: words[0] = static_cast<std::uint16_t>(std::lround(value)); return;
    case Encoding::kUInt16Hundredths:
      words[0] = static_cast<std::uint16_t>(std::lround(value * 100.0));
      return;
    case Encoding::kInt16Tenths: {
      // -12.5 becomes -125 and is stored as 65411.
      const auto raw = static_cast<std::int16_t>(std::lround(value * 10.0));
      words[0] = static_cast<std::uint16_t>(raw);
      return;
    }
    case Encoding::kBit: words[0] = value != 0.0 ? 1 : 0; return;
  }
}

// The inverse of encode up to its rounding. words[1] is read for the two 32-bit encodings alone.
double decode(Encoding encoding, const std::uint16_t words[2]) {
  switch (encoding) {
    case Encoding::kFloat32: {
      const std::uint32_t pattern = join_words(words[0], words[1]);
      float f = 0.0f;
      std::memcpy(&f, &pattern, sizeof f);
      return f;
    }
    case Encoding::kInt32Hundredths:
      return static_cast<std::int32_t>(join_words(words[0], words[1])) / 100.0;
    case Encoding::kUInt16: return words[0];
    case Encoding::kUInt16Hundredths: return words[0] / 100.0;
    // The signed cast brings the sign back: 65411 becomes -125 and then -12.5.
    case Encoding::kInt16Tenths: return static_cast<std::int16_t>(words[0]) / 10.0;
    case Encoding::kBit: return words[0] != 0 ? 1.0 : 0.0;
  }
  return 0.0;
}

}  // namespace tarvex_sim
