// The bench host's device configurations: any bytes as the file given with --config, read
// as tarvex-host reads it, settings files it names found beside it (the example settings
// are there), then each device's host maps and line. Each ends in a value or a reason of
// one line, never in an exception or an abort.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_host_inputs.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    tarvex_fuzz::install_example_settings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tarvex_fuzz::input_file("config.json", data, size);
    Json::Value config;
    std::vector<bench::ConfiguredDevice> devices;
    std::string error;
    if (!bench::load_json_input(path, config, error) ||
        !bench::devices_of_config(config, path, tarvex_fuzz::private_dir().string(),
                                  Json::Value(Json::objectValue), devices, error)) {
        tarvex_fuzz::check_reason(error);
        return 0;
    }
    tarvex_fuzz::check(!devices.empty(), "a configuration that is taken has devices");
    for (const auto& d : devices) {
        tarvex_fuzz::check(d.settings.isObject(), "a device's settings are an object");
        tarvex_fuzz::check_device_settings(d.settings, d.serial);
    }
    return 0;
}
