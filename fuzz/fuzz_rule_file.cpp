// Rule files: any bytes as a YAML or INI rule file at any of the places the search looks,
// loaded by InitSetting under any profile, then a round that evaluates what was loaded.
//
// Input: byte 0 picks the profile, byte 1 the syntax and the place; the rest is the file.

#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

// Where the search finds a file for data id 7 and type "tarvex_ori", in search order.
std::string rule_path(std::uint8_t place, int mode, bool yaml) {
    const char* ext = yaml ? ".yaml" : ".ini";
    const char* folder = mode == 2 ? "pastrel/" : mode == 3 ? "keddin/" : "orvane/";
    switch (place % 4) {
        case 0: return std::string("ini/7") + ext;
        case 1: return std::string("ini/tarvex_ori") + ext;
        case 2: return std::string("ini/") + folder + "7" + ext;
        default: return std::string("ini/") + folder + "tarvex_ori" + ext;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int mode = tarvex_fuzz::profile_from(data[0]);
    const bool yaml = (data[1] & 0x80) == 0;
    const std::string path = rule_path(data[1], mode, yaml);
    tarvex_fuzz::write_file(path, reinterpret_cast<const char*>(data + 2), size - 2);

    {
        tarvex_fuzz::Bench bench;
        bench.dev.InitSetting(tarvex_fuzz::profile_settings(mode));
        tarvex_fuzz::check(bench.dev.b_mode_ == mode, "the settings choose the profile");
        tarvex_fuzz::check(bench.host.named("SPModbus::InitSetting").size() == 1,
                           "the settings reach the Modbus master whatever the rule file holds");
        bench.run_round_and_check();
        bench.run_round_and_check();
    }
    ::unlink(path.c_str());
    return 0;
}
