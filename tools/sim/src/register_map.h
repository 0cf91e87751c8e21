// The unit's register map as the unit documents it: which registers exist,
// and at which address and in which encoding each signal is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"

namespace tarvex_sim {

// A contiguous stretch of registers the unit answers for.
struct RegisterArea {
  std::uint16_t first;
  std::uint16_t count;
  const char* content;
};

const std::vector<RegisterArea>& register_areas();

// Where one signal lives. For kBit, `address` is the bit word's first
// (high) register and `bit` the bit number 0..31 of the 32-bit value.
struct SignalRef {
  Encoding encoding;
  std::uint16_t address;
  std::uint8_t bit;
};

// Resolves a signal path such as "in_a.voltage_a", "in_b.alarm.wiring_error",
// "cabinet.humidity", "main.surge_alarm" or "out_b.12.temperature".
// On failure returns nothing and explains why in `why`.
std::optional<SignalRef> resolve_signal(std::string_view path, std::string* why);

// Every signal path of the unit in register order, with its location.
void for_each_signal(const std::function<void(const std::string& path, const SignalRef& ref)>& fn);

// Glob match on signal paths: '*' stands for any run of characters
// within one dot-separated segment.
bool signal_matches(std::string_view pattern, std::string_view path);
// Every signal `pattern` matches, in for_each_signal's order.
void for_each_matching_signal(
    std::string_view pattern,
    const std::function<void(const std::string& path, const SignalRef& ref)>& fn);

// Names of the incoming-line alarm conditions, index = bit number.
const std::vector<const char*>& incoming_alarm_conditions();

// Side A circuit n's 18-register record starts here (side B: + 0x1000).
constexpr std::uint16_t kCircuitRecordBaseA = 0x1000;
constexpr std::uint16_t kCircuitRecordBaseB = 0x2000;
constexpr int kCircuitRecordRegisters = 18;
constexpr int kCircuitsPerSide = 24;
constexpr std::uint16_t kRoundStartRegister = 0x0100;
// Side B SD states: the last block of a poll round.
constexpr std::uint16_t kRoundEndRegister = 0x5500;

// One unit's register contents: 65536 words of which only the register
// map's areas exist.
class RegisterImage {
 public:
  RegisterImage();

  bool exists(std::uint32_t first, std::uint32_t count) const;
  std::uint16_t get(std::uint16_t address) const { return words_[address]; }
  void set(std::uint16_t address, std::uint16_t value) { words_[address] = value; }

  // Writes the engineering value of a signal as the unit encodes it. The
  // value must be encodable (see `encodable`).
  void store(const SignalRef& ref, double value);
  double load(const SignalRef& ref) const;

 private:
  std::vector<std::uint16_t> words_;
  const std::vector<bool>* exists_;  // shared by every image
};

}  // namespace tarvex_sim
