/*
 * Turns a fault rule written as text or JSON into a FaultRule, then applies such rules to the
 * traffic. The text form is first rebuilt as a JSON object, so both forms pass through one
 * validator with one set of ranges and messages. At run time the injector is used in two steps:
 * choose picks and counts a rule for a request, and shape then makes the bytes to send under that
 * rule. Both steps draw from one random generator, so a run repeats for a given seed as long as
 * requests come in the same order.
 */
#include "faults.h"

#include <algorithm>

#include "rtu.h"
#include "values.h"

namespace tarvex_sim {
namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

// Read in both directions: the parser looks up a kind by name and fault_kind_name a name by kind.
// A kind without a row here could not be selected by a rule.
const KindName kKindNames[] = {
    {FaultKind::kNoAnswer, "no_answer"}, {FaultKind::kDelay, "delay"},
    {FaultKind::kBadCrc, "bad_crc"},     {FaultKind::kException, "exception"},
    {FaultKind::kTruncate, "truncate"},  {FaultKind::kNoise, "noise"},
    {FaultKind::kDuplicate, "dup"},
};

// A relay that re-sends an answer does so a few milliseconds later.
constexpr int kDuplicateGapMs = 4;

// Both bounds are inclusive. The range is tested after the conversion, so `out` can hold an
// out-of-range number when the result is false.
bool integer_in(const Json::Value& v, long long lowest, long long highest, long long& out) {
  return integer_of(v, out) && out >= lowest && out <= highest;
}

// Applies `fn` to each element of a list, or to a lone value.
template <typename Fn>
bool each_item(const Json::Value& v, Fn fn) {
  if (!v.isArray()) return fn(v);
  // An empty list is refused because an empty selector in FaultRule means "any": accepting it
  // would make the rule match all registers or request numbers.
  if (v.empty()) return false;
  for (const auto& item : v) {
    if (!fn(item)) return false;
  }
  return true;
}

}  // namespace

const char* fault_kind_name(FaultKind kind) {
  for (const auto& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// On failure `why` holds the reason and `rule` may be partly filled, since fields are stored
// before their check is acted on; callers must drop it.
bool fault_from_json(const Json::Value& v, FaultRule& rule, std::string& why) {
  if (!v.isObject()) {
    why = "a fault must be a mapping with a 'kind'";
    return false;
  }
  // The list selectors are filled with push_back, so a reused rule would otherwise keep its old
  // registers and request numbers.
  rule = FaultRule{};
  // A missing or non-text kind becomes an empty string, which matches no name in the table and so
  // ends in the unknown-kind message.
  const std::string kind = v.isMember("kind") && v["kind"].isString() ? v["kind"].asString() : "";
  bool known = false;
  for (const auto& k : kKindNames) {
    if (kind == k.name) {
      rule.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    why = "unknown fault kind '" + kind +
          "' (no_answer, delay, bad_crc, exception, truncate, noise, dup)";
    return false;
  }
  // Must come before the keys are read, so that an explicit ms wins: "dup" waits 4 ms, "dup:ms=20"
  // waits 20.
  if (rule.kind == FaultKind::kDuplicate) rule.delay_ms = kDuplicateGapMs;
  for (const auto& key : v.getMemberNames()) {
    const Json::Value& value = v[key];
    long long i = 0;
    bool ok = true;
    std::string expect;
    if (key == "kind") {
      continue;
    } else if (key == "p" || key == "probability") {
      double p = 0;
      ok = number_of(value, p) && p >= 0.0 && p <= 1.0;
      rule.probability = p;
      expect = "a probability 0..1";
    } else if (key == "start") {
      ok = each_item(value, [&](const Json::Value& item) {
        long long s = 0;
        if (!integer_in(item, 0, 0xFFFF, s)) return false;
        rule.starts.push_back(static_cast<std::uint16_t>(s));
        return true;
      });
      expect = "a register address 0..0xFFFF or a list of them";
    } else if (key == "request") {
      ok = each_item(value, [&](const Json::Value& item) {
        long long n = 0;
        if (!integer_in(item, 1, 1LL << 62, n)) return false;
        rule.requests.push_back(static_cast<std::uint64_t>(n));
        return true;
      });
      expect = "a request number from 1 or a list of them";
    } else if (key == "every") {
      // Zero is refused here and for unit, function and limit, because in FaultRule it stands for
      // "not given"; a stored 0 would silently switch the selector off.
      ok = integer_in(value, 1, 1LL << 62, i);
      rule.every = static_cast<std::uint64_t>(i);
      expect = "a count from 1";
    } else if (key == "unit") {
      ok = integer_in(value, 1, 247, i);
      rule.unit = static_cast<int>(i);
      expect = "a unit address 1..247";
    } else if (key == "function") {
      ok = integer_in(value, 1, 127, i);
      rule.function = static_cast<int>(i);
      expect = "a function code 1..127";
    } else if (key == "limit") {
      ok = integer_in(value, 1, 1LL << 62, i);
      rule.limit = static_cast<std::uint64_t>(i);
      expect = "a count from 1";
    } else if (key == "ms") {
      ok = integer_in(value, 0, 600000, i);
      rule.delay_ms = static_cast<int>(i);
      expect = "milliseconds 0..600000";
    } else if (key == "code") {
      ok = integer_in(value, 1, 255, i);
      rule.exception_code = static_cast<int>(i);
      expect = "an exception code 1..255";
    } else if (key == "keep") {
      // Starts at 1 because a keep_bytes of 0 tells shape to keep half the reply.
      ok = integer_in(value, 1, 255, i);
      rule.keep_bytes = static_cast<int>(i);
      expect = "a byte count 1..255";
    } else if (key == "bytes") {
      ok = integer_in(value, 1, 255, i);
      rule.noise_bytes = static_cast<int>(i);
      expect = "a byte count 1..255";
    } else {
      why = "unknown fault key '" + key + "'";
      return false;
    }
    if (!ok) {
      why = "fault key '" + key + "' wants " + expect + ", not " + describe(value);
      return false;
    }
  }
  return true;
}

// Builds the object that fault_from_json expects, leaving all values as text:
// "bad_crc:start=0x4000/0x4200,limit=1" becomes kind "bad_crc", start ["0x4000", "0x4200"] and
// limit "1". Ranges and unknown keys are judged there, not here.
bool parse_fault_rule(const std::string& fault_text, FaultRule& rule, std::string& why) {
  Json::Value v(Json::objectValue);
  const auto colon = fault_text.find(':');
  v["kind"] = fault_text.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string rest = fault_text.substr(colon + 1);
    std::size_t pos = 0;
    // The comparison includes the end position so that "delay:" or a trailing comma yields one
    // last empty item, which is then rejected as not key=value.
    while (pos <= rest.size()) {
      const auto comma = std::min(rest.find(',', pos), rest.size());
      const std::string item = rest.substr(pos, comma - pos);
      const auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
        why = "fault option '" + item + "' is not key=value in '" + fault_text + "'";
        return false;
      }
      const std::string key = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      if (value.find('/') != std::string::npos) {
        Json::Value list(Json::arrayValue);
        std::size_t p = 0;
        while (p <= value.size()) {
          const auto slash = std::min(value.find('/', p), value.size());
          list.append(value.substr(p, slash - p));
          p = slash + 1;
        }
        v[key] = list;
      } else {
        // Assignment replaces, so a key given twice keeps its last value; several registers have
        // to be joined with '/'.
        v[key] = value;
      }
      pos = comma + 1;
    }
  }
  return fault_from_json(v, rule, why);
}

// fired_ is sized from rules_, which works because rules_ is declared first and therefore already
// holds the moved-in rules. The two stay parallel by index.
FaultInjector::FaultInjector(std::vector<FaultRule> rules, std::uint64_t seed)
    : rules_(std::move(rules)), fired_(rules_.size(), 0), rng_(seed) {}

// Rules are tried in their given order and the first full match wins, so a broad rule hides later
// ones until its limit is used up. The returned pointer refers into rules_ and must not outlive
// the injector.
const FaultRule* FaultInjector::choose(const RequestFacts& facts) {
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& r = rules_[i];
    if (r.limit != 0 && fired_[i] >= r.limit) continue;
    if (r.unit != 0 && r.unit != facts.unit) continue;
    if (r.function != 0 && r.function != facts.function) continue;
    if (!r.starts.empty() &&
        std::find(r.starts.begin(), r.starts.end(), facts.start) == r.starts.end())
      continue;
    if (!r.requests.empty() &&
        std::find(r.requests.begin(), r.requests.end(), facts.number) == r.requests.end()) {
      continue;
    }
    // Counts by the overall request number, not by this rule's matches: every=3 with unit=2 hits
    // request 6 if it went to unit 2, and skips it otherwise.
    if (r.every != 0 && facts.number % r.every != 0) continue;
    // Tested last, so a rule that another selector has ruled out uses up no random number. Moving
    // it earlier would change which requests are hit for a given seed.
    if (r.probability < 1.0 && !(rng_.uniform() < r.probability)) continue;
    ++fired_[i];
    // The kind is the array index, so the enumerators must stay consecutive from 0 and
    // kFaultKindCount must match them.
    ++injected_[static_cast<std::size_t>(r.kind)];
    return &r;
  }
  return nullptr;
}

std::vector<std::uint8_t> FaultInjector::shape(const FaultRule& rule,
                                               const std::vector<std::uint8_t>& reply,
                                               std::uint8_t unit, std::uint8_t function) {
  switch (rule.kind) {
    case FaultKind::kNoAnswer: return {};
    case FaultKind::kDelay:
    case FaultKind::kDuplicate: return reply;
    case FaultKind::kBadCrc: {
      auto bad = reply;
      if (bad.size() >= 2) {
        // Flipping all bits of the last two bytes guarantees a changed CRC: 12 34 becomes ED CB.
        bad[bad.size() - 2] ^= 0xFF;
        bad[bad.size() - 1] ^= 0xFF;
      }
      return bad;
    }
    case FaultKind::kException:
      return make_frame(unit,
                        exception_pdu(function, static_cast<std::uint8_t>(rule.exception_code)));
    case FaultKind::kTruncate: {
      if (reply.size() < 2) return {};
      std::size_t keep =
          rule.keep_bytes > 0 ? static_cast<std::size_t>(rule.keep_bytes) : reply.size() / 2;
      // Leaves at least one byte and drops at least one. For a 9-byte reply, keep=0 gives 4 bytes
      // and keep=20 is cut to 8.
      keep = std::max<std::size_t>(1, std::min(keep, reply.size() - 1));
      return std::vector<std::uint8_t>(reply.begin(),
                                       reply.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    case FaultKind::kNoise: {
      std::vector<std::uint8_t> out;
      for (int i = 0; i < rule.noise_bytes; ++i) {
        // These draws share the generator with choose, so noise also shifts later probability
        // decisions.
        auto b = static_cast<std::uint8_t>(rng_.next() & 0xFF);
        // Garbage that starts like the unit's own answer would be a frame, not noise.
        if (i == 0 && b == unit) b = static_cast<std::uint8_t>(b ^ 0x55);
        out.push_back(b);
      }
      out.insert(out.end(), reply.begin(), reply.end());
      return out;
    }
  }
  return reply;
}

}  // namespace tarvex_sim
