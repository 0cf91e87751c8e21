// The simulator's scenario files: any bytes as JSON or YAML, loaded and checked as
// `--scenario` does; every unit that passes is built and moved through two rounds.
//
// Input: bit 0 of byte 0 picks JSON (1) or YAML (0); the rest is the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario.h"
#include "unit.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "tarvex fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto format =
        (data[0] & 1) ? tarvex_sim::ScenarioFormat::kJson : tarvex_sim::ScenarioFormat::kYaml;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    tarvex_sim::Scenario scenario;
    std::vector<std::string> errors;
    const bool ok = tarvex_sim::parse_scenario(text, format, "fuzz.scn", scenario, errors);
    check(ok == errors.empty(), "a scenario is refused exactly when it has errors");
    for (const auto& e : errors) {
        check(e.rfind("fuzz.scn", 0) == 0, "each error names the file");
        check(e.find('\n') == std::string::npos, "each error is one line");
    }
    if (!ok) return 0;
    check(!scenario.units.empty(), "an accepted scenario serves a unit");
    for (const auto& u : scenario.units) {
        check(u.address >= 1 && u.address <= 247, "units have addresses 1..247");
        tarvex_sim::Unit unit(u, 1);
        unit.begin_round();
        unit.begin_round();
    }
    return 0;
}
