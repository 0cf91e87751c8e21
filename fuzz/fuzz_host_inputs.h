#pragma once
// What the fuzz targets of the bench host's input files share: the input as a file in the
// private directory, and the checks on what the readers make of it.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/line_settings.h"
#include "tools/host/inputs.h"

namespace tarvex_fuzz {

inline std::string input_file(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = (private_dir() / name).string();
    write_file(path, reinterpret_cast<const char*>(data), size);
    return path;
}

// A reason the host prints as one line.
inline void check_reason(const std::string& error) {
    check(!error.empty(), "a refused input has a reason");
    check(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos,
          "a reason is one line");
}

// The host maps of the settings on a device, and its line: the driver's defaults, the
// settings' "serial" member, then the configuration's overrides, as the controller
// resolves them.
inline void check_device_settings(const Json::Value& settings, const Json::Value& serial) {
    ZRNVDevice dev;
    std::string error;
    if (!bench::apply_bench_maps(settings, dev, error)) check_reason(error);
    runtime::DeviceLineSettings line;
    error.clear();
    if (!runtime::parse_line_settings(settings["serial"], line, error) ||
        !runtime::parse_line_settings(serial, line, error) ||
        !runtime::validate_line_settings(line, error))
        check_reason(error);
}

// The example settings, where a configuration names them.
inline void install_example_settings() {
    for (const char* name : {"bench.json", "profile1.json", "profile3.json", "profile5.json"}) {
        std::ifstream in(std::string(TARVEX_SOURCE_DIR "/examples/settings/") + name,
                         std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        write_file(private_dir() / name, text.data(), text.size());
    }
}

}  // namespace tarvex_fuzz
