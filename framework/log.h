#pragma once
// The plug-in's diagnostics: one line on standard output per call, flushed, so that a
// host collecting the controller's console sees it at once and never interleaved.

#include <iostream>
#include <string>

namespace tarvex {

template <class... Parts>
void log_line(const Parts&... parts) {
    (std::cout << ... << parts) << std::endl;
}

}  // namespace tarvex
