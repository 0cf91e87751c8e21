/*
 * Turns a JSON value, or text standing for one, into a number, whole number, switch state or
 * signal level. The conversion functions report success through their bool result and hand the
 * value back through `out`. They lean on each other: text goes through integer_text before a
 * floating-point parse, and signal_value_of tries number_of, then bool_of. The two string
 * functions prepare a value or text for use in a message.
 */
#include "values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarvex_sim {

bool integer_text(const std::string& text, long long& out) {
  std::string_view s(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Needs a character after the prefix, so a bare "0x" is parsed as decimal and refused at the
  // 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  long long value = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // Leftover characters count as failure: "12a" stops at the 'a'. `out` is untouched on failure.
  if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return false;
  out = negative ? -value : value;
  return true;
}

bool number_of(const Json::Value& v, double& out) {
  if (v.isNumeric() && !v.isBool()) {
    out = v.asDouble();
    return std::isfinite(out);
  }
  if (!v.isString()) return false;
  const std::string text = v.asString();
  long long integer = 0;
  if (integer_text(text, integer)) {
    out = static_cast<double>(integer);
    return true;
  }
  // strtod reads nothing from an empty text, which would pass the end check below as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(out);
}

bool integer_of(const Json::Value& v, long long& out) {
  if (v.isInt64() && !v.isBool()) {
    out = v.asInt64();
    return true;
  }
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
      out = static_cast<long long>(d);
      return true;
    }
    return false;
  }
  if (v.isString()) return integer_text(v.asString(), out);
  return false;
}

bool bool_of(const Json::Value& v, bool& out) {
  if (v.isBool()) {
    out = v.asBool();
    return true;
  }
  if (v.isIntegral()) {
    const auto i = v.asInt64();
    if (i != 0 && i != 1) return false;
    out = i == 1;
    return true;
  }
  if (!v.isString()) return false;
  const std::string s = v.asString();
  if (s == "true" || s == "yes" || s == "on" || s == "1" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "no" || s == "off" || s == "0" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

bool signal_value_of(const Json::Value& v, double& out) {
  if (v.isBool()) {
    out = v.asBool() ? 1.0 : 0.0;
    return true;
  }
  // "1" becomes 1.0 here; "yes" fails as a number and goes on to bool_of.
  if (number_of(v, out)) return true;
  bool b = false;
  if (!bool_of(v, b)) return false;
  out = b ? 1.0 : 0.0;
  return true;
}

std::string describe(const Json::Value& v) {
  if (v.isString()) return "'" + v.asString() + "'";
  if (v.isObject()) return "a mapping";
  if (v.isArray()) return "a list";
  if (v.isNull()) return "nothing";
  return v.toStyledString().substr(0, v.toStyledString().find('\n'));
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarvex_sim
