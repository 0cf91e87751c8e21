#pragma once
// The plug-in's diagnostics: one line on standard output per call, flushed, so that a
// host collecting the controller's console sees it at once and never interleaved.

#include <charconv>
#include <cstring>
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
        flush_line();
        if (!text_.empty())
            std::cout.write(text_.data(), static_cast<std::streamsize>(text_.size())) << std::flush;
    }

    // A line's parts gather in a small buffer and join the text in one piece: a dozen
    // appends per rule and round were most of a profile's logging.
    RoundLog& operator<<(std::string_view s) {
        if (s.size() > sizeof line_ - line_length_) {
            flush_line();
            if (s.size() > sizeof line_) {
                text_.append(s.data(), s.size());
                return *this;
            }
        }
        std::memcpy(line_ + line_length_, s.data(), s.size());
        line_length_ += s.size();
        return *this;
    }
    RoundLog& operator<<(int v) {
        char digits[16];
        return *this << std::string_view(
                   digits,
                   static_cast<std::size_t>(std::to_chars(digits, digits + 16, v).ptr - digits));
    }
    // As an output stream prints a float by default.
    RoundLog& operator<<(float v) {
        char digits[48];
        return *this << std::string_view(
                   digits, static_cast<std::size_t>(put_general(digits, v, 6) - digits));
    }
    void end_line() { *this << std::string_view("\n", 1); }

private:
    void flush_line() {
        text_.append(line_, line_length_);
        line_length_ = 0;
    }

    std::string text_;
    char line_[240];
    std::size_t line_length_ = 0;
};

// Text as it may go into a log line: printable UTF-8 is kept, every other byte (controls,
// C1 controls, line separators, bytes that are not UTF-8) is written as \xNN.
inline std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto follows = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = byte(i);
        std::size_t length = 0;
        unsigned long code = 0;
        if (c >= 0x20 && c < 0x7F) {
            length = 1;
            code = c;
        } else if (c >= 0xC2 && c <= 0xDF && follows(i + 1)) {
            length = 2;
            code = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        } else if (c >= 0xE0 && c <= 0xEF && follows(i + 1) && follows(i + 2)) {
            length = 3;
            code = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) length = 0;
        } else if (c >= 0xF0 && c <= 0xF4 && follows(i + 1) && follows(i + 2) && follows(i + 3)) {
            length = 4;
            code = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) |
                   ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
            if (code < 0x10000 || code > 0x10FFFF) length = 0;
        }
        const bool shown =
            length > 0 && !(code >= 0x80 && code < 0xA0) && code != 0x2028 && code != 0x2029;
        if (shown) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        }
    }
    return out;
}

}  // namespace tarvex
