// Command line of tarvex-sim, and the set of units and faults it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "line.h"
#include "scenario.h"

namespace tarvex_sim {

// --unit ADDR[=FILE]
struct UnitSource {
  int address = 1;
  std::string file;
};

struct Options {
  std::vector<std::string> scenarios;
  std::vector<UnitSource> units;
  std::optional<int> address;
  SerialSettings serial;      // serial.device empty: open a pseudo-terminal
  std::string tcp;            // ADDR:PORT: serve Modbus TCP instead of a line
  std::string rtu_tcp;        // ADDR:PORT: serve RTU frames over TCP instead of a line
  int turnaround_min_ms = 0;  // the unit's own time to answer, drawn from min..max
  int turnaround_max_ms = 0;
  std::string pty_link;
  std::string path_file;
  std::string stats_file;
  std::vector<std::string> faults;
  std::optional<std::uint64_t> seed;
  std::uint64_t rounds = 0;
  std::uint64_t max_requests = 0;
  int frame_gap_ms = 50;
  bool dump = false;
  bool list_signals = false;
  bool verbose = false;
  bool help = false;
};

// `args` excludes the program name. On bad usage returns false with one
// line in `why`.
bool parse_options(const std::vector<std::string>& args, Options& out, std::string& why);
std::string help_text();

struct Setup {
  std::vector<UnitScenario> units;
  std::vector<FaultRule> faults;
  std::uint64_t seed = 1;
};

// Loads every scenario and unit the options name, applies --address, and
// collects fault rules (the scenarios' first, then --fault). One line per
// problem in `errors`.
bool build_setup(const Options& options, Setup& setup, std::vector<std::string>& errors);

}  // namespace tarvex_sim
