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

// Up to `limit` of `names` closest to `name`, nearest first, ties in the order of
// `names`; only names near enough to be a slip of the keyboard.
std::vector<std::string> closest_names(const std::string& name,
                                       const std::vector<std::string>& names,
                                       std::size_t limit = 3);

// A YAML double-quoted scalar.
std::string yaml_quoted(const std::string& text);

bool ends_with(const std::string& text, const std::string& tail);

std::string joined(const std::vector<std::string>& parts, const char* separator);

}  // namespace rules
