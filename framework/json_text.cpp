/*
 * Turns a Json::Value tree into JSON text in memory the caller provides, using two separate walks:
 * one adds up a worst-case length, the other writes. The writing walk recurses through arrays and
 * objects; each call takes the output position and hands back the position after its text, or null
 * when a given end leaves too little room. The public functions differ mainly in that end: a null
 * end means the caller sized the buffer from the bound beforehand, so nothing is checked while
 * writing. The bound and the writer must therefore change together. The text gets no terminating
 * zero.
 */
#include "framework/json_text.h"

#include "framework/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvex {
namespace {

// Every input byte becomes at most 6 output bytes: a control byte or a lone lead byte
// is one \uXXXX; 2, 3 and 4-byte sequences give 6, 6 and 12.
constexpr std::size_t kEscapedPerByte = 6;

// The 2 is the pair of quotes, so a three-byte string is allowed 2 + 6 * 3 = 20 bytes.
std::size_t quoted_bound(std::size_t length) { return 2 + kEscapedPerByte * length; }

char* put(char* out, const char* text, std::size_t n) {
    std::memcpy(out, text, n);
    return out + n;
}

// For literals: N counts the terminating zero, which must not reach the output. "null" has N = 5
// and copies 4 bytes.
template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
    return put(out, text, N - 1);
}

// Writes exactly six bytes from the low 16 bits of v; higher bits would be dropped silently, so a
// larger code point has to be split into surrogates first.
char* put_hex16(char* out, unsigned v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = kDigits[(v >> 12) & 0xF];
    out[3] = kDigits[(v >> 8) & 0xF];
    out[4] = kDigits[(v >> 4) & 0xF];
    out[5] = kDigits[v & 0xF];
    return out + 6;
}

// The library's UTF-8 decoding, faults and all: a lead byte without enough bytes after
// it, an overlong form or a surrogate reads as U+FFFD, and continuation bytes are taken
// as they come. s is left on the last byte consumed.
unsigned utf8_code_point(const unsigned char*& s, const unsigned char* e) {
    constexpr unsigned kReplacement = 0xFFFD;
    const unsigned first = s[0];
    // Callers pass only bytes from 0x80 up, so this branch also takes 0x80 to 0xBF. C3 A9 gives (3
    // << 6) | 0x29 = 0xE9, while the overlong C0 80 gives 0 and so the replacement.
    if (first < 0xE0) {
        if (e - s < 2) return kReplacement;
        const unsigned cp = ((first & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        s += 1;
        return cp < 0x80 ? kReplacement : cp;
    }
    if (first < 0xF0) {
        if (e - s < 3) return kReplacement;
        const unsigned cp = ((first & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        s += 2;
        // s has already moved, so a rejected sequence is consumed whole and yields one
        // replacement, unlike a truncated one, which gives up only its lead byte.
        if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
        return cp < 0x800 ? kReplacement : cp;
    }
    if (first < 0xF8) {
        if (e - s < 4) return kReplacement;
        const unsigned cp = ((first & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) |
                            ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        s += 3;
        return cp < 0x10000 ? kReplacement : cp;
    }
    return kReplacement;
}

char* put_quoted(char* out, const char* begin, const char* end) {
    *out++ = '"';
    const auto* s = reinterpret_cast<const unsigned char*>(begin);
    const auto* const e = reinterpret_cast<const unsigned char*>(end);
    while (s != e) {
        const unsigned c = *s;
        if (c >= 0xE0 && c < 0xF0 && e - s >= 3) {
            // The common case of these names: a character of three bytes.
            const unsigned cp = ((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
            const bool valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            out = put_hex16(out, valid ? cp : 0xFFFD);
            s += 3;
            continue;
        }
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // A run of plain ASCII goes in one copy.
            const unsigned char* run = s + 1;
            while (run != e && *run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\') ++run;
            out = put(out, reinterpret_cast<const char*>(s), static_cast<std::size_t>(run - s));
            s = run;
            continue;
        }
        switch (c) {
            case '"': out = put(out, "\\\""); break;
            case '\\': out = put(out, "\\\\"); break;
            case '\b': out = put(out, "\\b"); break;
            case '\f': out = put(out, "\\f"); break;
            case '\n': out = put(out, "\\n"); break;
            case '\r': out = put(out, "\\r"); break;
            case '\t': out = put(out, "\\t"); break;
            default:
                if (c < 0x80) {
                    out = put_hex16(out, c);
                } else {
                    unsigned cp = utf8_code_point(s, e);
                    if (cp < 0x10000) {
                        out = put_hex16(out, cp);
                    } else {
                        cp -= 0x10000;
                        out = put_hex16(out, 0xD800 + ((cp >> 10) & 0x3FF));
                        out = put_hex16(out, 0xDC00 + (cp & 0x3FF));
                    }
                }
                break;
        }
        // Steps over the single byte just escaped, or over the last byte of a sequence, where
        // utf8_code_point left s. The two branches above advance s themselves and skip this.
        ++s;
    }
    *out++ = '"';
    return out;
}

// %.17g, with ".0" where that shows neither a point nor an exponent; no text for the
// non-finite values, which the library writes as null and out-of-range literals.
char* put_real(char* out, double v) {
    if (std::isnan(v)) return put(out, "null");
    if (std::isinf(v)) return v < 0 ? put(out, "-1e+9999") : put(out, "1e+9999");
    // Null comes back for zero and for doubles no float holds exactly. 0.1 is one, and the general
    // formatter then writes 0.10000000000000001.
    char* end = put_g17_of_float(out, v);
    if (end == nullptr)
        end = std::to_chars(out, out + kScalarTextRoom, v, std::chars_format::general, 17).ptr;
    // Keeps a whole number recognisable as a real: 100 becomes 100.0, while 230.5 and 1e+17 are
    // left as they are.
    for (const char* p = out; p != end; ++p) {
        if (*p == '.' || *p == 'e') return end;
    }
    return put(end, ".0");
}

std::size_t value_text_bound(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue: {
            const char* b = nullptr;
            const char* e = nullptr;
            value.getString(&b, &e);
            return quoted_bound(static_cast<std::size_t>(e - b));
        }
        case Json::arrayValue: {
            // One comma per element is one more than needed; the surplus is harmless in an upper
            // bound.
            std::size_t n = 2 + value.size();  // brackets and commas
            for (const Json::Value& element : value) n += value_text_bound(element);
            // Indices missing from a sparse array are written as null.
            return n + 4 * static_cast<std::size_t>(value.size());
        }
        case Json::objectValue: {
            std::size_t n = 2;
            const auto end_of_members = value.end();
            for (auto it = value.begin(); it != end_of_members; ++it) {
                const char* end = nullptr;
                const char* name = it.memberName(&end);
                // The extra 2 covers the colon and a comma, which the first member does not use.
                n += quoted_bound(static_cast<std::size_t>(end - name)) + 2 + value_text_bound(*it);
            }
            return n;
        }
        default: return kScalarTextRoom;
    }
}

}  // namespace

// The added byte is the line feed that write_compact_text appends.
std::size_t compact_text_bound(const Json::Value& value) { return value_text_bound(value) + 1; }

namespace {

// Whether n more bytes fit before end; no end means the caller made room for the bound.
bool fits(const char* out, const char* end, std::size_t n) {
    // The difference is cast to unsigned, so out must never be past end, or the room would look
    // enormous. Testing before each write keeps that true.
    return end == nullptr || static_cast<std::size_t>(end - out) >= n;
}

// Null when the text would run past end.
char* write_value(const Json::Value& value, char* out, const char* end,
                  const PreparedTexts* prepared) {
    switch (value.type()) {
        case Json::nullValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            // A scalar asks for the full kScalarTextRoom because the formatters below are told
            // they may use it. With an end given, even "true" needs 32 free bytes.
            if (!fits(out, end, kScalarTextRoom)) return nullptr;
            break;
        default: break;
    }
    switch (value.type()) {
        case Json::nullValue: return put(out, "null");
        case Json::intValue:
            return std::to_chars(out, out + kScalarTextRoom, value.asLargestInt()).ptr;
        case Json::uintValue:
            return std::to_chars(out, out + kScalarTextRoom, value.asLargestUInt()).ptr;
        case Json::realValue: return put_real(out, value.asDouble());
        case Json::booleanValue: return value.asBool() ? put(out, "true") : put(out, "false");
        case Json::stringValue: {
            const char* b = nullptr;
            const char* e = nullptr;
            if (!value.getString(&b, &e)) return out;
            PreparedText text;
            // The lookup gets the address of the string's storage, not its content. The bound
            // takes no account of prepared texts, so without an end a prepared text must not be
            // longer than the bound for the string it replaces.
            if (prepared != nullptr && prepared->string(b, text))
                return fits(out, end, text.length) ? put(out, text.text, text.length) : nullptr;
            // Tested against the worst case, since the escaped length is unknown until written: a
            // two-byte string needs 14 free bytes even if it takes 4.
            if (!fits(out, end, quoted_bound(static_cast<std::size_t>(e - b)))) return nullptr;
            return put_quoted(out, b, e);
        }
        case Json::arrayValue: {
            if (!fits(out, end, 1)) return nullptr;
            *out++ = '[';
            const Json::ArrayIndex size = value.size();
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) {
                    if (!fits(out, end, 1)) return nullptr;
                    *out++ = ',';
                }
                // Indexing, rather than iterating, visits the gaps of a sparse array too; a
                // missing index reads as a null value and keeps later elements in their positions.
                out = write_value(value[i], out, end, prepared);
                if (out == nullptr) return nullptr;
            }
            if (!fits(out, end, 1)) return nullptr;
            *out++ = ']';
            return out;
        }
        case Json::objectValue: {
            if (!fits(out, end, 1)) return nullptr;
            *out++ = '{';
            bool first = true;
            const auto end_of_members = value.end();
            for (auto it = value.begin(); it != end_of_members; ++it) {
                const char* name_end = nullptr;
                const char* name = it.memberName(&name_end);
                PreparedText text;
                if (prepared != nullptr && prepared->name(name, text)) {
                    // The 1 is for the comma; the colon is already part of the prepared text, so
                    // it is not added here.
                    if (!fits(out, end, 1 + text.length)) return nullptr;
                    if (!first) *out++ = ',';
                    out = put(out, text.text, text.length);
                } else {
                    const auto n = static_cast<std::size_t>(name_end - name);
                    // Room for comma, quoted name and colon is tested at once, before the comma
                    // goes out.
                    if (!fits(out, end, 2 + quoted_bound(n))) return nullptr;
                    if (!first) *out++ = ',';
                    out = put_quoted(out, name, name_end);
                    *out++ = ':';
                }
                first = false;
                out = write_value(*it, out, end, prepared);
                if (out == nullptr) return nullptr;
            }
            if (!fits(out, end, 1)) return nullptr;
            *out++ = '}';
            return out;
        }
    }
    return out;
}

}  // namespace

char* write_real_text(double v, char* out) { return put_real(out, v); }

// No prepared texts are passed, so names and strings are escaped afresh.
char* write_value_text(const Json::Value& value, char* out) {
    return write_value(value, out, nullptr, nullptr);
}

char* write_compact_text(const Json::Value& value, char* out, const PreparedTexts* prepared) {
    // With a null end write_value has no failing path, so the result needs no test before the line
    // feed.
    out = write_value(value, out, nullptr, prepared);
    *out++ = '\n';
    return out;
}

char* write_compact_text_within(const Json::Value& value, char* out, const char* end,
                                const PreparedTexts* prepared) {
    out = write_value(value, out, end, prepared);
    // out equal to end means the value fitted exactly and left no byte for the line feed, which
    // counts as not fitting.
    if (out == nullptr || out == end) return nullptr;
    *out++ = '\n';
    return out;
}

char* write_quoted_text(const char* begin, const char* end, char* out) {
    return put_quoted(out, begin, end);
}

}  // namespace tarvex
