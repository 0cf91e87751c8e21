/*
 * Turns the command line into Options, and Options into the Setup that main serves. OptionSet
 * declares the options to CLI11 with callbacks that check each value, store it, and leave the
 * first complaint in a shared `why` string instead of throwing. parse_options runs it and then
 * applies the rules that span several options. build_setup comes second and relies on those rules:
 * it loads the scenario files, settles addresses and the seed, and gathers the fault rules,
 * reporting as many problems as it can in one go.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <set>

#include "tcp.h"
#include "values.h"

namespace tarvex_sim {
namespace {

constexpr const char* kDescription =
    "Simulates the dual-feed power-distribution monitoring unit as a Modbus-RTU slave.\n"
    "Without --device it opens a pseudo-terminal and prints \"tarvex-sim: serving on PATH\".\n"
    "Stops on SIGINT or SIGTERM (or a limit) and prints its counters; SIGUSR1 prints them.";
constexpr const char* kFooter =
    "Exit status: 0 after a stop or a limit, 1 when the line fails, 2 for bad options or "
    "scenarios.";

// The range is checked after `out` is filled, so on false `out` may hold the number that was
// refused; use it on true alone.
bool whole(const std::string& text, long long lowest, long long highest, long long& out) {
  return integer_text(text, out) && out >= lowest && out <= highest;
}

// The command line's options, read into `out`. A value that does not do
// leaves its one-line reason in `why` (the first such reason only).
class OptionSet {
 public:
  // Keeps references to `out` and `why`, and the callbacks write through them during parsing, so
  // both must outlive this object.
  OptionSet(Options& out, std::string& why)
      : app_(kDescription, "tarvex-sim"), out_(out), why_(why) {
    app_.footer(kFooter);
    app_.set_help_flag("-h,--help", "Show this help and exit.");
    // Anything unknown is reported in our words, not CLI11's.
    app_.allow_extras();
    // Must precede declare(), as CLI11 copies these defaults into an option when it is added. With
    // TakeAll a repeated option hands over all its values: lists collect them, while single fields
    // end up with the last.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app_.get_formatter()->column_width(26);
    declare();
  }

  CLI::App& app() { return app_; }

  // "--rounds needs N" for the first option in `args` left without its
  // value, or empty.
  std::string missing_value(const std::vector<std::string>& args) const {
    // Walks the words as the parser pairs them: "--rounds" alone gives "--rounds needs N", but in
    // "--seed --rounds" the second word counts as the seed's value and nothing is reported.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto it = arguments_.find(args[i]);
      // Flags and joined forms such as "--rounds=5" are not keys of the map, so they are passed
      // over without consuming the next word.
      if (it == arguments_.end()) continue;
      // The next word is taken as the value whatever it is: only a last word lacks one.
      if (i + 1 == args.size()) return it->second;
      ++i;
    }
    return "";
  }

 private:
  // An option with a value. `take` stores one value or says why it will not do.
  template <typename Take>
  void value(const std::string& names, const char* argument, const std::string& help, Take take) {
    // The long name, used in messages: "-s,--scenario" gives "scenario". It has to be the last of
    // the names.
    const std::string name = names.substr(names.rfind("--") + 2);
    // Files the message under each spelling. For "-s,--scenario" the comma at 2 yields "-s"; then
    // no comma is found, min() turns npos into the size 13, and the rest is "--scenario".
    for (std::size_t at = 0; at < names.size();) {
      const auto comma = std::min(names.find(',', at), names.size());
      arguments_[names.substr(at, comma - at)] = "--" + name + " needs " + argument;
      at = comma + 1;
    }
    // The callback reports success even for a refused value, otherwise CLI11 would raise an error
    // in its own words. The refusal shows up in `why_`, which parse_options checks after parsing.
    app_.add_option(
            names,
            [this, name, take](const CLI::results_t& values) {
              for (const auto& v : values) {
                const char* expect = take(v);
                if (expect != nullptr && why_.empty())
                  why_ = "--" + name + " wants " + expect + ", not '" + v + "'";
              }
              return true;
            },
            help)
        ->type_name(argument)
        ->expected(1);
  }

  // A whole number in [lowest, highest] for `field`.
  template <typename T>
  void number(const std::string& names, const char* argument, const std::string& help,
              long long lowest, long long highest, const char* expect, T& field) {
    // `field` is captured by reference and written during parsing. The cast does not check
    // anything, so [lowest, highest] must fit T.
    value(names, argument, help,
          [lowest, highest, expect, &field](const std::string& v) -> const char* {
            long long n = 0;
            if (!whole(v, lowest, highest, n)) return expect;
            field = static_cast<T>(n);
            return nullptr;
          });
  }

  // Checks here look at one value at a time; rules about combinations belong in parse_options,
  // since the other options may not have been read yet.
  void declare() {
    Options& o = out_;
    value("-s,--scenario", "FILE",
          "Scenario (.json, .yaml, .yml) with one or more units; may be given several times.",
          [&o](const std::string& v) -> const char* {
            o.scenarios.push_back(v);
            return nullptr;
          });
    value("-u,--unit", "ADDR[=FILE]",
          "Serve a unit at address ADDR (1-247), blank or from FILE, which must describe exactly "
          "one unit; "
          "may be given several times (several units on one line).",
          [&o](const std::string& v) -> const char* {
            const char* expect = "ADDR[=FILE] with ADDR 1..247";
            UnitSource source;
            // Splits at the first '=': "5=lab.yaml" is address 5 with file lab.yaml, and "5" is a
            // blank unit, because substr(0, npos) is the whole text. "5=" is refused, as an empty
            // file name would pass for a blank unit.
            const auto eq = v.find('=');
            long long n = 0;
            if (!whole(v.substr(0, eq), 1, 247, n)) return expect;
            source.address = static_cast<int>(n);
            if (eq != std::string::npos) {
              source.file = v.substr(eq + 1);
              if (source.file.empty()) return expect;
            }
            o.units.push_back(source);
            return nullptr;
          });
    value("-a,--address", "N", "Address of the only unit (default 1, or the scenario's address).",
          [&o](const std::string& v) -> const char* {
            long long n = 0;
            if (!whole(v, 1, 247, n)) return "a unit address 1..247";
            o.address = static_cast<int>(n);
            return nullptr;
          });
    value("-d,--device", "PATH", "Serve this serial device instead of opening a pseudo-terminal.",
          [&o](const std::string& v) -> const char* {
            // An empty device means "open a pseudo-terminal", so an empty path cannot be accepted
            // as a device.
            if (v.empty()) return "a device path";
            o.serial.device = v;
            return nullptr;
          });
    value("--tcp", "ADDR:PORT",
          "Serve Modbus TCP on ADDR:PORT instead of a serial line (the unit id selects the unit); "
          "port 0 takes a free port, named in the \"serving on\" line.",
          [&o](const std::string& v) -> const char* {
            std::string host;
            std::string port;
            // Split just to check it; the text is kept whole for TcpListener::open.
            if (!split_listen_address(v, host, port)) return "ADDR:PORT with a port 0..65535";
            o.tcp = v;
            return nullptr;
          });
    value("--rtu-tcp", "ADDR:PORT",
          "Serve RTU frames, CRC included, over TCP on ADDR:PORT, as a serial-to-Ethernet server "
          "in transparent mode (one connection at a time); port 0 takes a free port.",
          [&o](const std::string& v) -> const char* {
            std::string host;
            std::string port;
            if (!split_listen_address(v, host, port)) return "ADDR:PORT with a port 0..65535";
            o.rtu_tcp = v;
            return nullptr;
          });
    value("--turnaround", "MS[-MS]",
          "The unit's time to answer each request, or a time drawn from the range for each "
          "(default 0).",
          [&o](const std::string& v) -> const char* {
            const auto dash = v.find('-');
            long long lo = 0;
            long long hi = 0;
            if (!whole(v.substr(0, dash), 0, 60000, lo)) return "milliseconds 0..60000";
            // A single number is a range of one value: "20" gives 20..20 and "20-80" gives 20..80,
            // while "80-20" is refused.
            hi = lo;
            if (dash != std::string::npos && (!whole(v.substr(dash + 1), 0, 60000, hi) || hi < lo))
              return "MS or MIN-MAX milliseconds, MIN <= MAX";
            o.turnaround_min_ms = static_cast<int>(lo);
            o.turnaround_max_ms = static_cast<int>(hi);
            return nullptr;
          });
    number("-b,--baud", "N", "Baud rate of --device (default 9600).", 50, 4000000, "a baud rate",
           o.serial.baud);
    value("--parity", "N|E|O", "Parity of --device (default N).",
          [&o](const std::string& v) -> const char* {
            if (v != "N" && v != "E" && v != "O") return "N, E or O";
            o.serial.parity = v[0];
            return nullptr;
          });
    number("--data", "7|8", "Data bits of --device (default 8).", 5, 8, "5..8", o.serial.data_bits);
    number("--stop", "1|2", "Stop bits of --device (default 1).", 1, 2, "1 or 2",
           o.serial.stop_bits);
    value("--pty-link", "PATH",
          "Make PATH a symbolic link to the pseudo-terminal (removed at exit).",
          [&o](const std::string& v) -> const char* {
            o.pty_link = v;
            return nullptr;
          });
    value("--path-file", "PATH",
          "Write the line's path (with --tcp: ADDR:PORT) and a newline to PATH once serving "
          "(removed at exit).",
          [&o](const std::string& v) -> const char* {
            o.path_file = v;
            return nullptr;
          });
    value("-f,--fault", "RULE",
          "Inject a fault, KIND[:key=value,...]; may be given several times. Kinds: no_answer, "
          "delay (ms=1500), "
          "bad_crc, exception (code=4), truncate (keep=half), noise (bytes=3), dup (ms=4). "
          "Selectors, all must "
          "match: p=PROBABILITY, start=REG[/REG...], request=N[/N...], every=N, unit=ADDR, "
          "function=FC, limit=N.",
          [this, &o](const std::string& v) -> const char* {
            // Parsed here so that a bad rule is reported as a usage error, yet kept as text:
            // build_setup parses it again to place it after the scenarios' rules. The reason goes
            // straight into `why_`, since it does not fit the "wants ..., not ..." pattern.
            FaultRule rule;
            std::string fault_why;
            if (!parse_fault_rule(v, rule, fault_why)) {
              if (why_.empty()) why_ = "--fault " + v + ": " + fault_why;
              return nullptr;
            }
            o.faults.push_back(v);
            return nullptr;
          });
    value("--seed", "N", "Seed for random faults and drift (default: the scenario's seed, else 1).",
          [&o](const std::string& v) -> const char* {
            long long n = 0;
            if (!whole(v, 0, (1LL << 62), n)) return "a whole number from 0";
            o.seed = static_cast<std::uint64_t>(n);
            return nullptr;
          });
    // Starts at 1, which leaves the default 0 to mean that the option was not given.
    number("--rounds", "N",
           "Stop after N complete poll rounds (reads of block 0x5500, over all units).", 1,
           (1LL << 62), "a count from 1", o.rounds);
    number("--max-requests", "N", "Stop after N requests.", 1, (1LL << 62), "a count from 1",
           o.max_requests);
    number("--frame-gap-ms", "N", "Silence that ends an unfinished frame (default 50).", 1, 10000,
           "milliseconds 1..10000", o.frame_gap_ms);
    value("--stats-file", "PATH", "Write the counters as JSON to PATH at exit and on SIGUSR1.",
          [&o](const std::string& v) -> const char* {
            o.stats_file = v;
            return nullptr;
          });
    // Flags bypass value(), so they have no entry in `arguments_` and missing_value does not
    // expect a word after them.
    app_.add_flag("--dump", o.dump, "Print each unit's register image and exit.");
    app_.add_flag("--list-signals", o.list_signals,
                  "Print every signal path with its register and encoding and exit.");
    app_.add_flag("-v,--verbose", o.verbose, "One line per request and per fault.");
  }

  CLI::App app_;
  Options& out_;
  std::string& why_;
  std::map<std::string, std::string>
      arguments_;  // option word -> message when its value is missing
};

// CLI11's messages may span lines, but `why` is promised as one: "a\nb\n" becomes "a b".
std::string one_line(std::string text) {
  for (auto& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// The options are declared into a throwaway Options, because CLI11 builds the help from the
// declarations.
std::string help_text() {
  Options ignored;
  std::string why;
  OptionSet options(ignored, why);
  return options.app().help();
}

// Problems are reported in a fixed order: syntax, refused values, unknown words, then
// combinations. On false `out` may be partly filled.
bool parse_options(const std::vector<std::string>& args, Options& out, std::string& why) {
  why.clear();
  OptionSet options(out, why);
  CLI::App& app = options.app();
  // CLI11 takes the words last first.
  std::vector<std::string> words(args.rbegin(), args.rend());
  // CallForHelp and ArgumentMismatch derive from ParseError, so the general handler has to stay
  // last. Parsing consumes `words`, which is why missing_value is given `args`.
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    out.help = true;
    return true;
  } catch (const CLI::ArgumentMismatch& e) {
    why = options.missing_value(args);
    // The mismatch was not a last word without its value, so CLI11's own text is used.
    if (why.empty()) why = one_line(e.what()) + " (see --help)";
    return false;
  } catch (const CLI::ParseError& e) {
    why = one_line(e.what()) + " (see --help)";
    return false;
  }
  if (!why.empty()) return false;
  // Leftovers end up here because of allow_extras().
  if (const auto rest = app.remaining(); !rest.empty()) {
    why = "unknown option '" + rest.front() + "' (see --help)";
    return false;
  }
  // After these three checks at most one of --tcp, --rtu-tcp and --device is set, and --pty-link
  // stands with none of them. main relies on this when it picks what to open and when it links to
  // the line's path.
  if (!out.rtu_tcp.empty() &&
      (!out.tcp.empty() || !out.serial.device.empty() || !out.pty_link.empty())) {
    why = "--rtu-tcp serves RTU over TCP; it does not combine with --tcp, --device or --pty-link";
    return false;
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
  // The caller's list may already hold entries, so success is judged by growth, not by emptiness.
  const std::size_t before = errors.size();
  std::optional<std::uint64_t> scenario_seed;
  const auto take = [&](Scenario& s) {
    // The first seed found wins, with --scenario files read before --unit files. Fault rules from
    // all accepted files add up in the same order.
    if (s.seed && !scenario_seed) scenario_seed = s.seed;
    setup.faults.insert(setup.faults.end(), s.faults.begin(), s.faults.end());
  };
  for (const auto& file : options.scenarios) {
    Scenario s;
    // Goes on to the next file after a failure, so that one run shows the problems of them all.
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
    // The address from the command line replaces the scenario's, which makes sense for a single
    // unit.
    if (s.units.size() != 1) {
      errors.push_back(source.file +
                       ": --unit wants a scenario with exactly one unit, this one has " +
                       std::to_string(s.units.size()));
      continue;
    }
    // Called after the count check, so a refused file adds neither faults nor a seed.
    take(s);
    s.units[0].address = source.address;
    setup.units.push_back(s.units[0]);
  }
  // Stops before the defaults: if the sole scenario failed to load, the empty list would otherwise
  // be taken as a request for a blank unit.
  if (errors.size() != before) return false;
  if (setup.units.empty()) {
    UnitScenario blank;
    blank.origin = "a blank unit";
    setup.units.push_back(blank);
  }
  // Applied before the search for duplicates, which must see the final addresses. Units from
  // --scenario and --unit count together.
  if (options.address) {
    if (setup.units.size() != 1) {
      errors.push_back(
          "--address names the address of the only unit; with several units use --unit ADDR=FILE");
      return false;
    }
    setup.units[0].address = *options.address;
  }
  // A request picks its unit by address, so two units cannot share one. Three units at address 5
  // give two errors, one for each repeat.
  std::set<int> seen;
  for (const auto& unit : setup.units) {
    if (!seen.insert(unit.address).second) {
      errors.push_back("unit address " + std::to_string(unit.address) + " is served twice (" +
                       unit.origin + ")");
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
  // Looks at the combined list, so a rule from a scenario is caught as well, and one message is
  // enough. --rtu-tcp is not checked, as its frames do carry a CRC.
  if (!options.tcp.empty()) {
    for (const auto& rule : setup.faults) {
      if (rule.kind == FaultKind::kBadCrc) {
        errors.push_back("fault bad_crc does not apply to --tcp: Modbus TCP carries no CRC");
        break;
      }
    }
  }
  // --seed beats a scenario's seed, which beats 1: --seed 7 with a scenario seed of 3 gives 7.
  // Presence is tested, not value, so --seed 0 counts as given.
  setup.seed = options.seed ? *options.seed : (scenario_seed ? *scenario_seed : 1);
  return errors.size() == before;
}

}  // namespace tarvex_sim
