/*
 * Turns dotted signal paths into register locations and holds one unit's register contents.
 * Constant tables describe the layout: resolve_signal searches them for a single path, while
 * build_signal_table expands them once into the list that the for_each functions walk. Both do the
 * same base-plus-offset arithmetic, so a change to one has to be made in the other. The SignalRef
 * they yield tells RegisterImage::store and load which words to touch. Which registers exist comes
 * from a separate area table that store and load do not consult, so a new signal also needs an
 * area covering it.
 */
#include "register_map.h"

#include <charconv>
#include <unordered_map>
#include <utility>

namespace tarvex_sim {
namespace {

constexpr std::uint16_t kInlineBaseA = 0x0100;
constexpr std::uint16_t kInlineBaseB = 0x0154;
// First, high register of a two-register bit word. Bits 0-15 are in the register after it, so bit
// 3 of side A's alarms is in 0x01B3 and bit 16 is in 0x01B2.
constexpr std::uint16_t kAlarmWordA = 0x01B2;
constexpr std::uint16_t kAlarmWordB = 0x01B4;
constexpr std::uint16_t kMainStatusWord = 0x01B0;

// The only source of which registers exist. The areas from 0x0000 to 0x01B5 join without a gap, so
// a read may run across several of them. The 0x01E6 registers of a circuit area are 24 records of
// 18 (432) plus 54 more. The vector is filled during static initialization, so
// existing_registers() must first run after that.
const std::vector<RegisterArea> kAreas = {
    {0x0000, 0x0100, "settings and control registers"},
    {0x0100, 0x0054, "side A incoming line"},
    {0x0154, 0x0054, "side B incoming line"},
    {0x01A8, 0x0004, "cabinet temperature, humidity, two reserved words"},
    {0x01AC, 0x0004, "reserved"},
    {0x01B0, 0x0002, "main-circuit status bits"},
    {0x01B2, 0x0002, "side A incoming-line alarm bits"},
    {0x01B4, 0x0002, "side B incoming-line alarm bits"},
    {0x1000, 0x01E6, "side A circuit records 1-24 and the 54 registers after them"},
    {0x2000, 0x01E6, "side B circuit records 1-24 and the 54 registers after them"},
    {0x2900, 0x0030, "side A switch-input voltages (24 used)"},
    {0x2B00, 0x0030, "side B switch-input voltages (24 used)"},
    {0x2C00, 0x0018, "side A circuit temperatures"},
    {0x2D00, 0x0018, "side B circuit temperatures"},
    {0x4000, 0x0018, "side A circuit alarm and switch state words"},
    {0x4200, 0x0018, "side B circuit alarm and switch state words"},
    {0x4300, 0x0030, "side A circuit active energy counters"},
    {0x4700, 0x0030, "side B circuit active energy counters"},
    {0x5000, 0x0018, "side A switch-input states"},
    {0x5100, 0x0018, "side B switch-input states"},
    {0x5200, 0x0018, "side A OF switch states"},
    {0x5300, 0x0018, "side B OF switch states"},
    {0x5400, 0x0018, "side A SD switch states"},
    {0x5500, 0x0018, "side B SD switch states"},
    {0x6000, 0x0030, "side A circuit currents (24 used)"},
    {0x6300, 0x0030, "side B circuit currents (24 used)"},
};

// One incoming line, offsets in registers from the line's first register.
struct InlineRow {
  const char* name;
  std::uint16_t offset;
  Encoding encoding;
};

// Each row takes two registers, so offsets rise by 2 and the last one, 0x52, ends the line at
// 0x53. That fills the 0x54 registers between the two bases exactly; a further row on side A would
// run into side B.
const InlineRow kInlineRows[] = {
    {"voltage_a", 0x00, Encoding::kFloat32},
    {"voltage_b", 0x02, Encoding::kFloat32},
    {"voltage_c", 0x04, Encoding::kFloat32},
    {"voltage_ab", 0x06, Encoding::kFloat32},
    {"voltage_bc", 0x08, Encoding::kFloat32},
    {"voltage_ca", 0x0A, Encoding::kFloat32},
    {"frequency", 0x0C, Encoding::kFloat32},
    {"current_a", 0x0E, Encoding::kFloat32},
    {"current_b", 0x10, Encoding::kFloat32},
    {"current_c", 0x12, Encoding::kFloat32},
    {"active_power_a", 0x14, Encoding::kFloat32},
    {"active_power_b", 0x16, Encoding::kFloat32},
    {"active_power_c", 0x18, Encoding::kFloat32},
    {"active_power_total", 0x1A, Encoding::kFloat32},
    {"reactive_power_a", 0x1C, Encoding::kFloat32},
    {"reactive_power_b", 0x1E, Encoding::kFloat32},
    {"reactive_power_c", 0x20, Encoding::kFloat32},
    {"reactive_power_total", 0x22, Encoding::kFloat32},
    {"apparent_power_a", 0x24, Encoding::kFloat32},
    {"apparent_power_b", 0x26, Encoding::kFloat32},
    {"apparent_power_c", 0x28, Encoding::kFloat32},
    {"apparent_power_total", 0x2A, Encoding::kFloat32},
    {"power_factor_a", 0x2C, Encoding::kFloat32},
    {"power_factor_b", 0x2E, Encoding::kFloat32},
    {"power_factor_c", 0x30, Encoding::kFloat32},
    {"power_factor_total", 0x32, Encoding::kFloat32},
    {"active_energy_a", 0x34, Encoding::kInt32Hundredths},
    {"active_energy_b", 0x36, Encoding::kInt32Hundredths},
    {"active_energy_c", 0x38, Encoding::kInt32Hundredths},
    {"active_energy_total", 0x3A, Encoding::kInt32Hundredths},
    {"reactive_energy_a", 0x3C, Encoding::kInt32Hundredths},
    {"reactive_energy_b", 0x3E, Encoding::kInt32Hundredths},
    {"reactive_energy_c", 0x40, Encoding::kInt32Hundredths},
    {"reactive_energy_total", 0x42, Encoding::kInt32Hundredths},
    {"neutral_earth_voltage", 0x44, Encoding::kFloat32},
    {"leakage_current", 0x46, Encoding::kFloat32},
    {"neutral_current", 0x48, Encoding::kFloat32},
    {"voltage_unbalance", 0x4A, Encoding::kFloat32},
    {"current_unbalance", 0x4C, Encoding::kFloat32},
    {"load_pct_a", 0x4E, Encoding::kFloat32},
    {"load_pct_b", 0x50, Encoding::kFloat32},
    {"load_pct_c", 0x52, Encoding::kFloat32},
};

// Incoming-line alarm word, bit n of the 32-bit value.
const std::vector<const char*> kAlarmConditions = {
    "c_phase_loss",                // 0
    "b_phase_loss",                // 1
    "a_phase_loss",                // 2
    "c_phase_undervoltage",        // 3
    "b_phase_undervoltage",        // 4
    "a_phase_undervoltage",        // 5
    "c_phase_overvoltage",         // 6
    "b_phase_overvoltage",         // 7
    "a_phase_overvoltage",         // 8
    "c_phase_undercurrent_2",      // 9
    "b_phase_undercurrent_2",      // 10
    "a_phase_undercurrent_2",      // 11
    "c_phase_undercurrent_1",      // 12
    "b_phase_undercurrent_1",      // 13
    "a_phase_undercurrent_1",      // 14
    "c_phase_overcurrent_1",       // 15
    "b_phase_overcurrent_1",       // 16
    "a_phase_overcurrent_1",       // 17
    "c_phase_overcurrent_2",       // 18
    "b_phase_overcurrent_2",       // 19
    "a_phase_overcurrent_2",       // 20
    "c_phase_overload",            // 21
    "b_phase_overload",            // 22
    "a_phase_overload",            // 23
    "voltage_unbalance",           // 24
    "current_unbalance",           // 25
    "underfrequency",              // 26
    "overfrequency",               // 27
    "neutral_earth_voltage_high",  // 28
    "zero_sequence_current_high",  // 29
    "leakage_current_high",        // 30
    "wiring_error",                // 31
};

// Signals that exist once per unit.
struct UnitRow {
  const char* path;
  std::uint16_t address;
  Encoding encoding;
  // Used by store and load only when the encoding is kBit; the other rows carry 0.
  std::uint8_t bit;
};

const UnitRow kUnitRows[] = {
    {"cabinet.temperature", 0x01A8, Encoding::kUInt16, 0},
    {"cabinet.humidity", 0x01A9, Encoding::kUInt16, 0},
    {"main.switch_closed", kMainStatusWord, Encoding::kBit, 0},  // 1 = normal
    {"main.switch_alarm", kMainStatusWord, Encoding::kBit, 1},
    {"main.surge_alarm", kMainStatusWord, Encoding::kBit, 2},
};

// Per-circuit signals: circuit n sits at base + stride * (n - 1).
struct CircuitRow {
  const char* name;
  std::uint16_t base_a;
  std::uint16_t base_b;
  // Registers from one circuit to the next, not the width of the signal. Values inside the circuit
  // record step by 18, the list of 32-bit counters by 2 and the one-word lists by 1. Circuit 3's
  // current on side A is thus at 0x1002 + 18 * 2 = 0x1026.
  std::uint16_t stride;
  Encoding encoding;
};

const CircuitRow kCircuitRows[] = {
    {"voltage", 0x1000, 0x2000, 18, Encoding::kFloat32},
    {"current", 0x1002, 0x2002, 18, Encoding::kFloat32},
    {"active_power", 0x1004, 0x2004, 18, Encoding::kFloat32},
    {"reactive_power", 0x1006, 0x2006, 18, Encoding::kFloat32},
    {"apparent_power", 0x1008, 0x2008, 18, Encoding::kFloat32},
    {"power_factor", 0x100A, 0x200A, 18, Encoding::kFloat32},
    {"active_energy", 0x100C, 0x200C, 18, Encoding::kUInt16Hundredths},
    {"reactive_energy", 0x100D, 0x200D, 18, Encoding::kUInt16Hundredths},
    // record words 0x0E and 0x0F are reserved
    {"harmonic", 0x1010, 0x2010, 18, Encoding::kUInt16},
    {"load_pct", 0x1011, 0x2011, 18, Encoding::kUInt16},
    {"state", 0x4000, 0x4200, 1, Encoding::kUInt16},
    {"kwh", 0x4300, 0x4700, 2, Encoding::kInt32Hundredths},
    {"list_current", 0x6000, 0x6300, 1, Encoding::kUInt16},
    {"temperature", 0x2C00, 0x2D00, 1, Encoding::kInt16Tenths},
    {"switch_voltage", 0x2900, 0x2B00, 1, Encoding::kUInt16},
    {"switch_state", 0x5000, 0x5100, 1, Encoding::kUInt16},
    {"of", 0x5200, 0x5300, 1, Encoding::kUInt16},  // 1 = closed (normal)
    {"sd", 0x5400, 0x5500, 1, Encoding::kUInt16},  // 0 = not tripped (normal)
};

// The segments of "a.b.c": the first few, and how many there are. No path
// of the map has more than three.
struct PathParts {
  // Views into the caller's path, valid only as long as that text is. Indexes past 2 are out of
  // bounds even when count is larger.
  std::string_view part[3];
  std::size_t count = 0;

  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return part[i]; }
};

// Keeps counting after the third segment without storing more, so "a.b.c.d" reports 4 and cannot
// pass for a three-part path. An empty path gives one empty segment.
PathParts split_path(std::string_view path) {
  PathParts parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    if (parts.count < 3) {
      parts.part[parts.count] =
          path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    }
    ++parts.count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The whole segment must be a number: "12x" stops from_chars before the end and is refused, as are
// "0" and "25" by the range check. Leading zeros pass, so "07" gives 7. The range check keeps the
// address arithmetic inside the circuit's tables.
bool parse_circuit(std::string_view text, int& n) {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, n);
  return result.ec == std::errc() && result.ptr == end && n >= 1 && n <= kCircuitsPerSide;
}

// Matches one segment without recursion. With "v*_a" against "voltage_a", the star first takes
// nothing, then grows by one character at each mismatch until "_a" lines up with the end. Only the
// latest star needs remembering, since an earlier one taking more text could not open a match that
// the later one cannot reach.
bool glob_segment(std::string_view pattern, std::string_view text) {
  // Classic iterative wildcard match with one backtrack point.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let the star swallow one more character and retry the pattern just
      // behind it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

const std::vector<RegisterArea>& register_areas() { return kAreas; }

const std::vector<const char*>& incoming_alarm_conditions() { return kAlarmConditions; }

// Unit-wide paths are compared whole first; the rest are split and sent to the incoming-line,
// alarm or circuit tables by their first segment and segment count. The search is linear, and the
// first failing stage picks the message. `why` may be null, and is left untouched on success.
std::optional<SignalRef> resolve_signal(std::string_view path, std::string* why) {
  // The message is only built for a path that fails.
  const auto fail = [&](const char* what) -> std::optional<SignalRef> {
    if (why) *why = std::string(what) + " '" + std::string(path) + "'";
    return std::nullopt;
  };
  for (const auto& row : kUnitRows) {
    if (path == row.path) return SignalRef{row.encoding, row.address, row.bit};
  }
  const auto parts = split_path(path);
  if (parts.size() >= 2 && (parts[0] == "in_a" || parts[0] == "in_b")) {
    const bool side_a = parts[0] == "in_a";
    if (parts.size() == 2) {
      for (const auto& row : kInlineRows) {
        if (parts[1] == row.name) {
          const auto base = side_a ? kInlineBaseA : kInlineBaseB;
          return SignalRef{row.encoding, static_cast<std::uint16_t>(base + row.offset), 0};
        }
      }
      return fail("unknown incoming-line signal");
    }
    if (parts.size() == 3 && parts[1] == "alarm") {
      for (std::size_t bit = 0; bit < kAlarmConditions.size(); ++bit) {
        if (parts[2] == kAlarmConditions[bit]) {
          return SignalRef{Encoding::kBit, side_a ? kAlarmWordA : kAlarmWordB,
                           static_cast<std::uint8_t>(bit)};
        }
      }
      return fail("unknown incoming-line alarm condition");
    }
    // Reached by an incoming-line path of three segments whose middle one is not "alarm", or of
    // four and more.
    return fail("unknown signal");
  }
  if (parts.size() == 3 && (parts[0] == "out_a" || parts[0] == "out_b")) {
    int n = 0;
    if (!parse_circuit(parts[1], n)) return fail("circuit number must be 1..24 in");
    for (const auto& row : kCircuitRows) {
      if (parts[2] == row.name) {
        const auto base = parts[0] == "out_a" ? row.base_a : row.base_b;
        // Circuits count from 1, hence n - 1: "out_b.12.temperature" gives 0x2D00 + 1 * 11 =
        // 0x2D0B.
        return SignalRef{row.encoding, static_cast<std::uint16_t>(base + row.stride * (n - 1)), 0};
      }
    }
    return fail("unknown circuit signal");
  }
  return fail("unknown signal");
}

namespace {

using SignalTable = std::vector<std::pair<std::string, SignalRef>>;

// Every signal path with its place, in the order for_each_signal promises.
SignalTable build_signal_table() {
  // The order of the loops below is the order callbacks see: incoming lines of both sides,
  // unit-wide signals, alarm bits of both sides, then circuits by side, signal and number. All of
  // "out_a.1.voltage" to "out_a.24.voltage" therefore comes before "out_a.1.current".
  SignalTable table;
  const char* sides[] = {"a", "b"};
  for (const char* side : sides) {
    const auto base = side[0] == 'a' ? kInlineBaseA : kInlineBaseB;
    for (const auto& row : kInlineRows) {
      table.emplace_back(std::string("in_") + side + "." + row.name,
                         SignalRef{row.encoding, static_cast<std::uint16_t>(base + row.offset), 0});
    }
  }
  for (const auto& row : kUnitRows)
    table.emplace_back(row.path, SignalRef{row.encoding, row.address, row.bit});
  for (const char* side : sides) {
    for (std::size_t bit = 0; bit < kAlarmConditions.size(); ++bit) {
      table.emplace_back(std::string("in_") + side + ".alarm." + kAlarmConditions[bit],
                         SignalRef{Encoding::kBit, side[0] == 'a' ? kAlarmWordA : kAlarmWordB,
                                   static_cast<std::uint8_t>(bit)});
    }
  }
  for (const char* side : sides) {
    for (const auto& row : kCircuitRows) {
      const auto base = side[0] == 'a' ? row.base_a : row.base_b;
      for (int n = 1; n <= kCircuitsPerSide; ++n) {
        table.emplace_back(
            std::string("out_") + side + "." + std::to_string(n) + "." + row.name,
            SignalRef{row.encoding, static_cast<std::uint16_t>(base + row.stride * (n - 1)), 0});
      }
    }
  }
  return table;
}

// Built on first use and constant from then on. The lookup in for_each_matching_signal keeps views
// and indexes into it, so it must not be changed or reordered later.
const SignalTable& signal_table() {
  static const SignalTable table = build_signal_table();
  return table;
}

}  // namespace

void for_each_signal(const std::function<void(const std::string&, const SignalRef&)>& fn) {
  for (const auto& [path, ref] : signal_table()) fn(path, ref);
}

// Without a '*' this calls `fn` at most once, and not at all for an unknown path; no error is
// reported. With one, every path is tested, so "in_*.alarm.*_phase_loss" yields six signals, three
// for each side.
void for_each_matching_signal(std::string_view pattern,
                              const std::function<void(const std::string&, const SignalRef&)>& fn) {
  // Most drift rules name one signal: look it up instead of matching all.
  if (pattern.find('*') == std::string_view::npos) {
    // The keys point at the strings inside signal_table(), which saves copying them and is sound
    // only because that table never reallocates.
    static const std::unordered_map<std::string_view, std::size_t> by_path = [] {
      std::unordered_map<std::string_view, std::size_t> m;
      const SignalTable& table = signal_table();
      for (std::size_t i = 0; i < table.size(); ++i) m.emplace(table[i].first, i);
      return m;
    }();
    if (const auto it = by_path.find(pattern); it != by_path.end()) {
      const auto& [path, ref] = signal_table()[it->second];
      fn(path, ref);
    }
    return;
  }
  for (const auto& [path, ref] : signal_table()) {
    if (signal_matches(pattern, path)) fn(path, ref);
  }
}

// Both texts must have the same number of segments. "*" alone therefore matches no signal of the
// map, as each path has at least one dot, while "cabinet.*" matches both cabinet signals.
bool signal_matches(std::string_view pattern, std::string_view path) {
  // Part by part, so that '*' never reaches across a dot.
  while (true) {
    const auto pattern_dot = pattern.find('.');
    const auto path_dot = path.find('.');
    if ((pattern_dot == std::string_view::npos) != (path_dot == std::string_view::npos))
      return false;
    if (!glob_segment(pattern.substr(0, pattern_dot), path.substr(0, path_dot))) return false;
    if (pattern_dot == std::string_view::npos) return true;
    pattern.remove_prefix(pattern_dot + 1);
    path.remove_prefix(path_dot + 1);
  }
}

namespace {

// Which of the 65536 addresses the map has, worked out once for all images.
const std::vector<bool>& existing_registers() {
  static const std::vector<bool> exists = [] {
    std::vector<bool> e(0x10000, false);
    for (const auto& area : kAreas) {
      // The 32-bit counter lets an area end at the very top of the address space; a 16-bit one
      // would wrap to 0 and never finish.
      for (std::uint32_t a = area.first; a < static_cast<std::uint32_t>(area.first) + area.count;
           ++a)
        e[a] = true;
    }
    return e;
  }();
  return exists;
}

const std::vector<std::uint16_t>& blank_words() {
  // Each image copies these zeros into its own words_, so writes to one unit do not show in
  // another.
  static const std::vector<std::uint16_t> words(0x10000, 0);
  return words;
}

}  // namespace

// Copies of ready tables: a unit is built per scenario and per fuzz input.
RegisterImage::RegisterImage() : words_(blank_words()), exists_(&existing_registers()) {}

// Tests register by register rather than by area, so a span over adjoining areas passes: 14
// registers from 0x01A8 reach 0x01B5 and all exist. One absent register fails the whole span, and
// so does a count of 0.
bool RegisterImage::exists(std::uint32_t first, std::uint32_t count) const {
  if (count == 0 || first + count > 0x10000u) return false;
  for (std::uint32_t a = first; a < first + count; ++a) {
    if (!(*exists_)[a]) return false;
  }
  return true;
}

// Changes only the words the signal owns. It neither checks the address against the map nor the
// value against the encoding; both are up to the caller.
void RegisterImage::store(const SignalRef& ref, double value) {
  std::uint16_t words[2] = {0, 0};
  encode(ref.encoding, value, words);
  if (ref.encoding == Encoding::kBit) {
    // Bits 0-15 live in the second register, bits 16-31 in the first.
    const std::uint16_t address =
        ref.bit < 16 ? static_cast<std::uint16_t>(ref.address + 1) : ref.address;
    // Only this bit changes, because other signals share the register. For "main.surge_alarm", bit
    // 2 at 0x01B0, the mask is 0x0004 in register 0x01B1; alarm bit 31 becomes 0x8000 in the first
    // register.
    const auto mask = static_cast<std::uint16_t>(1u << (ref.bit % 16));
    words_[address] = words[0] ? static_cast<std::uint16_t>(words_[address] | mask)
                               : static_cast<std::uint16_t>(words_[address] & ~mask);
    return;
  }
  // The buffer holds two words, so no encoding stored this way may need more.
  for (int i = 0; i < register_count(ref.encoding); ++i)
    words_[static_cast<std::uint16_t>(ref.address + i)] = words[i];
}

double RegisterImage::load(const SignalRef& ref) const {
  if (ref.encoding == Encoding::kBit) {
    // Joined with the first register as the high half, the mirror of store's choice of register,
    // so the bit number can be used directly as a shift.
    const std::uint32_t value =
        join_words(words_[ref.address], words_[static_cast<std::uint16_t>(ref.address + 1)]);
    return (value >> ref.bit) & 1u ? 1.0 : 0.0;
  }
  // Two words are fetched whatever the width, so a one-register signal brings its neighbour along
  // as the second. The cast wraps 0xFFFF + 1 to 0, which keeps the index inside the image.
  const std::uint16_t words[2] = {words_[ref.address],
                                  words_[static_cast<std::uint16_t>(ref.address + 1)]};
  return decode(ref.encoding, words);
}

}  // namespace tarvex_sim
