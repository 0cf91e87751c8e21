#pragma once
// JSON as the outputs send it: one line, UTF-8 as it is (not escaped), for a message, a
// log line or an answer.

#include <string>

#include <json/value.h>

namespace bench {

std::string compact_json(const Json::Value& v);

}  // namespace bench
