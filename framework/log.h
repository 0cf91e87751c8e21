#pragma once
// The plug-in's diagnostics: one line on standard output per call, flushed, so that a
// host collecting the controller's console sees it at once and never interleaved.

#include <charconv>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "framework/number_text.h"

namespace tarvex {

template <class... Parts>
void log_line(const Parts&... parts) {
    // Built first and written in one piece: devices on other host threads log too, and
    // parts written one by one would mix with theirs.
    std::ostringstream line;
    (line << ... << parts) << '\n';
    std::cout << line.str() << std::flush;
}

// The log lines of one round's rule evaluation, built in one buffer and written in one
// piece when it goes out of scope, also when the evaluation leaves by an exception: the
// same lines in the same order as one log_line each, without a flush per rule.
class RoundLog {
public:
    // Room for about this many lines, so that the buffer does not grow through copies.
    explicit RoundLog(std::size_t lines = 0) { text_.reserve(lines * 160); }
    RoundLog(const RoundLog&) = delete;
    RoundLog& operator=(const RoundLog&) = delete;
    ~RoundLog() {
        if (!text_.empty())
            std::cout.write(text_.data(), static_cast<std::streamsize>(text_.size())) << std::flush;
    }

    RoundLog& operator<<(std::string_view s) {
        text_.append(s.data(), s.size());
        return *this;
    }
    RoundLog& operator<<(int v) {
        char digits[16];
        return *this << std::string_view(digits, static_cast<std::size_t>(
                                                     std::to_chars(digits, digits + 16, v).ptr - digits));
    }
    // As an output stream prints a float by default.
    RoundLog& operator<<(float v) {
        char digits[48];
        return *this << std::string_view(digits,
                                         static_cast<std::size_t>(put_general(digits, v, 6) - digits));
    }
    void end_line() { text_ += '\n'; }

private:
    std::string text_;
};

}  // namespace tarvex
