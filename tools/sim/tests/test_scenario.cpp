// Scenario files: both formats, the shapes the schema allows, one clear line
// per mistake, and drift from round to round.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "encoding.h"
#include "register_map.h"
#include "scenario.h"
#include "test_support.h"

namespace tarvex_sim {
namespace {

using testing::joined;
using testing::unit_from_yaml;

// An unknown path records a failure and yields NAN, which compares unequal to everything, so the
// caller's check fails as well and the empty optional is not dereferenced. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
double value_at(const Unit& unit, const char* path) {
  const auto ref = resolve_signal(path, nullptr);
  EXPECT_TRUE(ref.has_value()) << path;
  return ref ? unit.image().load(*ref) : NAN;
}

// The same unit is written once per format, then the two register images are compared over the
// whole 16-bit address space. The two fixed values at the end guard against both parsers being
// wrong in the same way.
TEST(ScenarioFormats, JsonAndYamlDescribeTheSameUnit) {
  const std::string yaml =
      "address: 7\n"
      "incoming: {A: {voltage_a: 231.5, active_energy_total: 42.5, alarms: [wiring_error]}}\n"
      "circuits: {B: {'2-3': {temperature: -4.5}}}\n"
      "registers: {'0x0020': [3, 4]}\n";
  const std::string json =
      "{ // comments are allowed\n"
      "  \"address\": 7,\n"
      "  \"incoming\": {\"A\": {\"voltage_a\": 231.5, \"active_energy_total\": 42.5, \"alarms\": "
      "[\"wiring_error\"]}},\n"
      "  \"circuits\": {\"B\": {\"2-3\": {\"temperature\": -4.5}}},\n"
      "  \"registers\": {\"0x0020\": [3, 4]}\n"
      "}\n";
  Scenario from_yaml, from_json;
  std::vector<std::string> errors;
  ASSERT_TRUE(parse_scenario(yaml, ScenarioFormat::kYaml, "a.yaml", from_yaml, errors))
      << joined(errors);
  ASSERT_TRUE(parse_scenario(json, ScenarioFormat::kJson, "a.json", from_json, errors))
      << joined(errors);
  // ASSERT, because the next lines index element 0.
  ASSERT_EQ(from_yaml.units.size(), 1u);
  ASSERT_EQ(from_json.units.size(), 1u);
  const Unit a(from_yaml.units[0], 1), b(from_json.units[0], 1);
  EXPECT_EQ(a.address(), 7);
  EXPECT_EQ(b.address(), 7);
  // The counter is wider than a register address: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (std::uint32_t r = 0; r < 0x10000; ++r) {
    ASSERT_EQ(a.image().get(static_cast<std::uint16_t>(r)),
              b.image().get(static_cast<std::uint16_t>(r)))
        << "register 0x" << std::hex << r;
  }
  // Temperatures are signed tenths: -4.5 becomes -45, which is 0xFFD3 in two's complement. The
  // range '2-3' starts at circuit 2, one register after circuit 1 at 0x2D00.
  EXPECT_EQ(a.image().get(0x2D01), 0xFFD3);
  // A list under a register key fills consecutive registers, so the 4 lands one past 0x0020.
  EXPECT_EQ(a.image().get(0x0021), 4);
}

TEST(ScenarioFormats, FormatFollowsTheFileName) {
  ScenarioFormat f{};
  EXPECT_TRUE(scenario_format_for("x/bench.yaml", f));
  EXPECT_EQ(f, ScenarioFormat::kYaml);
  EXPECT_TRUE(scenario_format_for("b.yml", f));
  EXPECT_EQ(f, ScenarioFormat::kYaml);
  EXPECT_TRUE(scenario_format_for("b.json", f));
  EXPECT_EQ(f, ScenarioFormat::kJson);
  EXPECT_FALSE(scenario_format_for("b.txt", f));
  // A bare "yaml" has no dot, so it counts as a name without an extension.
  EXPECT_FALSE(scenario_format_for("yaml", f));
}

TEST(ScenarioUnits, SeveralUnitsSeedAndFaultsInOneFile) {
  Scenario s;
  std::vector<std::string> errors;
  // The seed and the faults belong to the whole file and sit beside the units list, not inside an
  // entry.
  ASSERT_TRUE(
      parse_scenario("seed: 99\n"
                     "units:\n"
                     "  - {address: 1, cabinet: {humidity: 40}}\n"
                     "  - {address: 2, cabinet: {humidity: 60}}\n"
                     "faults:\n"
                     "  - {kind: bad_crc, start: 0x4000, limit: 1}\n",
                     ScenarioFormat::kYaml, "two.yaml", s, errors))
      << joined(errors);
  ASSERT_EQ(s.units.size(), 2u);
  // Humidity is kept in whole percent, so 40 reads back as 40. Different values in the two units
  // show that entries do not leak into each other.
  EXPECT_EQ(Unit(s.units[0], 1).image().get(0x01A9), 40);
  EXPECT_EQ(Unit(s.units[1], 1).image().get(0x01A9), 60);
  EXPECT_EQ(s.units[1].address, 2);
  // The optional must hold a value before it is dereferenced on the next line.
  ASSERT_TRUE(s.seed.has_value());
  EXPECT_EQ(*s.seed, 99u);
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].kind, FaultKind::kBadCrc);
}

TEST(ScenarioUnits, AnEmptyFileIsOneBlankUnitAtAddressOne) {
  Scenario s;
  std::vector<std::string> errors;
  // Empty text is valid input, not an error: the defaults supply the unit and its address.
  ASSERT_TRUE(parse_scenario("", ScenarioFormat::kYaml, "empty.yaml", s, errors)) << joined(errors);
  ASSERT_EQ(s.units.size(), 1u);
  EXPECT_EQ(s.units[0].address, 1);
  EXPECT_TRUE(s.units[0].signals.empty());
}

// One row of the table below. The message is matched as a substring, so a row pins down the
// telling part of the error and leaves the file name and position free.
struct BadScenario {
  const char* shows;
  ScenarioFormat format;
  const char* text;
  const char* message;  // a piece of the one line expected
};

// Shown by the test runner instead of the raw bytes.
inline void PrintTo(const BadScenario& c, std::ostream* os) { *os << c.shows; }

// Each text must contain exactly one mistake, since the test insists on a single error line.
// Limits follow from the encoding: circuit energy is a 16-bit count of hundredths, so 655.35 is
// the most it holds, and 700 would need 70000. Range ends are inclusive, so '1-5' and '5-9'
// collide on circuit 5. In the row that runs off an area, the first value fits at 0x01B5 and the
// second would fall at 0x01B6.
const BadScenario kBadScenarios[] = {
    {"misspelt signal", ScenarioFormat::kYaml, "incoming: {A: {voltag_a: 230}}",
     "unknown incoming-line signal 'in_a.voltag_a'"},
    {"unknown alarm condition", ScenarioFormat::kYaml, "incoming: {A: {alarms: [fire]}}",
     "unknown incoming-line alarm condition"},
    {"unknown side", ScenarioFormat::kYaml, "incoming: {C: {voltage_a: 230}}", "unknown side"},
    {"circuit 25", ScenarioFormat::kYaml, "circuits: {A: {'25': {voltage: 1}}}",
     "circuit key must be"},
    {"reversed range", ScenarioFormat::kYaml, "circuits: {A: {'8-3': {voltage: 1}}}",
     "circuit key must be"},
    {"overlapping ranges", ScenarioFormat::kYaml, "circuits: {A: {'1-5': {of: 1}, '5-9': {of: 0}}}",
     "already in another range"},
    {"circuit energy beyond its word", ScenarioFormat::kYaml,
     "circuits: {A: {'1': {active_energy: 700}}}",
     "does not fit out_a.1.active_energy (0 .. 655.35)"},
    {"negative cabinet humidity", ScenarioFormat::kYaml, "cabinet: {humidity: -1}",
     "does not fit cabinet.humidity"},
    {"text where a number belongs", ScenarioFormat::kYaml, "incoming: {A: {frequency: fifty}}",
     "wants a number or true/false, not 'fifty'"},
    {"bit given 2", ScenarioFormat::kYaml, "main: {surge_alarm: 2}",
     "does not fit main.surge_alarm"},
    {"register outside the map", ScenarioFormat::kYaml, "registers: {'0x0300': 1}",
     "not all in the unit's map"},
    {"registers running off an area", ScenarioFormat::kYaml, "registers: {'0x01B5': [1, 2]}",
     "not all in the unit's map"},
    {"register value too big", ScenarioFormat::kYaml, "registers: {'0x0010': 70000}", "0..0xFFFF"},
    {"unknown unit key", ScenarioFormat::kYaml, "cabinett: {humidity: 4}", "unknown key"},
    {"unit address 0", ScenarioFormat::kYaml, "address: 0", "unit address must be 1..247"},
    {"units list and unit keys together", ScenarioFormat::kYaml,
     "units: [{address: 2}]\ncabinet: {humidity: 1}", "belong inside its entry"},
    {"two units at one address", ScenarioFormat::kYaml, "units: [{address: 2}, {address: 2}]",
     "appears twice"},
    {"drift on nothing", ScenarioFormat::kYaml, "drift: [{signal: in_c.voltage_a, step: 1}]",
     "matches no signal"},
    {"drift that does nothing", ScenarioFormat::kYaml, "drift: [{signal: in_a.voltage_a}]",
     "does nothing"},
    {"toggling a word without alt", ScenarioFormat::kYaml,
     "drift: [{signal: out_a.1.of, toggle_every: 2}]", "wants 'alt'"},
    {"drift min above max", ScenarioFormat::kYaml,
     "drift: [{signal: in_a.frequency, step: 1, min: 5, max: 1}]", "min is above max"},
    {"unknown fault kind", ScenarioFormat::kYaml, "faults: [{kind: gremlins}]",
     "unknown fault kind 'gremlins'"},
    {"fault probability above 1", ScenarioFormat::kYaml, "faults: [{kind: no_answer, p: 1.5}]",
     "wants a probability"},
    {"broken YAML", ScenarioFormat::kYaml, "incoming: {A: [", "not valid YAML: line"},
    {"broken JSON", ScenarioFormat::kJson, "{\"incoming\": ", "not valid JSON"},
    {"duplicate JSON key", ScenarioFormat::kJson, "{\"seed\": 1, \"seed\": 2}", "not valid JSON"},
    {"duplicate YAML key", ScenarioFormat::kYaml, "seed: 1\nseed: 2\n", "given twice"},
    {"a list at the top", ScenarioFormat::kYaml, "- 1\n- 2\n", "must be a mapping"},
    {"a key with a line break in it", ScenarioFormat::kYaml, "\"cabi\\nnet\": {humidity: 4}",
     "cabi\\x0Anet: unknown key"},
};

// Adds nothing to the gtest base; it exists to tie the parameter type to the suite name.
class ScenarioMistakes : public ::testing::TestWithParam<BadScenario> {};

// Runs once per table row and checks the form of the error as well as its content: one entry,
// starting with the file name, without a line break.
TEST_P(ScenarioMistakes, GiveOneClearLineEach) {
  const BadScenario& c = GetParam();
  Scenario s;
  std::vector<std::string> errors;
  EXPECT_FALSE(parse_scenario(c.text, c.format, "bad.scn", s, errors)) << c.shows;
  // Stops here on any other count, because the checks below read errors[0].
  ASSERT_EQ(errors.size(), 1u) << c.shows << ":\n" << joined(errors);
  EXPECT_NE(errors[0].find(c.message), std::string::npos) << c.shows << ": " << errors[0];
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(errors[0].rfind("bad.scn", 0), 0u) << errors[0];
  EXPECT_EQ(errors[0].find('\n'), std::string::npos) << errors[0];
}

// The descriptions contain spaces, which gtest does not accept in test names, so they pass through
// case_name. Names must also be unique within the suite, so keep the descriptions distinct.
INSTANTIATE_TEST_SUITE_P(Cases, ScenarioMistakes, ::testing::ValuesIn(kBadScenarios),
                         [](const auto& p) { return testing::case_name(p.param.shows); });

// Three unrelated mistakes in three sections: a misspelt signal, a value out of range and an
// unknown fault kind. The parser has to carry on after the first to report all of them.
TEST(ScenarioMistakes, EveryMistakeInAFileIsReported) {
  Scenario s;
  std::vector<std::string> errors;
  EXPECT_FALSE(
      parse_scenario("incoming: {A: {voltag_a: 1}}\ncabinet: {humidity: -4}\nfaults: [{kind: x}]\n",
                     ScenarioFormat::kYaml, "bad.yaml", s, errors));
  EXPECT_EQ(errors.size(), 3u) << joined(errors);
}

// Texts a hostile or broken generator could write; each is one line, quickly.
TEST(ScenarioLimits, DeepNestingAndExpandingAliasesAreRefused) {
  // Ten plain values; each later line is a list of ten aliases to the line before. b stands for
  // 100 values, c for 1000, and i for 10^9, although the text itself stays under a kilobyte.
  std::string bomb = "a: &a [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n";
  std::string previous = "a";
  for (const std::string name : {"b", "c", "d", "e", "f", "g", "h", "i"}) {
    bomb += name + ": &" + name + " [";
    // The first alias goes in without a comma, giving "[*a, *a, ...]".
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + previous;
    bomb += "]\n";
    previous = name;
  }
  std::string block;
  // Each key is indented two spaces more than the one above, so it nests inside it. 80 levels is
  // comfortably past the limit of 64.
  for (int i = 0; i < 80; ++i) block += std::string(2 * static_cast<std::size_t>(i), ' ') + "k:\n";
  // The text is an owning std::string here, unlike in BadScenario, because these inputs are built
  // at run time.
  const struct {
    const char* shows;
    ScenarioFormat format;
    std::string text;
    const char* message;
  } cases[] = {
      {"JSON lists in lists", ScenarioFormat::kJson,
       "{\"registers\": " + std::string(3000, '[') + std::string(3000, ']') + "}",
       "nested deeper than 64 levels"},
      {"YAML flow mappings in mappings", ScenarioFormat::kYaml,
       "registers: " + std::string(3000, '{') + std::string(3000, '}'),
       "nested deeper than 64 levels"},
      {"YAML block mappings in mappings", ScenarioFormat::kYaml, block,
       "nested deeper than 64 levels"},
      {"a billion values from aliases", ScenarioFormat::kYaml, bomb, "aliases"},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_scenario(c.text, c.format, "bad.scn", s, errors)) << c.shows;
    ASSERT_EQ(errors.size(), 1u) << c.shows << ":\n" << joined(errors);
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << c.shows << ": " << errors[0];
  }
  // Quoted brackets are text, not nesting.
  Scenario s;
  // The 100 brackets sit in a YAML comment and outnumber the 64 allowed levels, so a depth check
  // that simply counted brackets would refuse this valid file.
  std::vector<std::string> errors;
  EXPECT_TRUE(parse_scenario("# " + std::string(100, '[') + "\nseed: 3\n", ScenarioFormat::kYaml,
                             "ok.yaml", s, errors))
      << joined(errors);
}

TEST(ScenarioFiles, OnlyRegularFilesOfSensibleSizeAreRead) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "tarvex_sim_files_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The fifo has no writer, so an ordinary blocking open for reading would hang the test. It has
  // to be refused without waiting for one.
  const std::string fifo = dir + "/fifo.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir + "/zero.yaml";
  // The name looks like a scenario, but the link leads to a device that never reaches end of file.
  // The type that counts is that of the target.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string huge = dir + "/huge.yaml";
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // truncate sets the size.
  std::ofstream(huge) << "seed: 1\n";
  // Growing a file with truncate pads it with zero bytes, which gives an exact size without
  // writing that much data. This one is a single byte over the limit.
  ASSERT_EQ(truncate(huge.c_str(), kMaxScenarioBytes + 1), 0);
  const std::string fits = dir + "/fits.yaml";
  std::ofstream(fits) << "seed: 1\n";
  // Exactly at the limit, to show that the limit itself is still accepted.
  ASSERT_EQ(truncate(fits.c_str(), kMaxScenarioBytes), 0);
  // The directory path is rejected for its missing extension, so the name is judged before the
  // file type.
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "not a regular file"},
      {zero, "not a regular file"},
      {dir + "/", "scenario files end in"},
      {huge, "too large"},
  };
  for (const auto& [path, message] : cases) {
    Scenario s;
    std::vector<std::string> errors;
    EXPECT_FALSE(load_scenario_file(path, s, errors)) << path;
    ASSERT_EQ(errors.size(), 1u) << path << ":\n" << joined(errors);
    EXPECT_NE(errors[0].find(message), std::string::npos) << errors[0];
  }
  std::string text;
  std::string why;
  // Only the reading step is tried here, as the zero padding after the first line is not meant to
  // be parsed.
  EXPECT_TRUE(read_scenario_text(fits, text, why)) << why;
  EXPECT_EQ(text.size(), kMaxScenarioBytes);
  // Removing the symlink deletes the link, not its target. The files must go first because rmdir
  // only removes an empty directory.
  for (const auto& path : {fifo, zero, huge, fits}) std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(ScenarioFiles, MissingFileAndUnknownExtension) {
  Scenario s;
  std::vector<std::string> errors;
  EXPECT_FALSE(load_scenario_file("/nonexistent/x.yaml", s, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cannot read"), std::string::npos) << errors[0];
  // Emptied so that the count of one below covers the second call alone.
  errors.clear();
  // This file does not exist either, yet the complaint is about the extension: the name is checked
  // before any attempt to read.
  EXPECT_FALSE(load_scenario_file("/nonexistent/x.ini", s, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(".json, .yaml or .yml"), std::string::npos) << errors[0];
}

TEST(ScenarioFiles, BenchScenarioLoadsWithAlarmsStanding) {
  Scenario s;
  std::vector<std::string> errors;
  // The directory macro must expand to a string literal, since it is joined to the file name by
  // literal concatenation.
  ASSERT_TRUE(load_scenario_file(TARVEX_SIM_SCENARIO_DIR "/bench.yaml", s, errors))
      << joined(errors);
  ASSERT_EQ(s.units.size(), 1u);
  const Unit unit(s.units[0], 1);
  // The tolerances let the bench values be tuned without touching this test, as long as they stay
  // near nominal.
  EXPECT_NEAR(value_at(unit, "in_a.voltage_a"), 230.0, 5.0);
  EXPECT_NEAR(value_at(unit, "in_a.voltage_ab"), 400.0, 5.0);
  EXPECT_NEAR(value_at(unit, "in_b.frequency"), 50.0, 0.1);
  // The four alarm words are combined with OR, so a bit standing in any of them is enough.
  EXPECT_NE(unit.image().get(0x01B2) | unit.image().get(0x01B3) | unit.image().get(0x01B4) |
                unit.image().get(0x01B5),
            0)
      << "the bench unit should show some incoming-line alarm";
  EXPECT_EQ(value_at(unit, "main.switch_closed"), 1.0);
}

// Each round is started before its value is sampled, so the first sample shows what the first
// begin_round leaves in place.
TEST(Drift, FirstRoundShowsTheScenarioThenStepsBounceInTheirBand) {
  Unit unit = unit_from_yaml(
      "incoming: {A: {voltage_a: 230.0}}\n"
      "drift: [{signal: in_a.voltage_a, step: 1.0, min: 229, max: 232}]\n");
  std::vector<double> seen;
  for (int round = 0; round < 7; ++round) {
    unit.begin_round();
    seen.push_back(value_at(unit, "in_a.voltage_a"));
  }
  // The first round applies no step. The value then climbs to the maximum of 232, turns, falls to
  // the minimum of 229 and turns again. Whole numbers are exact in floating point, so comparing
  // with == works.
  const std::vector<double> expected = {230, 231, 232, 231, 230, 229, 230};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(unit.rounds(), 7u);
}

TEST(Drift, EnergyCounterRampsInItsOwnResolution) {
  Unit unit = unit_from_yaml(
      "incoming: {A: {active_energy_total: 100.00}}\n"
      "drift: [{signal: in_a.active_energy_total, step: 0.25}]\n");
  // Three rounds make two steps, because the first leaves the start value: 100.00 + 2 * 0.25 =
  // 100.50.
  unit.begin_round();
  unit.begin_round();
  unit.begin_round();
  // The counter is 32 bits wide with the high word first; 10050 fits in the low word, so the high
  // one stays zero.
  EXPECT_EQ(unit.image().get(0x013A), 0x0000);
  EXPECT_EQ(unit.image().get(0x013B), 10050);  // 100.50 kWh in hundredths
}

TEST(Drift, RandomJitterStaysWithinItsAmplitudeAndFollowsTheSeed) {
  const char* yaml =
      "circuits: {all: {temperature: 30.0}}\n"
      "drift: [{signal: 'out_*.*.temperature', random: 0.5}]\n";
  // a and b share a seed and must agree in every register; c differs only in its seed.
  Unit a = unit_from_yaml(yaml, 7), b = unit_from_yaml(yaml, 7), c = unit_from_yaml(yaml, 8);
  bool moved = false, differs = false;
  for (int round = 0; round < 20; ++round) {
    a.begin_round();
    b.begin_round();
    c.begin_round();
    for (int n = 1; n <= 24; ++n) {
      const auto reg = static_cast<std::uint16_t>(0x2D00 + n - 1);
      // Temperatures are signed tenths, so 30.0 give or take 0.5 must stay within 295 and 305.
      // That this still holds after 20 rounds means the jitter is taken around the base value and
      // does not add up.
      const auto t = static_cast<std::int16_t>(a.image().get(reg));
      EXPECT_GE(t, 295);
      EXPECT_LE(t, 305);
      EXPECT_EQ(a.image().get(reg), b.image().get(reg)) << "same seed, same drift";
      // Without these two flags the test would also pass if nothing drifted or the seed were
      // ignored.
      if (t != 300) moved = true;
      if (a.image().get(reg) != c.image().get(reg)) differs = true;
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(differs);
}

// A bit simply flips, while a word needs 'alt' as its second value. Both start from the scenario's
// own value.
TEST(Drift, ToggleSwitchesABitOrAWordEveryNRounds) {
  Unit unit = unit_from_yaml(
      "incoming: {B: {alarms: [wiring_error]}}\n"
      "circuits: {A: {'2': {of: 1}}}\n"
      "drift:\n"
      "  - {signal: in_b.alarm.wiring_error, toggle_every: 2}\n"
      "  - {signal: out_a.2.of, toggle_every: 3, alt: 0}\n");
  std::string bits, of;
  for (int round = 0; round < 8; ++round) {
    unit.begin_round();
    bits += value_at(unit, "in_b.alarm.wiring_error") != 0 ? '1' : '0';
    // Register 0x5201 is circuit 2 of side A, one past circuit 1 at 0x5200.
    of += std::to_string(unit.image().get(0x5201));
  }
  // With toggle_every 2 the start value lasts two rounds, then the other value two. With 3, on the
  // next line, the eight rounds end two rounds into the third stretch.
  EXPECT_EQ(bits, "11001100");
  EXPECT_EQ(of, "11100011");
}

TEST(Drift, LaterRuleForTheSameSignalWins) {
  Unit unit = unit_from_yaml(
      "incoming: {all: {frequency: 50}}\n"
      "drift:\n"
      "  - {signal: 'in_*.frequency', step: 1}\n"
      "  - {signal: in_b.frequency, step: -1}\n");
  // Two rounds make one step, as the first shows the start value.
  unit.begin_round();
  unit.begin_round();
  EXPECT_EQ(value_at(unit, "in_a.frequency"), 51.0);
  // The later rule replaces the earlier one: adding both would leave 50, and letting the first win
  // would give 51.
  EXPECT_EQ(value_at(unit, "in_b.frequency"), 49.0);
}

TEST(Drift, WildcardsMatchWithinOneSegment) {
  EXPECT_TRUE(signal_matches("out_*.*.current", "out_b.12.current"));
  EXPECT_TRUE(signal_matches("in_a.voltage_*", "in_a.voltage_ab"));
  // The star does not cross a dot: the pattern has two segments, the name three.
  EXPECT_FALSE(signal_matches("in_a.*", "in_a.alarm.wiring_error"));
  // A segment must match in full, so "current" does not match the end of "list_current" unless a
  // star stands before it, as on the next line.
  EXPECT_FALSE(signal_matches("out_a.*.current", "out_a.1.list_current"));
  EXPECT_TRUE(signal_matches("out_a.*.*current", "out_a.1.list_current"));
}

}  // namespace
}  // namespace tarvex_sim
