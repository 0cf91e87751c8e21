/*
 * Finds near names for misspelt ones and formats text for messages and rule files. closest_names
 * turns the wanted name and each candidate into code points, measures them with edit_distance and
 * keeps the nearest, so a slip in a multi-byte character costs one step rather than several. The
 * functions share no state.
 */
#include "rules_text.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace rules {

std::u32string code_points(const std::string& text) {
    std::u32string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The high bits of the first byte give the length; 0 marks a continuation byte or another
        // that cannot start a sequence.
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // A sequence cut off by the end of the text is invalid, which also keeps the loop below
        // inside the buffer.
        bool valid = len != 0 && i + len <= n;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 * 64 + 0x29 =
            // 0xE9.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!valid) {
            // A stray byte stands for itself, above the range of code points.
            out.push_back(0x110000u + c);
            // Only one byte is skipped, so a valid character right after a stray byte is still
            // found.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    // One row of the distance table is enough: row[j] is the distance from the part of `a` read so
    // far to the first j characters of `b`, at first j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, since the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> closest_names(const std::string& name,
                                       const std::vector<std::string>& names, std::size_t limit) {
    const std::u32string wanted = code_points(name);
    // A third of the name, at least two: one or two slips in a long name, not a
    // different name that merely shares a prefix.
    const std::size_t reach = std::max<std::size_t>(2, wanted.size() / 3);
    // With the reach above, a name of 5 characters allows 2 edits and one of 12 allows 4.
    std::vector<std::pair<std::size_t, std::size_t>> near;  // distance, index
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t d = edit_distance(wanted, code_points(names[i]));
        if (d <= reach) near.emplace_back(d, i);
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (std::size_t k = 0; k < near.size() && k < limit; ++k) out.push_back(names[near[k].second]);
    return out;
}

std::string yaml_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            // A newline becomes \x0A, so the scalar stays on one line.
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The length test comes first because the subtraction would wrap around for a tail longer than
    // the text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace rules
