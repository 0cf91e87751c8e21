// tarvex_bench: what a poll round, the signal document and a device cost.

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.h"

namespace {

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

struct Budget {
    const char* figure;
    double limit;
    const char* what;
    bool target_only = false;  // judged on the 32-bit controller build only
};

// Read from the runs above; a budget whose benchmark was filtered out is not judged.
// Profile 2 builds its document only on the host's request, so its memory is judged
// with the document built, the larger of its two figures.
constexpr Budget kBudgets[] = {
    {"rebuild_per_floor", 2.0, "document rebuild / floor (document/rebuild_vs_floor)"},
    {"round+rebuild/profile2/lean allocs_per_round", 100.0,
     "heap allocations, steady-state profile-2 round with rebuild"},
    {"device_memory/profile2 held_KiB_with_document", 192.0,
     "KiB held by a profile-2 device after its first round and document"},
    {"device_memory/profile1 held_KiB_after_round", 512.0,
     "KiB held by a profile-1 device (full rule file) after its first round"},
    // The controller's own figures (scripts/bench-arm.sh), heap blocks' headers included.
    // Profiles 1, 3 and 5: below their f1383ec figures (305.8, 529.3 and 602.4 KiB) by at
    // least what the document alone saves (105 KiB then, 59 now: 46 KiB).
    {"device_memory/profile2 heap_KiB_with_document", 80.0,
     "heap KiB of a profile-2 device with its document, 32-bit", true},
    {"device_memory/profile1 heap_KiB_with_document", 259.8,
     "heap KiB of a profile-1 device with its document, 32-bit", true},
    {"device_memory/profile3 heap_KiB_with_document", 483.3,
     "heap KiB of a profile-3 device with its document, 32-bit", true},
    {"device_memory/profile5 heap_KiB_with_document", 556.4,
     "heap KiB of a profile-5 device with its document, 32-bit", true},
};

int print_budgets() {
    int missed = 0;
    std::fprintf(stderr, "\nBudgets:\n");
    for (const Budget& b : kBudgets) {
        if (b.target_only && sizeof(void*) != 4) continue;
        double value = 0;
        if (!bench::figure(b.figure, value)) {
            std::fprintf(stderr, "  %-8s %s: not measured in this run\n", "-", b.what);
            continue;
        }
        const bool ok = value <= b.limit;
        missed += ok ? 0 : 1;
        std::fprintf(stderr, "  %-8s %s: %.2f (at most %.0f)\n", ok ? "PASS" : "MISS", b.what,
                     value, b.limit);
    }
    return missed;
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::heap_counting_works()) {
        std::fprintf(stderr,
                     "tarvex_bench: the allocator is not this binary's; heap counts "
                     "would be wrong (run it without a preloaded allocator)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("cpu_model", cpu_model());
    benchmark::AddCustomContext("pointer_bits", std::to_string(8 * sizeof(void*)));
#ifdef NDEBUG
    benchmark::AddCustomContext("plugin_build", "optimised, NDEBUG");
#else
    benchmark::AddCustomContext("plugin_build", "assertions on (not a release build)");
#endif
    bench::register_round_benchmarks();
    bench::register_document_benchmarks();
    bench::register_memory_benchmarks();
#ifdef TARVEX_BENCH_HISTORY
    bench::register_history_benchmarks();
#endif
#ifdef TARVEX_BENCH_MQTT
    bench::register_mqtt_benchmarks();
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Read by scripts/bench-instructions.sh: the callgrind total is over these spans.
    std::fprintf(stderr, "measured spans: %llu\n",
                 static_cast<unsigned long long>(bench::measured_spans()));
    // The figures are for reading, not a gate: a missed budget does not fail the run.
    print_budgets();
    return 0;
}
