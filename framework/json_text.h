#pragma once
// The signal document as compact JSON text, byte for byte what Json::FastWriter writes
// (members in the object's order, \u escapes for everything outside ASCII, %.17g reals,
// a trailing line feed), written straight into a caller's buffer with no allocation.
// The document is 87 KB of text on every code-801 request; the library's writer builds
// it through a string per value and spends most of its time in snprintf and copies.

#include <cstddef>

#include <json/value.h>

namespace tarvex {

// An upper bound of the length of write_compact_text's output for this value.
std::size_t compact_text_bound(const Json::Value& value);

// The JSON text of a name or a string value, prepared once by whoever owns its storage.
struct PreparedText {
    const char* text;
    std::size_t length;
};

// Looks up prepared texts by the storage a member's name or a string value lives in: a
// name's text includes the ':' after it. False means "escape it as usual".
struct PreparedTexts {
    bool (*name)(const char* storage, PreparedText& text);
    bool (*string)(const char* storage, PreparedText& text);
};

// Writes the text and returns its end. out must have room for compact_text_bound(value)
// bytes. Names and strings with a prepared text are copied, not escaped.
char* write_compact_text(const Json::Value& value, char* out,
                         const PreparedTexts* prepared = nullptr);

// As write_compact_text, into the room up to end, checked as it goes: null when the text
// would not fit, in which case part of the room has been written.
char* write_compact_text_within(const Json::Value& value, char* out, const char* end,
                                const PreparedTexts* prepared = nullptr);

// Text between begin and end as a JSON string, quoted and escaped as the library does it.
// out needs room for 2 + 6 * (end - begin) bytes.
char* write_quoted_text(const char* begin, const char* end, char* out);

// Room write_scalar_text needs for a number, a boolean or null.
constexpr std::size_t kScalarTextRoom = 32;

// A real's text as the library writes it: "%.17g", with ".0" where that shows neither a
// point nor an exponent. Needs kScalarTextRoom bytes.
char* write_real_text(double v, char* out);

// A value's text without the line feed: for a scalar it is also what the library's
// stream writer prints. Needs compact_text_bound(value) bytes.
char* write_value_text(const Json::Value& value, char* out);

}  // namespace tarvex
