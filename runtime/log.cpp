/*
 * Hands each diagnostic line to the installed sink, or to standard output without one, under one
 * mutex.
 */
#include "runtime/log.h"

#include <iostream>
#include <mutex>

namespace runtime {

namespace {

std::mutex& log_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: lines may come at exit
    return *m;
}

LogSink& current_sink() {
    static LogSink* sink = new LogSink;
    return *sink;
}

}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(log_mutex());
    current_sink() = std::move(sink);
}

void log_line(const std::string& line) {
    // Held during the sink's call, so a sink must not call log_line itself.
    std::lock_guard<std::mutex> lock(log_mutex());
    if (current_sink()) current_sink()(line);
    else std::cout << line << std::endl;
}

}  // namespace runtime
