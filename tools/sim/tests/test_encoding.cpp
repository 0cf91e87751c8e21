// Scenario values become the registers the unit sends, in the unit's terms.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoding.h"
#include "register_map.h"
#include "test_support.h"

namespace tarvex_sim {
namespace {

using testing::unit_from_yaml;

// One scenario text and the words expected in consecutive registers from `address` on. `shows`
// names the case in the test list and in failure messages.
struct RegisterCase {
  const char* shows;
  const char* yaml;
  std::uint16_t address;
  std::vector<std::uint16_t> words;
};

// Shown by the test runner instead of the raw bytes.
inline void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.shows; }

// Expected words are worked out by hand. Floats are split high half first: 230.0 is 0x43660000.
// Hundredths are scaled before splitting: 1000.00 becomes 100000, or 0x000186A0, and -1.0 becomes
// -100, or 0xFFFFFF9C. Three circuits share a 54-register stride, so circuit 4 starts at 0x1000 +
// 54 = 0x1036. Circuit 24 is the third in the eighth stride, which for side B starts at 0x2000 + 7
// * 54 = 0x217A. Tables with one word per circuit add the circuit number less one, as in 0x2D00 +
// 23 = 0x2D17.
const RegisterCase kRegisterCases[] = {
    {"phase voltage is a float, high register first",
     "incoming: {A: {voltage_a: 230.0}}",
     0x0100,
     {0x4366, 0x0000}},
    {"side B incoming line starts at 0x0154",
     "incoming: {B: {voltage_a: 230.0}}",
     0x0154,
     {0x4366, 0x0000}},
    {"'all' reaches both incoming lines",
     "incoming: {all: {frequency: 50.0}}",
     0x010C,
     {0x4248, 0x0000}},
    {"'all' reaches side B too", "incoming: {all: {frequency: 50.0}}", 0x0160, {0x4248, 0x0000}},
    {"last extra value of side B", "incoming: {B: {load_pct_c: 0.1}}", 0x01A6, {0x3DCC, 0xCCCD}},
    {"incoming energy in hundredths, high register first",
     "incoming: {A: {active_energy_a: 1000.00}}",
     0x0134,
     {0x0001, 0x86A0}},
    {"negative incoming energy is two's complement",
     "incoming: {A: {reactive_energy_total: -1.0}}",
     0x0142,
     {0xFFFF, 0xFF9C}},
    {"cabinet temperature and humidity are plain words",
     "cabinet: {temperature: 26, humidity: 45}",
     0x01A8,
     {0x001A, 0x002D}},
    {"main switch closed is bit 0, in the second register",
     "main: {switch_closed: true}",
     0x01B0,
     {0x0000, 0x0001}},
    {"switch alarm and surge alarm are bits 1 and 2",
     "main: {switch_closed: false, switch_alarm: true, surge_alarm: yes}",
     0x01B0,
     {0x0000, 0x0006}},
    {"alarm bit 0 lands in the second register",
     "incoming: {A: {alarms: [c_phase_loss]}}",
     0x01B2,
     {0x0000, 0x0001}},
    {"alarm bit 15 is the top of the second register",
     "incoming: {A: {alarms: [c_phase_overcurrent_1]}}",
     0x01B2,
     {0x0000, 0x8000}},
    {"alarm bit 16 is the bottom of the first register",
     "incoming: {A: {alarms: [b_phase_overcurrent_1]}}",
     0x01B2,
     {0x0001, 0x0000}},
    {"wiring error is bit 31 of side B",
     "incoming: {B: {alarms: [wiring_error]}}",
     0x01B4,
     {0x8000, 0x0000}},
    {"alarms as a mapping",
     "incoming: {B: {alarms: {a_phase_loss: true, b_phase_loss: false}}}",
     0x01B4,
     {0x0000, 0x0004}},
    {"circuit 1 record starts at 0x1000",
     "circuits: {A: {'1': {voltage: 230.0}}}",
     0x1000,
     {0x4366, 0x0000}},
    {"circuit 4 starts the second 54-register stride",
     "circuits: {A: {'4': {voltage: 230.0}}}",
     0x1036,
     {0x4366, 0x0000}},
    {"circuit 24 of side B, power factor",
     "circuits: {B: {'24': {power_factor: 0.5}}}",
     0x21A8,
     {0x3F00, 0x0000}},
    {"circuit energy is an unsigned word in hundredths",
     "circuits: {A: {'2': {active_energy: 123.45}}}",
     0x101E,
     {12345}},
    {"circuit harmonic and load follow the energies",
     "circuits: {A: {'1': {harmonic: 7, load_pct: 64}}}",
     0x1010,
     {7, 64}},
    {"circuit kWh counter, two registers per circuit",
     "circuits: {A: {'5': {kwh: 1000.00}}}",
     0x4308,
     {0x0001, 0x86A0}},
    {"side B kWh counters start at 0x4700",
     "circuits: {B: {'1': {kwh: 0.99}}}",
     0x4700,
     {0x0000, 0x0063}},
    {"circuit temperature in tenths, signed",
     "circuits: {A: {'1': {temperature: -10.0}}}",
     0x2C00,
     {0xFF9C}},
    {"side B circuit 24 temperature",
     "circuits: {B: {'24': {temperature: 23.1}}}",
     0x2D17,
     {0x00E7}},
    {"state words", "circuits: {A: {'1': {state: 5}}, B: {'24': {state: 9}}}", 0x4000, {5}},
    {"side B state words start at 0x4200", "circuits: {B: {'24': {state: 9}}}", 0x4217, {9}},
    {"circuit currents list", "circuits: {B: {'3': {list_current: 17}}}", 0x6302, {17}},
    {"switch-input voltage", "circuits: {A: {'24': {switch_voltage: 220}}}", 0x2917, {220}},
    {"switch-input state", "circuits: {B: {'1': {switch_state: 1}}}", 0x5100, {1}},
    {"OF state", "circuits: {A: {'7': {of: 1}}}", 0x5206, {1}},
    {"SD state", "circuits: {B: {'12': {sd: 1}}}", 0x550B, {1}},
    {"raw registers, single and consecutive",
     "registers: {'0x01AA': 7, '0x0010': [1, 2, 0xBEEF]}",
     0x0010,
     {1, 2, 0xBEEF}},
    {"raw register beats a signal",
     "incoming: {A: {voltage_a: 230.0}}\nregisters: {'0x0101': 0x1234}",
     0x0100,
     {0x4366, 0x1234}},
};

class ScenarioRegisters : public ::testing::TestWithParam<RegisterCase> {};

// Each row builds its own unit, so values cannot leak from one case to the next.
TEST_P(ScenarioRegisters, LandWhereTheUnitSendsThem) {
  const RegisterCase& c = GetParam();
  const Unit unit = unit_from_yaml(c.yaml);
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const auto address = static_cast<std::uint16_t>(c.address + i);
    EXPECT_EQ(unit.image().get(address), c.words[i])
        << c.shows << " at register 0x" << std::hex << address;
  }
}

// gtest needs distinct names within a suite, so the names made from `shows` must differ; keep this
// in mind when adding a row.
INSTANTIATE_TEST_SUITE_P(Cases, ScenarioRegisters, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& p) { return testing::case_name(p.param.shows); });

// The narrower setting wins: a side's "all" beats the general one, a range beats the side's "all"
// and a single circuit beats the range. Circuit 3 of side A therefore gets 15, its neighbours in
// 1-6 get 9, the rest of the side 5, and side B keeps 4. The single circuit stands before the
// range in the text, so its win cannot come from being written last.
TEST(ScenarioRegisters, CircuitDefaultsRangesAndOverrides) {
  const Unit unit = unit_from_yaml(
      "circuits:\n"
      "  all: {list_current: 4}\n"
      "  A:\n"
      "    all: {list_current: 5}\n"
      "    '3': {list_current: 15}\n"  // a single circuit beats the range around it
      "    '1-6': {list_current: 9}\n");
  // Circuits count from 1 and registers from 0, so circuit 24 is at 0x6017 and 0x6018 is the first
  // register past the side.
  const auto a = [&](int n) {
    return unit.image().get(static_cast<std::uint16_t>(0x6000 + n - 1));
  };
  const auto b = [&](int n) {
    return unit.image().get(static_cast<std::uint16_t>(0x6300 + n - 1));
  };
  EXPECT_EQ(a(1), 9);
  EXPECT_EQ(a(3), 15);
  EXPECT_EQ(a(6), 9);
  EXPECT_EQ(a(7), 5);
  EXPECT_EQ(a(24), 5);
  EXPECT_EQ(b(3), 4);
  EXPECT_EQ(b(24), 4);
  // Nothing outside the 24 circuits was touched.
  EXPECT_EQ(unit.image().get(0x6018), 0);
}

// The three alarms are bits 31, 0 and 2, together 0x80000005. Side A clears bit 2 and is left with
// 0x80000001, split high half first into 0x8000 and 0x0001. Side B still has 0x0005 in its low
// half, so the change must not spill over.
TEST(ScenarioRegisters, ClearingOneAlarmBitKeepsTheOthers) {
  const Unit unit = unit_from_yaml(
      "incoming:\n"
      "  all: {alarms: [wiring_error, c_phase_loss, a_phase_loss]}\n"
      "  A: {alarms: {a_phase_loss: false}}\n");
  EXPECT_EQ(unit.image().get(0x01B2), 0x8000);
  EXPECT_EQ(unit.image().get(0x01B3), 0x0001);
  EXPECT_EQ(unit.image().get(0x01B4), 0x8000);
  EXPECT_EQ(unit.image().get(0x01B5), 0x0005);
}

struct RangeCase {
  Encoding encoding;
  double value;
  bool fits;
};

TEST(Encoding, RangeEdgesAfterRounding) {
  const RangeCase cases[] = {
      {Encoding::kUInt16Hundredths, 655.35, true},
      {Encoding::kUInt16Hundredths, 655.36, false},
      {Encoding::kUInt16Hundredths, -0.01, false},
      {Encoding::kUInt16Hundredths, -0.004, true},
      {Encoding::kInt16Tenths, -3276.8, true},
      {Encoding::kInt16Tenths, -3276.9, false},
      {Encoding::kInt16Tenths, 3276.7, true},
      {Encoding::kInt16Tenths, 3276.8, false},
      {Encoding::kUInt16, 65535, true},
      {Encoding::kUInt16, 65535.6, false},
      {Encoding::kInt32Hundredths, 21474836.47, true},
      {Encoding::kInt32Hundredths, 21474836.48, false},
      {Encoding::kFloat32, 3.4e38, true},
      {Encoding::kFloat32, 3.5e38, false},
      {Encoding::kBit, 1, true},
      {Encoding::kBit, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodable(c.encoding, c.value), c.fits)
        << encoding_name(c.encoding) << " " << c.value;
  }
}

TEST(Encoding, RoundsToTheRegisterResolution) {
  std::uint16_t w[2] = {0, 0};
  encode(Encoding::kUInt16Hundredths, 0.29, w);  // 28.999... before rounding
  EXPECT_EQ(w[0], 29);
  encode(Encoding::kInt16Tenths, 23.14, w);
  EXPECT_EQ(w[0], 231);
  // -0.015 is -1.5 hundredths and goes to -2: halves move away from zero.
  encode(Encoding::kInt32Hundredths, -0.015, w);
  EXPECT_EQ(join_words(w[0], w[1]), static_cast<std::uint32_t>(-2));
  // Rounding halves to the even neighbour would give 26 here.
  encode(Encoding::kUInt16, 26.5, w);
  EXPECT_EQ(w[0], 27);
}

// Wrapping would be worse than clamping: 700.0 is 70000 hundredths, which cut to 16 bits leaves
// 4464 and would read as 44.64. The last check makes sure that a value within range passes
// unchanged.
TEST(Encoding, DriftOffRangeIsClampedNotWrapped) {
  EXPECT_EQ(clamp_to_encoding(Encoding::kUInt16Hundredths, 700.0), 655.35);
  EXPECT_EQ(clamp_to_encoding(Encoding::kUInt16, -3.0), 0.0);
  EXPECT_EQ(clamp_to_encoding(Encoding::kInt16Tenths, -5000.0), -3276.8);
  EXPECT_EQ(clamp_to_encoding(Encoding::kUInt16, 12.0), 12.0);
}

TEST(RegisterMap, ReservedAndTrailingRegistersExistButNothingBetweenAreas) {
  // No scenario is loaded, so existence must come from the register map and not from values having
  // been set.
  const RegisterImage image;
  EXPECT_TRUE(image.exists(0x01AC, 4));    // never read by a poll round, still answered
  EXPECT_TRUE(image.exists(0x117A, 108));  // last side A block runs 54 past circuit 24
  EXPECT_TRUE(image.exists(0x217A, 108));
  // The 108 registers from 0x117A end at 0x11E5. One more leaves the block, and a span counts as
  // existing only if all of it does.
  EXPECT_FALSE(image.exists(0x117A, 109));
  EXPECT_FALSE(image.exists(0x01B6, 1));
  EXPECT_FALSE(image.exists(0x6030, 1));
  // The second register would be 0x10000; the sum must not wrap round to address 0.
  EXPECT_FALSE(image.exists(0xFFFF, 2));
}

// Walks the whole signal list and looks each path up again, so that listing and lookup cannot
// drift apart. The total at the end catches signals that drop out of the list, which the loop
// alone would not notice.
TEST(RegisterMap, EverySignalPathResolvesToItself) {
  int count = 0;
  for_each_signal([&](const std::string& path, const SignalRef& ref) {
    ++count;
    std::string why;
    const auto resolved = resolve_signal(path, &why);
    // Inside the lambda a failed ASSERT leaves just this call. That protects the uses of
    // `resolved` below while the walk goes on to the next signal.
    ASSERT_TRUE(resolved.has_value()) << path << ": " << why;
    EXPECT_EQ(resolved->address, ref.address) << path;
    EXPECT_EQ(resolved->bit, ref.bit) << path;
    EXPECT_TRUE(RegisterImage().exists(ref.address,
                                       static_cast<std::uint32_t>(register_count(ref.encoding))))
        << path;
  });
  // 2 x 42 incoming values, 2 cabinet, 3 main bits, 2 x 32 alarm bits, 2 x 24 x 18 circuit values.
  EXPECT_EQ(count, 84 + 2 + 3 + 64 + 864);
}

TEST(RegisterMap, NoTwoSignalsShareARegister) {
  // One counter for each of the 65536 possible addresses.
  std::vector<int> owner(0x10000, 0);
  for_each_signal([&](const std::string& path, const SignalRef& ref) {
    if (ref.encoding == Encoding::kBit) return;  // bit words are shared by design
    for (int i = 0; i < register_count(ref.encoding); ++i) {
      // The old count is compared before it is raised, so the second signal to claim a register
      // fails. A two-register signal claims both of its addresses.
      EXPECT_EQ(owner[ref.address + i]++, 0) << path << " overlaps another signal";
    }
  });
}

}  // namespace
}  // namespace tarvex_sim
