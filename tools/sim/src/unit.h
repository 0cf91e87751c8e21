// One simulated unit on the line: its register image, its rounds and drift.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "register_map.h"
#include "rng.h"
#include "rtu.h"
#include "scenario.h"

namespace tarvex_sim {

class Unit {
 public:
  // Encodes the scenario's signals and raw registers into a fresh image.
  // The scenario must have been validated by the loader.
  Unit(const UnitScenario& scenario, std::uint64_t seed);

  int address() const { return address_; }
  const std::string& origin() const { return origin_; }
  RegisterImage& image() { return image_; }
  const RegisterImage& image() const { return image_; }
  std::uint64_t rounds() const { return rounds_; }

  // A read from the round's first register starts a new round: drifting
  // signals move, except in the first round, which shows the scenario as
  // written.
  void begin_round();

  // Executes a request addressed to this unit and returns the answer's PDU
  // (an exception PDU for requests the unit refuses).
  std::vector<std::uint8_t> serve(const Request& request);

 private:
  struct Drifting {
    SignalRef ref;
    DriftRule rule;
    double base;
    double ramp;
    double direction;
  };

  int address_;
  std::string origin_;
  RegisterImage image_;
  std::vector<Drifting> drifting_;
  std::uint64_t rounds_ = 0;
  Rng rng_;
};

}  // namespace tarvex_sim
