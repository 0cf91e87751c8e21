#pragma once
// The plug-in's diagnostics: one line on standard output per call, flushed, so that a
// host collecting the controller's console sees it at once and never interleaved.

#include <iostream>
#include <sstream>
#include <string>

namespace tarvex {

template <class... Parts>
void log_line(const Parts&... parts) {
    // Built first and written in one piece: devices on other host threads log too, and
    // parts written one by one would mix with theirs.
    std::ostringstream line;
    (line << ... << parts) << '\n';
    std::cout << line.str() << std::flush;
}

}  // namespace tarvex
