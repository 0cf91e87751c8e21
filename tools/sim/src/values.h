// Reading scenario and option values that may arrive as JSON numbers or as
// text (YAML scalars, command-line words).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace tarvex_sim {

bool number_of(const Json::Value& v, double& out);
// Accepts decimal or 0x-prefixed hexadecimal.
bool integer_of(const Json::Value& v, long long& out);
bool integer_text(const std::string& text, long long& out);
// true/false, yes/no, on/off, 1/0.
bool bool_of(const Json::Value& v, bool& out);
// A number, or a boolean taken as 1/0.
bool signal_value_of(const Json::Value& v, double& out);

std::string describe(const Json::Value& v);

// `text` with control characters written as \xNN, so that a message quoting
// a file's or a user's text stays one line.
std::string printable(const std::string& text);

}  // namespace tarvex_sim
