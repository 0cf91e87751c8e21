// The simulator's diagnostics: one flushed line each, progress on standard
// output and errors on standard error.
#pragma once

#include <cstdio>
#include <string>

namespace tarvex_sim {

inline void log_line(const std::string& text) {
  std::fprintf(stdout, "tarvex-sim: %s\n", text.c_str());
  std::fflush(stdout);
}

inline void log_error(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "tarvex-sim: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace tarvex_sim
