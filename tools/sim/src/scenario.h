// Scenario files: the engineering values a simulated unit reports, how they
// drift from round to round, and the faults to inject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"

namespace tarvex_sim {

// A signal's value changes at the start of every round after the first:
// `step` ramps it (bouncing between min and max when given), `random` adds
// jitter of up to that amplitude around the ramp, `toggle_every` switches
// between the value and `alt` (for a bit: its inverse) every N rounds.
struct DriftRule {
  std::string pattern;
  double step = 0.0;
  double random = 0.0;
  std::optional<double> min;
  std::optional<double> max;
  int toggle_every = 0;
  std::optional<double> alt;
};

struct SignalSetting {
  std::string path;
  double value;
};

struct RegisterSetting {
  std::uint16_t address;
  std::uint16_t value;
};

struct UnitScenario {
  int address = 1;
  std::string origin;                      // where the unit came from, for messages
  std::vector<SignalSetting> signals;      // applied in order, later wins
  std::vector<RegisterSetting> registers;  // raw words, applied after the signals
  std::vector<DriftRule> drift;
};

struct Scenario {
  std::vector<UnitScenario> units;
  std::vector<FaultRule> faults;
  std::optional<std::uint64_t> seed;
};

enum class ScenarioFormat { kJson, kYaml };

// ".json" is JSON; ".yaml"/".yml" YAML; anything else is refused.
bool scenario_format_for(const std::string& path, ScenarioFormat& format);

// Each problem found becomes one line in `errors`; false when there is any.
bool parse_scenario(const std::string& text, ScenarioFormat format, const std::string& origin,
                    Scenario& out, std::vector<std::string>& errors);
// A scenario file is read only when it is a regular file (after links) of
// at most this size; anything else is one line in `why`.
constexpr std::size_t kMaxScenarioBytes = 1 << 20;
bool read_scenario_text(const std::string& path, std::string& text, std::string& why);
bool load_scenario_file(const std::string& path, Scenario& out, std::vector<std::string>& errors);

}  // namespace tarvex_sim
