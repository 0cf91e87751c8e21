/*
 * Models one Modbus unit as a register image that requests read and write and that drifts from
 * round to round. The constructor fills the image and works out which signals drift; begin_round()
 * then moves those signals, and serve() answers from whatever the image holds. A caller has to
 * start the round before serving the read that opens it, or that read shows the old values.
 */
#include "unit.h"

#include <algorithm>
#include <map>

namespace tarvex_sim {

Unit::Unit(const UnitScenario& scenario, std::uint64_t seed)
    : address_(scenario.address), origin_(scenario.origin), rng_(seed) {
  for (const auto& s : scenario.signals) {
    if (const auto ref = resolve_signal(s.path, nullptr);
        ref && encodable(ref->encoding, s.value)) {
      image_.store(*ref, s.value);
    }
  }
  // Raw registers come after the signals, so they win where both cover the same address.
  for (const auto& r : scenario.registers) image_.set(r.address, r.value);

  // The last rule naming a signal decides how it drifts.
  std::map<std::string, std::size_t> index;
  for (const auto& rule : scenario.drift) {
    for_each_matching_signal(rule.pattern, [&](const std::string& path, const SignalRef& ref) {
      // Read back from the image, so the base includes any rounding by the encoding and any raw
      // register set above.
      const double base = image_.load(ref);
      Drifting d{ref, rule, base, base, 1.0};
      const auto found = index.find(path);
      if (found == index.end()) {
        index.emplace(path, drifting_.size());
        drifting_.push_back(d);
      } else {
        // Replaces the earlier rule as a whole; the two are not merged.
        drifting_[found->second] = d;
      }
    });
  }
}

// Values are computed from base and ramp, not from the image, so whatever a master wrote to a
// drifting signal is overwritten in the next round.
void Unit::begin_round() {
  ++rounds_;
  if (rounds_ == 1) return;
  const std::uint64_t since_first = rounds_ - 1;
  for (auto& d : drifting_) {
    const DriftRule& r = d.rule;
    double value = d.base;
    if (r.toggle_every != 0) {
      // With toggle_every at 2, rounds 1 and 2 show the base, 3 and 4 the other value, 5 and 6 the
      // base again.
      const bool switched = (since_first / static_cast<std::uint64_t>(r.toggle_every)) % 2 == 1;
      // Without an alternative, a nonzero base switches to 0 and a zero base to 1.
      const double other = r.alt ? *r.alt : (d.base != 0.0 ? 0.0 : 1.0);
      value = switched ? other : d.base;
    } else {
      if (r.step != 0.0) {
        // From base 10 with step 3 and max 14, the ramp gives 13, then 16 reflected to 12, then 9
        // on the way down.
        d.ramp += d.direction * r.step;
        // Reflect off the bounds so that a ramp stays in its band.
        if (r.max && d.ramp > *r.max) {
          d.ramp = 2.0 * *r.max - d.ramp;
          d.direction = -d.direction;
        } else if (r.min && d.ramp < *r.min) {
          d.ramp = 2.0 * *r.min - d.ramp;
          d.direction = -d.direction;
        }
        // A step wider than the band would otherwise leave it.
        if (r.min) d.ramp = std::max(d.ramp, *r.min);
        if (r.max) d.ramp = std::min(d.ramp, *r.max);
      }
      // The random part is added to the value and not to the ramp, so it does not build up over
      // the rounds.
      value = d.ramp + (r.random != 0.0 ? rng_.symmetric(r.random) : 0.0);
      if (r.min) value = std::max(value, *r.min);
      if (r.max) value = std::min(value, *r.max);
    }
    image_.store(d.ref, clamp_to_encoding(d.ref.encoding, value));
  }
}

std::vector<std::uint8_t> Unit::serve(const Request& request) {
  const auto fn = request.function;
  switch (fn) {
    case kReadHoldingRegisters: {
      // 125 registers make 250 data bytes, which still fits the one-byte count in the answer.
      if (request.count < 1 || request.count > 125)
        return exception_pdu(fn, kExceptionIllegalValue);
      if (!image_.exists(request.start, request.count))
        return exception_pdu(fn, kExceptionIllegalAddress);
      std::vector<std::uint8_t> pdu{fn, static_cast<std::uint8_t>(2 * request.count)};
      for (std::uint32_t i = 0; i < request.count; ++i) {
        const std::uint16_t w = image_.get(static_cast<std::uint16_t>(request.start + i));
        pdu.push_back(static_cast<std::uint8_t>(w >> 8));
        pdu.push_back(static_cast<std::uint8_t>(w & 0xFF));
      }
      return pdu;
    }
    case kWriteSingleRegister: {
      if (request.values.size() != 1) return exception_pdu(fn, kExceptionIllegalValue);
      if (!image_.exists(request.start, 1)) return exception_pdu(fn, kExceptionIllegalAddress);
      image_.set(request.start, request.values[0]);
      const std::uint16_t v = request.values[0];
      return {fn, static_cast<std::uint8_t>(request.start >> 8),
              static_cast<std::uint8_t>(request.start & 0xFF), static_cast<std::uint8_t>(v >> 8),
              static_cast<std::uint8_t>(v & 0xFF)};
    }
    case kWriteMultipleRegisters: {
      // The count, the byte count and the values must agree: two registers need a byte count of 4
      // and two values.
      if (request.count < 1 || request.count > 123 || request.byte_count != 2 * request.count ||
          request.values.size() != request.count) {
        return exception_pdu(fn, kExceptionIllegalValue);
      }
      // The whole range is checked before the first register is set, so a refused write changes
      // nothing.
      if (!image_.exists(request.start, request.count))
        return exception_pdu(fn, kExceptionIllegalAddress);
      for (std::uint32_t i = 0; i < request.count; ++i) {
        image_.set(static_cast<std::uint16_t>(request.start + i), request.values[i]);
      }
      // The answer repeats the start and the count, not the values written.
      return {fn, static_cast<std::uint8_t>(request.start >> 8),
              static_cast<std::uint8_t>(request.start & 0xFF),
              static_cast<std::uint8_t>(request.count >> 8),
              static_cast<std::uint8_t>(request.count & 0xFF)};
    }
    default: return exception_pdu(fn, kExceptionIllegalFunction);
  }
}

}  // namespace tarvex_sim
