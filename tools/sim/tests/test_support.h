// Shared helpers for the simulator's tests.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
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

// A fault injected on one request, and what the master sees of it.
struct FaultCase {
  const char* name;
  const char* fault_text;
  FaultKind kind;
  int expected_errno;  // 0: any failure
  int late_answer_ms;  // how long a late answer may take to show up
};

// Shown by the test runner instead of the raw bytes.
inline void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault_text; }

// Every unit of a YAML scenario; fails the test on load errors.
inline std::vector<Unit> units_from_yaml(const std::string& yaml, std::uint64_t seed = 1) {
  Scenario s;
  std::vector<std::string> errors;
  EXPECT_TRUE(parse_scenario(yaml, ScenarioFormat::kYaml, "test.yaml", s, errors))
      << joined(errors);
  std::vector<Unit> units;
  for (const auto& u : s.units) units.emplace_back(u, seed);
  return units;
}

// Fault rules in the command line's syntax; fails the test on a bad one.
inline std::vector<FaultRule> fault_rules(const std::vector<std::string>& fault_texts) {
  std::vector<FaultRule> rules;
  for (const auto& text : fault_texts) {
    FaultRule r;
    std::string why;
    EXPECT_TRUE(parse_fault_rule(text, r, why)) << text << ": " << why;
    rules.push_back(r);
  }
  return rules;
}

}  // namespace tarvex_sim::testing
