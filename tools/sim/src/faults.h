// Faults a field line shows, injected on chosen requests.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rng.h"

namespace tarvex_sim {

enum class FaultKind { kNoAnswer, kDelay, kBadCrc, kException, kTruncate, kNoise, kDuplicate };
constexpr std::size_t kFaultKindCount = 7;

const char* fault_kind_name(FaultKind kind);

// Which requests a rule hits (every given selector must match) and how.
struct FaultRule {
  FaultKind kind = FaultKind::kNoAnswer;
  double probability = 1.0;
  std::vector<std::uint16_t> starts;    // start registers; empty: any
  std::vector<std::uint64_t> requests;  // 1-based request numbers; empty: any
  std::uint64_t every = 0;              // every Nth request; 0: any
  int unit = 0;                         // unit address; 0: any
  int function = 0;                     // function code; 0: any
  std::uint64_t limit = 0;              // most injections; 0: unlimited
  int delay_ms = 1500;                  // delay; for dup, the gap before the copy (4)
  int exception_code = 4;               // exception
  int keep_bytes = 0;                   // truncate; 0: half the reply
  int noise_bytes = 3;                  // noise
};

// Reads a rule from an object with "kind" and the keys of the fault syntax.
bool fault_from_json(const Json::Value& v, FaultRule& rule, std::string& why);

// KIND[:key=value[,key=value...]], lists joined with '/':
// "bad_crc:start=0x4000/0x4200,limit=1".
bool parse_fault_rule(const std::string& fault_text, FaultRule& rule, std::string& why);

struct RequestFacts {
  std::uint64_t number;  // 1-based, over all requests for served units
  int unit;
  int function;
  std::uint16_t start;
};

class FaultInjector {
 public:
  FaultInjector() : FaultInjector({}, 1) {}
  FaultInjector(std::vector<FaultRule> rules, std::uint64_t seed);

  // First rule that hits this request (and counts it), or nullptr.
  const FaultRule* choose(const RequestFacts& facts);

  // What goes on the line instead of `reply`, the unit's normal answer.
  // Empty for no answer. For kDelay the caller waits before sending; for
  // kDuplicate it sends the answer, waits, and sends it again.
  std::vector<std::uint8_t> shape(const FaultRule& rule, const std::vector<std::uint8_t>& reply,
                                  std::uint8_t unit, std::uint8_t function);

  const std::array<std::uint64_t, kFaultKindCount>& injected() const { return injected_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<FaultRule> rules_;
  std::vector<std::uint64_t> fired_;
  std::array<std::uint64_t, kFaultKindCount> injected_{};
  Rng rng_;
};

}  // namespace tarvex_sim
