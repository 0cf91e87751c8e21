// Small deterministic generator (splitmix64) so that a seed reproduces the
// same faults and drift with every compiler and standard library.
#pragma once

#include <cstdint>

namespace tarvex_sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

  // Uniform in [-amplitude, amplitude).
  double symmetric(double amplitude) { return (2.0 * uniform() - 1.0) * amplitude; }

 private:
  std::uint64_t state_;
};

}  // namespace tarvex_sim
