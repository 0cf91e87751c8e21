#pragma once
// Text helpers of the rules command: names compared by characters (UTF-8 code points,
// as an integrator sees them, not bytes) and quoting for the files it writes.

#include <string>
#include <vector>

namespace rules {

// The code points of UTF-8 text; a byte that starts no valid sequence counts as one.
std::u32string code_points(const std::string& text);

// Levenshtein distance in code points.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b);

// A name as it is compared for suggestions: traditional characters as simplified ones
// (OpenCC's t2s) and full-width ASCII forms (and U+3000) as their plain ones, so that a
// name typed with another input method is one slip from the right one, not four.
std::string folded(const std::string& text);

// Why `folded` cannot fold traditional characters (OpenCC or its data missing); empty
// when it can.
std::string folding_problem();

// Up to `limit` of `names` closest to `name`, nearest first, ties in the order of
// `names`; only names near enough to be a slip of the keyboard. Compared folded.
std::vector<std::string> closest_names(const std::string& name,
                                       const std::vector<std::string>& names,
                                       std::size_t limit = 3);

// Characters that print as nothing or as another (zero-width space, NBSP, U+3000,
// full-width ASCII forms, controls, bytes that are not UTF-8).
bool is_doubtful(char32_t cp);

// Text as it may be shown beside a name it looks like: every doubtful character as
// <U+XXXX> (a byte that is not UTF-8 as <0xNN>), the rest as it is.
std::string shown(const std::string& text);

// "U+FF1A '：'" (without the quoted form for characters that print as nothing).
std::string code_point_name(char32_t cp);

// Characters before byte `offset` of `line`, plus one: an editor's column.
std::size_t char_column(const std::string& line, std::size_t offset);

// Where `text` stops being UTF-8 (byte offset), or npos when it is.
std::size_t invalid_utf8_at(const std::string& text);

// `text` decoded from GB 18030 into UTF-8; false when it does not decode.
bool from_gb18030(const std::string& text, std::string& utf8);

// A file in UTF-16 or UTF-32, told by its first bytes as the device's YAML reader tells
// them (a byte-order mark, or the zero bytes of ASCII characters): decoded into UTF-8,
// without the mark, and the encoding named. False for any other file, or one that does
// not decode.
bool from_wide_unicode(const std::string& bytes, std::string& utf8, std::string& encoding);

// A YAML double-quoted scalar.
std::string yaml_quoted(const std::string& text);

bool ends_with(const std::string& text, const std::string& tail);

std::string joined(const std::vector<std::string>& parts, const char* separator);

}  // namespace rules
