// Settings objects: any JSON (or any text, which reaches InitSetting as a JSON string)
// configures a device that finds the example rule files, twice, each followed by a round.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    tarvex_fuzz::install_example_rules();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value settings = tarvex_fuzz::parse_json(text);
    if (settings.isNull() && size > 0 && text != "null") settings = Json::Value(text);

    tarvex_fuzz::Bench bench;
    bench.dev.InitSetting(settings);
    bench.run_round_and_check();
    // A second configuration over the first, as a host that reconfigures a device does.
    bench.dev.InitSetting(settings);
    bench.run_round_and_check();
    tarvex_fuzz::check(bench.host.named("SPModbus::InitSetting").size() == 2,
                       "every configuration reaches the Modbus master");
    return 0;
}
