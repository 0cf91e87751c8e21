// The simulator's diagnostics: one flushed line on standard output each.
#pragma once

#include <cstdio>
#include <string>

namespace tarvex_sim {

inline void log_line(const std::string& text) {
  std::fprintf(stdout, "tarvex-sim: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace tarvex_sim
