#pragma once
// Signal names formatted from their templates as snprintf would, without its cost.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace tarvex {

// The host's name buffers are 128 bytes; a longer name would be cut, none is that long.
constexpr std::size_t kNameLength = 128;

// One argument of a name template: the templates hold only %s and %d.
struct NameArg {
    NameArg(const char* text) : text_(text) {}
    NameArg(int number) : number_(number) {}
    const char* text_ = nullptr;
    int number_ = 0;
};

// Formats a name template as snprintf would, into a cleared buffer and cut at 127 bytes.
// A rebuild formats about a thousand names; the general formatter's parsing was a
// quarter of its time.
template <class... Args>
inline const char* format_name(char (&name)[kNameLength], const char* pattern, Args... args) {
    std::memset(name, 0, sizeof name);
    const NameArg values[] = {NameArg(args)...};
    std::size_t next = 0;
    char* out = name;
    char* const last = name + kNameLength - 1;
    const auto put = [&](const char* from, const char* to) {
        const auto n = std::min<std::ptrdiff_t>(to - from, last - out);
        std::memcpy(out, from, static_cast<std::size_t>(n));
        out += n;
    };
    for (const char* p = pattern; *p != '\0' && out < last; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && next < sizeof...(Args)) {
            const NameArg& v = values[next++];
            if (p[1] == 's') {
                put(v.text_, v.text_ + std::strlen(v.text_));
            } else {
                char digits[16];
                const auto r = std::to_chars(digits, digits + sizeof digits, v.number_);
                put(digits, r.ptr);
            }
            ++p;
        } else {
            *out++ = *p;
        }
    }
    return name;
}

}  // namespace tarvex
