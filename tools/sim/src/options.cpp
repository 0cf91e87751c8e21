#include "options.h"

#include <set>

#include "tcp.h"
#include "values.h"

namespace tarvex_sim {
namespace {

struct OptionEntry {
  const char* name;
  char short_name;
  const char* argument;  // nullptr: a flag
  const char* help;
};

const OptionEntry kOptions[] = {
    {"scenario", 's', "FILE",
     "Scenario (.json, .yaml, .yml) with one or more units; may be given several times."},
    {"unit", 'u', "ADDR[=FILE]",
     "Serve a unit at address ADDR (1-247), blank or from FILE, which must describe exactly one unit; "
     "may be given several times (several units on one line)."},
    {"address", 'a', "N", "Address of the only unit (default 1, or the scenario's address)."},
    {"device", 'd', "PATH", "Serve this serial device instead of opening a pseudo-terminal."},
    {"baud", 'b', "N", "Baud rate of --device (default 9600)."},
    {"parity", 0, "N|E|O", "Parity of --device (default N)."},
    {"data", 0, "7|8", "Data bits of --device (default 8)."},
    {"stop", 0, "1|2", "Stop bits of --device (default 1)."},
    {"tcp", 0, "ADDR:PORT",
     "Serve Modbus TCP on ADDR:PORT instead of a serial line (the unit id selects the unit); "
     "port 0 takes a free port, named in the \"serving on\" line."},
    {"pty-link", 0, "PATH", "Make PATH a symbolic link to the pseudo-terminal (removed at exit)."},
    {"path-file", 0, "PATH", "Write the line's path and a newline to PATH once serving (removed at exit)."},
    {"fault", 'f', "RULE",
     "Inject a fault, KIND[:key=value,...]; may be given several times. Kinds: no_answer, delay (ms=1500), "
     "bad_crc, exception (code=4), truncate (keep=half), noise (bytes=3), dup (ms=4). Selectors, all must match: "
     "p=PROBABILITY, start=REG[/REG...], request=N[/N...], every=N, unit=ADDR, function=FC, limit=N."},
    {"seed", 0, "N", "Seed for random faults and drift (default: the scenario's seed, else 1)."},
    {"rounds", 0, "N", "Stop after N complete poll rounds (reads of block 0x5500, over all units)."},
    {"max-requests", 0, "N", "Stop after N requests."},
    {"frame-gap-ms", 0, "N", "Silence that ends an unfinished frame (default 50)."},
    {"stats-file", 0, "PATH", "Write the counters as JSON to PATH at exit and on SIGUSR1."},
    {"dump", 0, nullptr, "Print each unit's register image and exit."},
    {"list-signals", 0, nullptr, "Print every signal path with its register and encoding and exit."},
    {"verbose", 'v', nullptr, "One line per request and per fault."},
    {"help", 'h', nullptr, "Show this help and exit."},
};

bool whole(const std::string& text, long long lowest, long long highest, long long& out) {
  return integer_text(text, out) && out >= lowest && out <= highest;
}

}  // namespace

std::string help_text() {
  std::string s =
      "Usage: tarvex-sim [OPTION...]\n"
      "Simulates the dual-feed power-distribution monitoring unit as a Modbus-RTU slave.\n"
      "Without --device it opens a pseudo-terminal and prints \"tarvex-sim: serving on PATH\".\n"
      "Stops on SIGINT or SIGTERM (or a limit) and prints its counters; SIGUSR1 prints them.\n\n";
  for (const auto& o : kOptions) {
    std::string head = "  ";
    head += o.short_name ? std::string("-") + o.short_name + ", " : "    ";
    head += std::string("--") + o.name;
    if (o.argument) head += std::string(" ") + o.argument;
    s += head + "\n      " + o.help + "\n";
  }
  s += "\nExit status: 0 after a stop or a limit, 1 when the line fails, 2 for bad options or scenarios.\n";
  return s;
}

bool parse_options(const std::vector<std::string>& args, Options& out, std::string& why) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OptionEntry* entry = nullptr;
    std::string value;
    bool has_value = false;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2);
      const auto eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      for (const auto& o : kOptions) {
        if (name == o.name) entry = &o;
      }
    } else if (arg.size() == 2 && arg[0] == '-') {
      for (const auto& o : kOptions) {
        if (o.short_name && arg[1] == o.short_name) entry = &o;
      }
    }
    if (entry == nullptr) {
      why = "unknown option '" + arg + "' (see --help)";
      return false;
    }
    if (entry->argument != nullptr && !has_value) {
      if (i + 1 >= args.size()) {
        why = std::string("--") + entry->name + " needs " + entry->argument;
        return false;
      }
      value = args[++i];
    } else if (entry->argument == nullptr && has_value) {
      why = std::string("--") + entry->name + " takes no value";
      return false;
    }
    const std::string name = entry->name;
    long long n = 0;
    const auto bad = [&](const char* expect) {
      why = "--" + name + " wants " + expect + ", not '" + value + "'";
      return false;
    };
    if (name == "scenario") {
      out.scenarios.push_back(value);
    } else if (name == "unit") {
      UnitSource source;
      const auto eq = value.find('=');
      if (!whole(value.substr(0, eq), 1, 247, n)) return bad("ADDR[=FILE] with ADDR 1..247");
      source.address = static_cast<int>(n);
      if (eq != std::string::npos) {
        source.file = value.substr(eq + 1);
        if (source.file.empty()) return bad("ADDR[=FILE] with ADDR 1..247");
      }
      out.units.push_back(source);
    } else if (name == "address") {
      if (!whole(value, 1, 247, n)) return bad("a unit address 1..247");
      out.address = static_cast<int>(n);
    } else if (name == "device") {
      if (value.empty()) return bad("a device path");
      out.serial.device = value;
    } else if (name == "baud") {
      if (!whole(value, 50, 4000000, n)) return bad("a baud rate");
      out.serial.baud = static_cast<int>(n);
    } else if (name == "parity") {
      if (value != "N" && value != "E" && value != "O") return bad("N, E or O");
      out.serial.parity = value[0];
    } else if (name == "data") {
      if (!whole(value, 5, 8, n)) return bad("5..8");
      out.serial.data_bits = static_cast<int>(n);
    } else if (name == "stop") {
      if (!whole(value, 1, 2, n)) return bad("1 or 2");
      out.serial.stop_bits = static_cast<int>(n);
    } else if (name == "tcp") {
      std::string host;
      std::string port;
      if (!split_listen_address(value, host, port)) return bad("ADDR:PORT with a port 0..65535");
      out.tcp = value;
    } else if (name == "pty-link") {
      out.pty_link = value;
    } else if (name == "path-file") {
      out.path_file = value;
    } else if (name == "stats-file") {
      out.stats_file = value;
    } else if (name == "fault") {
      FaultRule rule;
      std::string fault_why;
      if (!parse_fault_rule(value, rule, fault_why)) {
        why = "--fault " + value + ": " + fault_why;
        return false;
      }
      out.faults.push_back(value);
    } else if (name == "seed") {
      if (!whole(value, 0, (1LL << 62), n)) return bad("a whole number from 0");
      out.seed = static_cast<std::uint64_t>(n);
    } else if (name == "rounds") {
      if (!whole(value, 1, (1LL << 62), n)) return bad("a count from 1");
      out.rounds = static_cast<std::uint64_t>(n);
    } else if (name == "max-requests") {
      if (!whole(value, 1, (1LL << 62), n)) return bad("a count from 1");
      out.max_requests = static_cast<std::uint64_t>(n);
    } else if (name == "frame-gap-ms") {
      if (!whole(value, 1, 10000, n)) return bad("milliseconds 1..10000");
      out.frame_gap_ms = static_cast<int>(n);
    } else if (name == "dump") {
      out.dump = true;
    } else if (name == "list-signals") {
      out.list_signals = true;
    } else if (name == "verbose") {
      out.verbose = true;
    } else if (name == "help") {
      out.help = true;
    }
  }
  if (!out.tcp.empty() && (!out.serial.device.empty() || !out.pty_link.empty())) {
    why = "--tcp serves Modbus TCP; it does not combine with --device or --pty-link";
    return false;
  }
  if (!out.serial.device.empty() && !out.pty_link.empty()) {
    why = "--pty-link needs the pseudo-terminal; it does not combine with --device";
    return false;
  }
  return true;
}

bool build_setup(const Options& options, Setup& setup, std::vector<std::string>& errors) {
  const std::size_t before = errors.size();
  std::optional<std::uint64_t> scenario_seed;
  const auto take = [&](Scenario& s) {
    if (s.seed && !scenario_seed) scenario_seed = s.seed;
    setup.faults.insert(setup.faults.end(), s.faults.begin(), s.faults.end());
  };
  for (const auto& file : options.scenarios) {
    Scenario s;
    if (!load_scenario_file(file, s, errors)) continue;
    take(s);
    setup.units.insert(setup.units.end(), s.units.begin(), s.units.end());
  }
  for (const auto& source : options.units) {
    if (source.file.empty()) {
      UnitScenario blank;
      blank.address = source.address;
      blank.origin = "--unit " + std::to_string(source.address);
      setup.units.push_back(blank);
      continue;
    }
    Scenario s;
    if (!load_scenario_file(source.file, s, errors)) continue;
    if (s.units.size() != 1) {
      errors.push_back(source.file + ": --unit wants a scenario with exactly one unit, this one has " +
                       std::to_string(s.units.size()));
      continue;
    }
    take(s);
    s.units[0].address = source.address;
    setup.units.push_back(s.units[0]);
  }
  if (errors.size() != before) return false;
  if (setup.units.empty()) {
    UnitScenario blank;
    blank.origin = "a blank unit";
    setup.units.push_back(blank);
  }
  if (options.address) {
    if (setup.units.size() != 1) {
      errors.push_back("--address names the address of the only unit; with several units use --unit ADDR=FILE");
      return false;
    }
    setup.units[0].address = *options.address;
  }
  std::set<int> seen;
  for (const auto& unit : setup.units) {
    if (!seen.insert(unit.address).second) {
      errors.push_back("unit address " + std::to_string(unit.address) + " is served twice (" + unit.origin + ")");
    }
  }
  for (const auto& fault_text : options.faults) {
    FaultRule rule;
    std::string why;
    if (parse_fault_rule(fault_text, rule, why)) {
      setup.faults.push_back(rule);
    } else {
      errors.push_back("--fault " + fault_text + ": " + why);
    }
  }
  if (!options.tcp.empty()) {
    for (const auto& rule : setup.faults) {
      if (rule.kind == FaultKind::kBadCrc) {
        errors.push_back("fault bad_crc does not apply to --tcp: Modbus TCP carries no CRC");
        break;
      }
    }
  }
  setup.seed = options.seed ? *options.seed : (scenario_seed ? *scenario_seed : 1);
  return errors.size() == before;
}

}  // namespace tarvex_sim
