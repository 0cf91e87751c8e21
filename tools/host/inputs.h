#pragma once
// The bench host's input files (settings, device configurations, saved records): each
// must be a regular file of bounded size, and JSON of bounded nesting. Whatever a file
// holds, reading it ends in the value or in a one-line reason, never in an abort or a
// wait for a writer that never comes.

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/vdevice.h"

namespace bench {

// Far above any real settings or configuration file, far below what a controller can
// spare.
constexpr std::size_t kJsonInputLimit = 1 << 20;
// A saved record is 4879 bytes; a file many times that holds no record.
constexpr std::size_t kRecordInputLimit = 64 * 1024;
// Settings nest four levels deep; jsoncpp's own limit (1000) is deep enough to exhaust
// the stack of a small controller thread first.
constexpr int kJsonNestingLimit = 64;

// Reads the whole of `path`, which must be a regular file (after following links) of at
// most `limit` bytes. It is never opened in a way that blocks.
bool read_input_file(const std::string& path, std::size_t limit, std::string& out,
                     std::string& error);

// Parses JSON text with the nesting limit; `origin` names it in the reason.
bool parse_json_input(const std::string& text, const std::string& origin, Json::Value& out,
                      std::string& error);

// Both, for a JSON input file.
bool load_json_input(const std::string& path, Json::Value& out, std::string& error);

// One device of a configuration file.
struct ConfiguredDevice {
    unsigned int data_id = 0;
    Json::Value settings{Json::objectValue};
    Json::Value serial{Json::objectValue};  // overrides of the line settings, kept apart
};

// {"devices": [{"data_id": N, "settings": FILE or {...}, "serial": {...}, "tcp": ...}, ...]},
// read from
// `origin`: a settings file named there is found relative to the folder `base`; a device
// without settings gets `fallback`.
bool devices_of_config(const Json::Value& config, const std::string& origin,
                       const std::string& base, const Json::Value& fallback,
                       std::vector<ConfiguredDevice>& out, std::string& error);

// The host maps a controller fills from its own configuration; on the bench they come
// from the settings member "bench".
bool apply_bench_maps(const Json::Value& settings, ZRNVDevice& dev, std::string& error);

}  // namespace bench
