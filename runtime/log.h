#pragma once
// The runtime's own diagnostic lines (a line gone down, a request failed, a device with
// no line) go to whatever the program using it sets here: the bench host puts them in
// the plug-in log beside the plug-in's lines, a test collects them. A program that sets
// nothing sees them on standard output, as the plug-in's own.

#include <functional>
#include <string>

namespace runtime {

// Called with one line, without its newline, from any thread the runtime runs on; the
// runtime never calls it twice at once. An empty function puts back the default.
using LogSink = std::function<void(const std::string& line)>;
void set_log_sink(LogSink sink);

void log_line(const std::string& line);

}  // namespace runtime
