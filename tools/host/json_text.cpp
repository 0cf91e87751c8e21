/*
 * Turns a JSON value into text through jsoncpp's writer, leaving non-ASCII characters unescaped.
 */
#include "json_text.h"

#include <json/writer.h>

namespace bench {

std::string compact_json(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

}  // namespace bench
