// Shared helpers for the simulator's tests.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "scenario.h"
#include "unit.h"

namespace tarvex_sim::testing {

// A gtest parameter name from a case's description.
inline std::string case_name(const char* text) {
  std::string s;
  bool up = true;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c)) {
      s += up ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
      up = false;
    } else {
      up = true;
    }
  }
  return s;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A unit built from YAML scenario text; fails the test on load errors.
inline Unit unit_from_yaml(const std::string& yaml, std::uint64_t seed = 1) {
  Scenario s;
  std::vector<std::string> errors;
  const bool ok = parse_scenario(yaml, ScenarioFormat::kYaml, "test.yaml", s, errors);
  EXPECT_TRUE(ok) << joined(errors);
  if (!ok || s.units.empty()) return Unit(UnitScenario{}, seed);
  return Unit(s.units[0], seed);
}

}  // namespace tarvex_sim::testing
