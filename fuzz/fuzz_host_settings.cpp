// The bench host's settings files: any bytes as the file given with --settings, read as
// tarvex-host reads it, then the host maps of its "bench" member and the line of its
// "serial" member as the controller layers them. Each ends in a value or a reason of one
// line, never in an exception or an abort.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_host_inputs.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tarvex_fuzz::input_file("settings.json", data, size);
    Json::Value settings;
    std::string error;
    if (!bench::load_json_input(path, settings, error)) {
        tarvex_fuzz::check_reason(error);
        return 0;
    }
    if (settings.isObject()) tarvex_fuzz::check_device_settings(settings, Json::Value());
    return 0;
}
