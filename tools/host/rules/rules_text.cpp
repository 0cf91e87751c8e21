/*
 * Breaks UTF-8 text into code points and builds folding, distance, display and columns on them. A
 * byte that code_points cannot decode is kept as 0x110000 plus its value, and folded, shown,
 * code_point_name and invalid_utf8_at know it by that mark. closest_names folds both sides,
 * measures them with edit_distance and sorts the near ones. Folding goes through the one
 * Simplifier, which with OpenCC holds a converter and a cache shared by all callers under a mutex.
 * The iconv functions turn whole files in other encodings into UTF-8 and leave the output string
 * alone on failure.
 */
#include "rules_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>

#ifdef TARVEX_HAVE_OPENCC
#include <opencc/opencc.h>
#endif

namespace rules {

std::u32string code_points(const std::string& text) {
    std::u32string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The top bits of the lead byte give the length; a continuation byte, or 0xF8 and above,
        // gives 0 and so counts as stray.
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // Checked against the end first: a sequence cut off by the end of the text is not read
        // past it, as the loop tests valid before each byte.
        bool valid = len != 0 && i + len <= n;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!valid) {
            // A stray byte stands for itself, above the range of code points.
            out.push_back(0x110000u + c);
            // One byte is skipped, not len, so what follows a broken lead byte is decoded afresh:
            // E4 41 gives 0x1100E4 and then 'A'.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    // One row of the table is enough: before pass i, row[j] is the distance from the first i-1
    // characters of a to the first j of b. It starts as 0, 1, 2 and so on, the cost of building b
    // from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Set aside before it is overwritten, as it is the diagonal of the next column. For
            // "ab" against "b" the row goes from 0 1 to 1 1 and then 2 1, so the distance is 1.
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

namespace {

// Six bits go into each continuation byte: U+4E3B becomes E4 B8 BB. Callers must sort out the
// marks of stray bytes first, or they would be written as four-byte sequences.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

#ifdef TARVEX_HAVE_OPENCC
// One converter for the program's life: loading its dictionaries takes milliseconds.
class Simplifier {
public:
    static Simplifier& get() {
        static Simplifier s;
        return s;
    }
    std::string convert(const std::string& text) {
        if (od_ == reinterpret_cast<opencc_t>(-1) || text.empty()) return text;
        // Held through the conversion as well as the lookup, so calls on the one converter run one
        // at a time.
        const std::lock_guard<std::mutex> hold(mutex_);
        // The catalog's names are folded again for every suggestion asked for.
        if (const auto it = cache_.find(text); it != cache_.end()) return it->second;
        char* out = opencc_convert_utf8(od_, text.data(), text.size());
        if (out == nullptr) return text;
        // Copied before the free below, as the buffer is OpenCC's.
        std::string result(out);
        opencc_convert_utf8_free(out);
        // Emptied outright at 8192 entries, which bounds the memory; names still in use are just
        // converted again.
        if (cache_.size() >= kCacheLimit) cache_.clear();
        cache_.emplace(text, result);
        return result;
    }
    const std::string& problem() const { return problem_; }

private:
    Simplifier() : od_(opencc_open(OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP)) {
        if (od_ == reinterpret_cast<opencc_t>(-1)) {
            const char* why = opencc_error();
            problem_ = std::string("OpenCC cannot open ") + OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP +
                       (why != nullptr && *why != 0 ? std::string(": ") + why : std::string());
        }
    }
    ~Simplifier() {
        if (od_ != reinterpret_cast<opencc_t>(-1)) opencc_close(od_);
    }
    static constexpr std::size_t kCacheLimit = 8192;
    opencc_t od_;
    std::mutex mutex_;
    std::map<std::string, std::string> cache_;
    std::string problem_;
};
#else
// Built without OpenCC: names are compared as written, and the check says so once.
class Simplifier {
public:
    static Simplifier& get() {
        static Simplifier s;
        return s;
    }
    std::string convert(const std::string& text) { return text; }
    const std::string& problem() const { return problem_; }

private:
    std::string problem_ = "built without OpenCC: traditional characters are not folded";
};
#endif

}  // namespace

std::string folded(const std::string& text) {
    std::string half;
    for (const char32_t cp : code_points(text)) {
        // The full-width forms lie 0xFEE0 above their ASCII twins: U+FF21 less 0xFEE0 is 0x41,
        // 'A'. Stray bytes go back as they came.
        if (cp >= 0xFF01 && cp <= 0xFF5E) append_utf8(half, cp - 0xFEE0);
        else if (cp == 0x3000) half += ' ';
        else if (cp >= 0x110000) half += static_cast<char>(cp - 0x110000);
        else append_utf8(half, cp);
    }
    return Simplifier::get().convert(half);
}

std::string folding_problem() { return Simplifier::get().problem(); }

bool is_doubtful(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x034F ||
           cp == 0x115F || cp == 0x1160 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
           cp == 0x3164 || cp == 0xFEFF || (cp >= 0xFF01 && cp <= 0xFF5E) || cp == 0xFFA0 ||
           cp >= 0x110000;
}

std::string code_point_name(char32_t cp) {
    char buf[32];
    if (cp >= 0x110000) {
        std::snprintf(buf, sizeof buf, "byte 0x%02X", static_cast<unsigned>(cp - 0x110000));
        return buf;
    }
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    std::string out = buf;
    // Full-width forms print; the invisible ones would show as nothing between quotes.
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
        out += " '";
        append_utf8(out, cp);
        out += "'";
    }
    return out;
}

std::string shown(const std::string& text) {
    std::string out;
    for (const char32_t cp : code_points(text)) {
        if (cp >= 0x110000) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "<0x%02X>", static_cast<unsigned>(cp - 0x110000));
            out += buf;
        } else if (is_doubtful(cp) && cp != ' ') {
            char buf[16];
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(cp));
            out += buf;
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::size_t char_column(const std::string& line, std::size_t offset) {
    // The part before the offset is decoded on its own: offset 3 in a line that starts with a
    // three-byte character gives column 2. An offset past the end counts as the end.
    return code_points(line.substr(0, std::min(offset, line.size()))).size() + 1;
}

std::size_t invalid_utf8_at(const std::string& text) {
    std::size_t at = 0;
    for (const char32_t cp : code_points(text)) {
        if (cp >= 0x110000) return at;
        at += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return std::string::npos;
}

namespace {

// `text` in the encoding `from`, decoded whole into UTF-8.
bool iconv_to_utf8(const char* from, const std::string& text, std::string& utf8) {
    const iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    // Two bytes of UTF-16 become at most three in UTF-8, so twice the input is enough. If the room
    // did run out, iconv would return -1 and the text be refused.
    std::string out(text.size() * 2 + 16, '\0');
    char* src = in.data();
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    // An error or input left over refuses the whole text. utf8 is set after this, so on failure
    // the caller's string keeps its value.
    if (r == static_cast<std::size_t>(-1) || src_left != 0) return false;
    out.resize(out.size() - dst_left);
    utf8 = out;
    return true;
}

}  // namespace

bool from_gb18030(const std::string& text, std::string& utf8) {
    return iconv_to_utf8("GB18030", text, utf8);
}

bool from_wide_unicode(const std::string& bytes, std::string& utf8, std::string& encoding) {
    // Past the end this gives -1, which fails both the zero and the positive tests, so a short
    // file does not pass for one with zero bytes.
    const auto b = [&](std::size_t i) {
        return i < bytes.size() ? static_cast<int>(static_cast<unsigned char>(bytes[i])) : -1;
    };
    const char* from = nullptr;
    bool mark = true;
    // UTF-32 is tried before UTF-16, because FF FE 00 00 also begins with the UTF-16LE mark FF FE.
    if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) from = "UTF-32BE";
    else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) from = "UTF-32LE";
    else if (b(0) == 0xFE && b(1) == 0xFF) from = "UTF-16BE";
    else if (b(0) == 0xFF && b(1) == 0xFE) from = "UTF-16LE";
    else {
        mark = false;
        // Here too the wider forms come first: 41 00 00 00 is taken as UTF-32LE, while 41 00 alone
        // falls through to UTF-16LE.
        if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) > 0) from = "UTF-32BE";
        else if (b(0) > 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) from = "UTF-32LE";
        else if (b(0) == 0 && b(1) > 0) from = "UTF-16BE";
        else if (b(0) > 0 && b(1) == 0) from = "UTF-16LE";
    }
    if (from == nullptr) return false;
    std::string out;
    if (!iconv_to_utf8(from, bytes, out)) return false;
    // With the byte order named to it, iconv keeps the mark in the text as U+FEFF, which is EF BB
    // BF in UTF-8.
    if (out.rfind("\xEF\xBB\xBF", 0) == 0) out.erase(0, 3);
    utf8 = out;
    const std::string name(from);
    encoding = name.substr(0, 6) +
               (name.compare(6, 2, "LE") == 0 ? " little-endian" : " big-endian") +
               (mark ? ", with a byte-order mark" : ", without a byte-order mark");
    return true;
}

std::vector<std::string> closest_names(const std::string& name,
                                       const std::vector<std::string>& names, std::size_t limit) {
    const std::u32string wanted = code_points(folded(name));
    // A third of the name, at least two: one or two slips in a long name, not a
    // different name that merely shares a prefix.
    const std::size_t reach = std::max<std::size_t>(2, wanted.size() / 3);
    // For a wanted name of 12 characters the reach is 4, for one of 5 it is 2. The index is kept
    // so that a name is returned as written, not folded.
    std::vector<std::pair<std::size_t, std::size_t>> near;  // distance, index
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t d = edit_distance(wanted, code_points(folded(names[i])));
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
        // Unsigned, since where char is signed a byte of a multi-byte character would be negative
        // and be escaped as a control.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool ends_with(const std::string& text, const std::string& tail) {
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
