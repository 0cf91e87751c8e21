/*
 * Turns scenario text into a Scenario, collecting problems as printable lines. A file's suffix
 * picks the format and its size-checked text is read; JSON is then parsed directly, while YAML is
 * parsed and converted, so both end as one Json::Value tree. Loader walks that tree and appends
 * signals, registers, drift rules and faults to the output. Later signal entries override earlier
 * ones, so the loading order from general to specific is part of the behaviour. A problem in the
 * tree seldom stops the walk, so the output may be partly filled when the result is false.
 */
#include "scenario.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "register_map.h"
#include "values.h"

namespace tarvex_sim {
namespace {

// A scenario is a few levels deep and a few thousand values large. The
// limits keep a hostile file from exhausting the stack (nesting) or memory
// (YAML aliases that expand a small file into billions of values).
constexpr int kMaxNesting = 64;
constexpr std::size_t kMaxYamlValues = 200000;

std::string nesting_error() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

// The deepest nesting of YAML flow collections ([ and {), with quoted text
// and comments skipped. Block nesting costs a line and its indentation per
// level, so the size limit (and yaml-cpp's own depth guard) bounds it.
int yaml_flow_depth(const std::string& text) {
  // Tracks the current and the greatest depth in one pass: "[{a: [1]}, [2]]" climbs to 3 at the 1,
  // falls back to 1, rises to 2 and returns 3.
  int depth = 0;
  int deepest = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // Only double-quoted text has backslash escapes, so \" must not end it. A doubled '' in
      // single-quoted text closes and at once reopens the quote, which needs no case of its own.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' &&
               (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the depth below zero, or the openings after it would
      // be counted too low.
      --depth;
    }
  }
  return deepest;
}

// Converts one document by recursion. The value count runs across the whole recursion, so an
// instance serves a single document; an aliased node is walked and counted again at each place it
// is used.
class YamlToJson {
 public:
  // YAML scalars stay text; the readers in values.h interpret them.
  bool convert(const YAML::Node& node, Json::Value& out, int depth, std::string& why) {
    // The root is depth 0, so depth 64 still passes and 65 is refused. This also bounds block
    // nesting and nesting built through aliases, which the bracket count on the raw text does not
    // see.
    if (depth > kMaxNesting) {
      why = nesting_error();
      return false;
    }
    // Collections count as well as their items, but keys do not: [1, 2] costs three. The 200000th
    // value passes and the next one is refused.
    if (++values_ > kMaxYamlValues) {
      why = "more than " + std::to_string(kMaxYamlValues) + " values (aliases expanding?)";
      return false;
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      // An empty document or a key without a value becomes JSON null; the loader takes a null root
      // as a request for one default unit.
      case YAML::NodeType::Undefined: out = Json::Value(); return true;
      case YAML::NodeType::Scalar: out = node.Scalar(); return true;
      case YAML::NodeType::Sequence:
        out = Json::Value(Json::arrayValue);
        for (const auto& item : node) {
          Json::Value v;
          if (!convert(item, v, depth + 1, why)) return false;
          out.append(v);
        }
        return true;
      case YAML::NodeType::Map:
        out = Json::Value(Json::objectValue);
        for (const auto& item : node) {
          // JSON object keys are strings, so a list, a mapping or a null used as a key has no
          // counterpart. yaml-cpp counts lines from 0, hence the + 1.
          if (!item.first.IsScalar()) {
            why = "line " + std::to_string(item.first.Mark().line + 1) +
                  ": mapping keys must be plain words";
            return false;
          }
          const std::string key = item.first.Scalar();
          // Must come before out[key] below, which creates the member. Without the test a repeated
          // key would silently replace the first value; JSON input gets the same rule from
          // rejectDupKeys.
          if (out.isMember(key)) {
            why = "line " + std::to_string(item.first.Mark().line + 1) + ": key '" + key +
                  "' given twice";
            return false;
          }
          if (!convert(item.second, out[key], depth + 1, why)) return false;
        }
        return true;
    }
    return true;
  }

 private:
  std::size_t values_ = 0;
};

// Fills `tree` from either format, or returns false with a reason in `why`. Exceptions from both
// parsers are caught here, so callers deal only with the return value.
bool parse_tree(const std::string& text, ScenarioFormat format, Json::Value& tree,
                std::string& why) {
  if (format == ScenarioFormat::kJson) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["rejectDupKeys"] = true;
    // Text after the end of the root value is an error instead of being ignored.
    builder["failIfExtra"] = true;
    builder["stackLimit"] = kMaxNesting;
    // newCharReader hands ownership to the caller, so the unique_ptr frees the reader on every
    // return path.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
      parsed = reader->parse(text.data(), text.data() + text.size(), &tree, &errors);
    } catch (const Json::Exception&) {
      // The reader's only throw: the nesting limit.
      why = "not valid JSON: " + nesting_error();
      return false;
    }
    if (!parsed) {
      // The reader's report can span several lines and end in a newline. Each problem is one line
      // in the error list, so breaks become spaces and the trailing ones are trimmed.
      for (auto& c : errors) {
        if (c == '\n') c = ' ';
      }
      why = "not valid JSON: " + errors;
      while (!why.empty() && why.back() == ' ') why.pop_back();
      return false;
    }
    return true;
  }
  // Has to run before YAML::Load, which recurses into flow collections while parsing; the depth
  // check in convert would only come after that.
  if (yaml_flow_depth(text) > kMaxNesting) {
    why = "not valid YAML: " + nesting_error();
    return false;
  }
  try {
    const YAML::Node root = YAML::Load(text);
    // A fresh converter starts the value count at zero. The conversion stays inside the try
    // because reading nodes can throw as well.
    return YamlToJson().convert(root, tree, 0, why);
  } catch (const YAML::Exception& e) {
    why = "not valid YAML: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return false;
  }
}

// Walks the parsed tree and validates as it goes. The setters return nothing: a failure shows only
// as growth of errors_, which callers detect by comparing its size before and after a call.
class Loader {
 public:
  Loader(std::string origin, std::vector<std::string>& errors)
      : origin_(std::move(origin)), errors_(errors) {}

  void load(const Json::Value& root, Scenario& out) {
    // An empty scenario is valid and means one unit with the default settings.
    if (root.isNull()) {
      out.units.push_back(blank_unit());
      return;
    }
    if (!root.isObject()) {
      error("", "the scenario must be a mapping");
      return;
    }
    static const std::set<std::string> kUnitKeys = {"address",  "incoming",  "cabinet", "main",
                                                    "circuits", "registers", "drift"};
    bool has_unit_keys = false;
    for (const auto& key : root.getMemberNames()) {
      if (key == "seed") {
        long long seed = 0;
        // The value is read as signed so that a negative seed can be refused before the cast,
        // which would otherwise turn -1 into a huge number.
        if (integer_of(root[key], seed) && seed >= 0) {
          out.seed = static_cast<std::uint64_t>(seed);
        } else {
          error("seed", "wants a whole number from 0, not " + describe(root[key]));
        }
      } else if (key == "faults") {
        load_faults(root[key], out.faults);
      } else if (key == "units") {
        // below
      } else if (kUnitKeys.count(key)) {
        has_unit_keys = true;
      } else if (root.isMember("units")) {
        error(key, "unknown key (seed, faults, units)");
      }
      // Without 'units' the unit's own check reports unknown keys.
    }
    if (root.isMember("units")) {
      // Reported without returning, so the entries of the list are still checked in the same run.
      if (has_unit_keys) error("units", "with 'units', a unit's keys belong inside its entry");
      const Json::Value& units = root["units"];
      if (!units.isArray() || units.empty()) {
        error("units", "wants a non-empty list of units");
        return;
      }
      for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
        // The index becomes part of each message's location, for example "units[1].address".
        out.units.push_back(load_unit(units[i], "units[" + std::to_string(i) + "]"));
      }
    } else {
      // The root itself is the unit here. The empty location tells load_unit so, and makes it
      // accept 'seed' and 'faults' beside the unit's keys.
      out.units.push_back(load_unit(root, ""));
    }
    // The address defaults to 1, so two entries that both leave it out collide here. An entry
    // whose address was refused also keeps 1 and can collide with a real unit 1.
    std::set<int> seen;
    for (const auto& unit : out.units) {
      if (!seen.insert(unit.address).second) {
        error("units", "unit address " + std::to_string(unit.address) + " appears twice");
      }
    }
  }

 private:
  UnitScenario blank_unit() const {
    UnitScenario unit;
    unit.origin = origin_;
    return unit;
  }

  // With origin "lab.yaml" and location "units[0].main" the line reads "lab.yaml: units[0].main:
  // ..."; an empty location leaves out the middle part.
  void error(const std::string& where, const std::string& what) {
    errors_.push_back(origin_ + (where.empty() ? "" : ": " + where) + ": " + what);
  }

  static std::string join(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
  }

  // Stores a value only if the path names a signal, the value is a number or true/false, and the
  // signal's encoding can hold it. `where` is the place in the file, for messages; `path` is the
  // signal's own name. Each call adds at most one error.
  void set_signal(UnitScenario& unit, const std::string& where, const std::string& path,
                  const Json::Value& v) {
    std::string why;
    const auto ref = resolve_signal(path, &why);
    if (!ref) {
      error(where, why);
      return;
    }
    double value = 0;
    if (!signal_value_of(v, value)) {
      error(where, "wants a number or true/false, not " + describe(v));
      return;
    }
    if (!encodable(ref->encoding, value)) {
      error(where, "value " + describe(v) + " does not fit " + path + " (" +
                       encoding_range(ref->encoding) + ")");
      return;
    }
    // Appended without looking for an earlier entry of the same path: the list is applied in
    // order, so the last one wins.
    unit.signals.push_back({path, value});
  }

  // A mapping of signal names under a common path prefix.
  void set_group(UnitScenario& unit, const std::string& where, const std::string& prefix,
                 const Json::Value& v) {
    if (!v.isObject()) {
      error(where, "wants a mapping of signal names to values");
      return;
    }
    for (const auto& key : v.getMemberNames())
      set_signal(unit, join(where, key), prefix + key, v[key]);
  }

  // A list can only switch conditions on, while a mapping gives each its own value. With prefix
  // "in_a.", both [x] and {x: true} set "in_a.alarm.x" to 1 or true alike.
  void set_alarms(UnitScenario& unit, const std::string& where, const std::string& prefix,
                  const Json::Value& v) {
    if (v.isArray()) {
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const std::string item_where = where + "[" + std::to_string(i) + "]";
        if (!v[i].isString()) {
          error(item_where, "wants a condition name, not " + describe(v[i]));
          // Skips just this item; the rest of the list is still checked and applied.
          continue;
        }
        set_signal(unit, item_where, prefix + "alarm." + v[i].asString(), Json::Value(true));
      }
      return;
    }
    if (v.isObject()) {
      for (const auto& key : v.getMemberNames())
        set_signal(unit, join(where, key), prefix + "alarm." + key, v[key]);
      return;
    }
    error(where, "wants a list of condition names or a mapping of condition to true/false");
  }

  // Applies one mapping to each prefix given: two for 'all', one for a named side.
  void load_incoming_side(UnitScenario& unit, const std::string& where, const Json::Value& v,
                          const std::vector<std::string>& prefixes) {
    if (!v.isObject()) {
      error(where, "wants a mapping of incoming-line signals");
      return;
    }
    for (const auto& key : v.getMemberNames()) {
      for (const auto& prefix : prefixes) {
        const std::size_t before = errors_.size();
        if (key == "alarms") {
          set_alarms(unit, join(where, key), prefix, v[key]);
        } else {
          set_signal(unit, join(where, key), prefix + key, v[key]);
        }
        if (errors_.size() != before) break;  // 'all' would repeat the line per side
      }
    }
  }

  // 'all' is applied before the sides, so a side's own value comes later in the list and wins.
  // With all: {x: 1} and A: {x: 2} the entries are in_a.x=1, in_b.x=1, in_a.x=2.
  void load_incoming(UnitScenario& unit, const std::string& where, const Json::Value& v) {
    if (!v.isObject()) {
      error(where, "wants a mapping with 'all', 'A' and/or 'B'");
      return;
    }
    for (const auto& key : v.getMemberNames()) {
      if (key != "all" && key != "A" && key != "B" && key != "a" && key != "b") {
        error(join(where, key), "unknown side (all, A, B)");
      }
    }
    if (v.isMember("all"))
      load_incoming_side(unit, join(where, "all"), v["all"], {"in_a.", "in_b."});
    // The order is fixed here and not taken from the file. If both spellings of a side are
    // present, the lower-case one is applied second and overrides.
    for (const char* side : {"A", "a", "B", "b"}) {
      if (v.isMember(side)) {
        const bool a = side[0] == 'A' || side[0] == 'a';
        load_incoming_side(unit, join(where, side), v[side], {a ? "in_a." : "in_b."});
      }
    }
  }

  // Sets each key on circuits first to last, both included: 3 to 5 on "out_a" with key k gives
  // out_a.3.k, out_a.4.k and out_a.5.k.
  void set_circuits(UnitScenario& unit, const std::string& where, const std::string& side,
                    int first, int last, const Json::Value& v) {
    if (!v.isObject()) {
      error(where, "wants a mapping of circuit signals");
      return;
    }
    for (const auto& key : v.getMemberNames()) {
      for (int n = first; n <= last; ++n) {
        const std::size_t before = errors_.size();
        set_signal(unit, join(where, key), side + "." + std::to_string(n) + "." + key, v[key]);
        if (errors_.size() != before) break;  // one line per bad key, not 24
      }
    }
  }

  // Reads "7" as 7 to 7 and "3-8" as 3 to 8. `first` and `last` are written only on success.
  static bool parse_circuit_key(const std::string& key, int& first, int& last) {
    long long a = 0, b = 0;
    const auto dash = key.find('-');
    if (dash == std::string::npos) {
      if (!integer_text(key, a)) return false;
      b = a;
    } else if (!integer_text(key.substr(0, dash), a) || !integer_text(key.substr(dash + 1), b)) {
      return false;
    }
    // Together the three tests keep both ends within 1..kCircuitsPerSide, so the casts lose
    // nothing and the numbers can index `covered`. A reversed range such as "8-3" is refused.
    if (a < 1 || b > kCircuitsPerSide || a > b) return false;
    first = static_cast<int>(a);
    last = static_cast<int>(b);
    return true;
  }

  // Goes from general to specific: 'all', then ranges, then single circuits. With 'all', "3-8" and
  // "5" each setting the same signal, circuit 5 receives three entries and the last, from "5",
  // holds.
  void load_circuit_side(UnitScenario& unit, const std::string& where, const std::string& side,
                         const Json::Value& v) {
    if (!v.isObject()) {
      error(where, "wants a mapping with 'all', circuit numbers 'n' and ranges 'n-m'");
      return;
    }
    if (v.isMember("all"))
      set_circuits(unit, join(where, "all"), side, 1, kCircuitsPerSide, v["all"]);
    // Ranges first, then single circuits, so that a single circuit overrides
    // a range whatever the order of the keys.
    std::vector<int> covered(kCircuitsPerSide + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& key : v.getMemberNames()) {
        if (key == "all") continue;
        int first = 0, last = 0;
        if (!parse_circuit_key(key, first, last)) {
          // The keys are walked twice, so a bad one is reported in the first pass only.
          if (pass == 0)
            error(join(where, key), "circuit key must be 'all', 1..24 or a range like '3-8'");
          continue;
        }
        // The dash decides, not the width: "3-3" counts as a range and is applied in the first
        // pass.
        const bool range = key.find('-') != std::string::npos;
        if (range != (pass == 0)) continue;
        if (range) {
          for (int n = first; n <= last; ++n) {
            // Overlapping ranges are refused because neither is more specific, so the winner would
            // depend on key order. "3-8" and "6-10" give one message, for circuit 6; the break
            // then ends the search for further overlaps.
            if (covered[n]++) {
              error(join(where, key),
                    "circuit " + std::to_string(n) + " is already in another range");
              break;
            }
          }
        }
        set_circuits(unit, join(where, key), side, first, last, v[key]);
      }
    }
  }

  // Circuit values come in rising precedence: 'all' for both sides, then within a side its own
  // 'all', its ranges and its single circuits.
  void load_circuits(UnitScenario& unit, const std::string& where, const Json::Value& v) {
    if (!v.isObject()) {
      error(where, "wants a mapping with 'all', 'A' and/or 'B'");
      return;
    }
    for (const auto& key : v.getMemberNames()) {
      if (key != "all" && key != "A" && key != "B" && key != "a" && key != "b") {
        error(join(where, key), "unknown side (all, A, B)");
      }
    }
    if (v.isMember("all")) {
      set_circuits(unit, join(where, "all"), "out_a", 1, kCircuitsPerSide, v["all"]);
      set_circuits(unit, join(where, "all"), "out_b", 1, kCircuitsPerSide, v["all"]);
    }
    for (const char* side : {"A", "a", "B", "b"}) {
      if (v.isMember(side)) {
        const bool a = side[0] == 'A' || side[0] == 'a';
        load_circuit_side(unit, join(where, side), a ? "out_a" : "out_b", v[side]);
      }
    }
  }

  void load_registers(UnitScenario& unit, const std::string& where, const Json::Value& v) {
    if (!v.isObject()) {
      error(where, "wants a mapping of register address to a value or a list of values");
      return;
    }
    // Built once, on first use, and kept for later calls; it serves only to ask which addresses
    // exist.
    static const RegisterImage kMap;
    for (const auto& key : v.getMemberNames()) {
      const std::string item_where = join(where, key);
      long long address = 0;
      if (!integer_text(key, address) || address < 0 || address > 0xFFFF) {
        error(item_where, "register address must be 0..0xFFFF");
        continue;
      }
      // Works on a copy, so that a single value can be wrapped in a list and both forms share the
      // loop below.
      Json::Value values = v[key];
      if (!values.isArray()) {
        Json::Value list(Json::arrayValue);
        list.append(values);
        values = list;
      }
      // The whole run is checked before any word is stored. A key of 100 with [7, 8] needs both
      // 100 and 101 in the map and stores 7 and 8 there.
      if (!kMap.exists(static_cast<std::uint32_t>(address), values.size())) {
        error(item_where, std::to_string(values.size()) +
                              " register(s) from here are not all in the unit's map");
        continue;
      }
      for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
        long long word = 0;
        // These are raw 16-bit words, so a negative number is refused: -1 has to be written as
        // 65535. Words before a bad one stay stored, but the error already makes the parse fail.
        if (!integer_of(values[i], word) || word < 0 || word > 0xFFFF) {
          error(item_where, "register values must be 0..0xFFFF, not " + describe(values[i]));
          break;
        }
        unit.registers.push_back(
            {static_cast<std::uint16_t>(address + i), static_cast<std::uint16_t>(word)});
      }
    }
  }

  void load_drift(UnitScenario& unit, const std::string& where, const Json::Value& v) {
    if (!v.isArray()) {
      error(where, "wants a list of drift rules");
      return;
    }
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      const std::string rule_where = where + "[" + std::to_string(i) + "]";
      const Json::Value& r = v[i];
      if (!r.isObject() || !r.isMember("signal") || !r["signal"].isString()) {
        error(rule_where, "a drift rule wants 'signal' and one of step, random, toggle_every");
        continue;
      }
      // Starts from defaults for each entry. A zero step, random or toggle_every means "not used",
      // whereas min, max and alt are optional because 0 is a meaningful value for them.
      DriftRule rule;
      rule.pattern = r["signal"].asString();
      bool ok = true;
      for (const auto& key : r.getMemberNames()) {
        const Json::Value& value = r[key];
        double d = 0;
        long long n = 0;
        if (key == "signal") continue;
        if (key == "step" || key == "random" || key == "min" || key == "max" || key == "alt") {
          // `random` is an amplitude and cannot be negative; a negative `step` is accepted and
          // ramps downwards.
          if (!signal_value_of(value, d) || ((key == "random") && d < 0)) {
            error(join(rule_where, key), "wants a number, not " + describe(value));
            ok = false;
            continue;
          }
          if (key == "step") rule.step = d;
          if (key == "random") rule.random = d;
          if (key == "min") rule.min = d;
          if (key == "max") rule.max = d;
          if (key == "alt") rule.alt = d;
        } else if (key == "toggle_every") {
          // The upper bound also keeps the count within int for the cast below.
          if (!integer_of(value, n) || n < 1 || n > 1000000) {
            error(join(rule_where, key), "wants a round count from 1, not " + describe(value));
            ok = false;
            continue;
          }
          rule.toggle_every = static_cast<int>(n);
        } else {
          error(join(rule_where, key),
                "unknown drift key (signal, step, random, min, max, toggle_every, alt)");
          ok = false;
        }
      }
      // Every key is examined before the rule is dropped, so one run shows all bad keys. Stopping
      // here keeps a refused `step` from also being reported as a rule that does nothing.
      if (!ok) continue;
      if (rule.step == 0.0 && rule.random == 0.0 && rule.toggle_every == 0) {
        error(rule_where, "does nothing: give step, random or toggle_every");
        continue;
      }
      if (rule.toggle_every != 0 && (rule.step != 0.0 || rule.random != 0.0)) {
        error(rule_where, "toggle_every does not combine with step or random");
        continue;
      }
      // Compared only when both bounds are given; equal bounds are accepted.
      if (rule.min && rule.max && *rule.min > *rule.max) {
        error(rule_where, "min is above max");
        continue;
      }
      bool matched = false;
      bool toggles_words = false;
      // A pattern can match several signals. The walk notes whether there was a match at all and
      // whether any of them is not a bit.
      for_each_matching_signal(rule.pattern, [&](const std::string&, const SignalRef& ref) {
        matched = true;
        if (ref.encoding != Encoding::kBit) toggles_words = true;
      });
      if (!matched) {
        error(rule_where, "signal pattern '" + rule.pattern + "' matches no signal");
        continue;
      }
      // A bit can toggle to its inverse, but a wider value has no natural opposite. One such
      // signal among the matches is enough to require `alt`.
      if (rule.toggle_every != 0 && toggles_words && !rule.alt) {
        error(rule_where, "toggle_every on a value that is not a bit wants 'alt'");
        continue;
      }
      unit.drift.push_back(rule);
    }
  }

  // Returns a unit even when its input is bad, with whatever could be read; the errors recorded on
  // the way make the whole parse fail.
  UnitScenario load_unit(const Json::Value& v, const std::string& where) {
    UnitScenario unit = blank_unit();
    if (!v.isObject()) {
      error(where, "a unit must be a mapping");
      return unit;
    }
    // Key order does not matter here: the sections write signals under different path prefixes,
    // and registers and drift rules go into lists of their own.
    for (const auto& key : v.getMemberNames()) {
      const Json::Value& value = v[key];
      const std::string at = join(where, key);
      if (key == "address") {
        long long address = 0;
        // Address 0 is the broadcast address and Modbus reserves those above 247, so neither can
        // belong to a unit. A refused address leaves the default of 1.
        if (integer_of(value, address) && address >= 1 && address <= 247) {
          unit.address = static_cast<int>(address);
        } else {
          error(at, "unit address must be 1..247, not " + describe(value));
        }
      } else if (key == "incoming") {
        load_incoming(unit, at, value);
      } else if (key == "cabinet") {
        set_group(unit, at, "cabinet.", value);
      } else if (key == "main") {
        set_group(unit, at, "main.", value);
      } else if (key == "circuits") {
        load_circuits(unit, at, value);
      } else if (key == "registers") {
        load_registers(unit, at, value);
      } else if (key == "drift") {
        load_drift(unit, at, value);
      } else if (where.empty() && (key == "seed" || key == "faults")) {
        // top-level keys of a single-unit file
      } else {
        error(at, "unknown key (address, incoming, cabinet, main, circuits, registers, drift)");
      }
    }
    return unit;
  }

  void load_faults(const Json::Value& v, std::vector<FaultRule>& faults) {
    if (!v.isArray()) {
      error("faults", "wants a list of fault rules");
      return;
    }
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      FaultRule rule;
      std::string why;
      // fault_from_json does the checking and supplies the reason. A refused rule is skipped and
      // the rest are still read.
      if (fault_from_json(v[i], rule, why)) {
        faults.push_back(rule);
      } else {
        error("faults[" + std::to_string(i) + "]", why);
      }
    }
  }

  std::string origin_;
  // The caller's list, which may already hold lines from before; hence sizes are compared and
  // emptiness is never tested.
  std::vector<std::string>& errors_;
};

}  // namespace

// Judges by the path's suffix alone, without opening the file. Only all-lower and all-upper
// spellings match, so ".Json" is refused, and `format` is then left unchanged.
bool scenario_format_for(const std::string& path, ScenarioFormat& format) {
  const auto ends_with = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // The length test must come first: for a path shorter than the suffix the unsigned subtraction
    // would wrap around.
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends_with(".json") || ends_with(".JSON")) {
    format = ScenarioFormat::kJson;
    return true;
  }
  if (ends_with(".yaml") || ends_with(".yml") || ends_with(".YAML") || ends_with(".YML")) {
    format = ScenarioFormat::kYaml;
    return true;
  }
  return false;
}

bool read_scenario_text(const std::string& path, std::string& text, std::string& why) {
  // Non-blocking, so that a FIFO does not wait for a writer before it is
  // refused; devices and FIFOs never reach a read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that is read even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxScenarioBytes) {
    why = "too large (" + std::to_string(st.st_size) + " bytes; a scenario may have " +
          std::to_string(kMaxScenarioBytes) + ")";
  } else {
    // One byte more than allowed, so that a file which grew after fstat is noticed: filling the
    // buffer proves it is over the limit, without reading the rest.
    text.resize(kMaxScenarioBytes + 1);
    std::size_t got = 0;
    ok = true;
    // A read may return fewer bytes than asked for, so this continues to end of file or a full
    // buffer. An interrupted read is repeated and is no failure.
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        why = std::string("cannot read: ") + std::strerror(errno);
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (ok && got > kMaxScenarioBytes) {
      why = "too large (grew while read; a scenario may have " + std::to_string(kMaxScenarioBytes) +
            " bytes)";
      ok = false;
    }
  }
  // Reached on success and failure alike once the file is open. `why` is already built by now, so
  // close cannot disturb the errno it was made from.
  close(fd);
  return ok;
}

bool parse_scenario(const std::string& text, ScenarioFormat format, const std::string& origin,
                    Scenario& out, std::vector<std::string>& errors) {
  // `errors` may carry lines from earlier calls; only those added from here on are cleaned and
  // decide the result.
  const std::size_t before = errors.size();
  Json::Value tree;
  std::string why;
  if (parse_tree(text, format, tree, why)) {
    Loader(origin, errors).load(tree, out);
  } else {
    errors.push_back(origin + ": " + why);
  }
  // Messages quote keys and values from the file, so they are made printable in one place, after
  // all of them are collected.
  for (std::size_t i = before; i < errors.size(); ++i) errors[i] = printable(errors[i]);
  return errors.size() == before;
}

bool load_scenario_file(const std::string& path, Scenario& out, std::vector<std::string>& errors) {
  ScenarioFormat format{};
  if (!scenario_format_for(path, format)) {
    // This error and the read error below do not pass through parse_scenario, so the path is made
    // printable here.
    errors.push_back(printable(path) + ": scenario files end in .json, .yaml or .yml");
    return false;
  }
  std::string text;
  std::string why;
  if (!read_scenario_text(path, text, why)) {
    errors.push_back(printable(path) + ": " + why);
    return false;
  }
  // The path goes in unaltered as the origin: it is stored in each unit, and parse_scenario makes
  // it printable within messages.
  return parse_scenario(text, format, path, out, errors);
}

}  // namespace tarvex_sim
