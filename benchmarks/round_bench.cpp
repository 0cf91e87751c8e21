// A complete poll round: RefreshStatus, 38 replies through process_payload, RoundDone.
//
// Every measured round is a steady-state round: a first round before the loop has built
// the document and sized what rounds reuse. Under profiles 1, 3 and 5, RoundDone rebuilds
// the document itself (every completed round does, within the same second too). Under
// profile 2 RoundDone does not touch the document; the host's request for
// it does, so "round+rebuild/profile2" adds a direct GenJsonData call and
// "round+801/profile2" the whole code-801 request (rebuild and serialisation).
//
// "recording" runs on the test back end, which copies every host call (two 4879-byte
// records per round); "lean" on a back end that keeps nothing, so that its allocation
// count is the plug-in's own.

#include <string>
#include <type_traits>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

enum class After { kNothing, kRebuild, kRequest801 };

std::size_t count_calls(const runtime::RecordingHost& host, const char* name) {
    std::size_t n = 0;
    for (const auto& c : host.calls) n += c.name == name ? 1 : 0;
    return n;
}

template <class RigT>
void round_benchmark(benchmark::State& state, const std::string& name, int profile, After after,
                     Order order) {
    constexpr bool kRecording = std::is_same_v<RigT, RecordingRig>;
    QuietStdout quiet;
    RigT rig(profile);
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::vector<char> out(1 << 20);
    auto one_round = [&] {
        rig.round();
        if (after == After::kRebuild) rig.dev.GenJsonData();
        if (after == After::kRequest801) {
            int out_len = 0;
            rig.dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                    out_len);
        }
    };
    if (order == Order::kAfter803) rig.dev.take_document_address();
    one_round();
    drop_records(rig);

    HeapMeter heap;
    double reports = 0;
    bool complete = true;
    for (auto _ : state) {
        if (order == Order::kAfter803) rig.dev.take_document_address();
        heap.start();
        one_round();
        heap.stop();
        if constexpr (kRecording) {
            state.PauseTiming();
            reports += static_cast<double>(count_calls(rig.host, "CheckThreshold") +
                                           count_calls(rig.host, "CheckThresholdBool"));
            complete = complete && count_calls(rig.host, "SendSP") == 1;
            drop_records(rig);
            state.ResumeTiming();
        }
    }
    if (!complete) {
        state.SkipWithError("a round did not complete");
        return;
    }
    heap.report(state, "round");
    note_figure(name + " allocs_per_round", state.counters["allocs_per_round"]);
    if constexpr (kRecording) {
        state.counters["reports_per_round"] =
            benchmark::Counter(reports, benchmark::Counter::kAvgIterations);
    }
}

template <class RigT>
void add_round(const std::string& base, int profile, After after, Order order = Order::kNo803) {
    const std::string name = base + order_suffix(order);
    benchmark::RegisterBenchmark(name.c_str(), [name, profile, after,
                                                order](benchmark::State& state) {
        round_benchmark<RigT>(state, name, profile, after, order);
    })->Unit(benchmark::kMicrosecond);
}

}  // namespace

void register_round_benchmarks() {
    for (const int profile : {2, 1, 3, 5}) {
        const std::string base = "round/profile" + std::to_string(profile);
        add_round<RecordingRig>(base + "/recording", profile, After::kNothing);
        add_round<LeanRig>(base + "/lean", profile, After::kNothing);
        add_round<LeanRig>(base + "/lean", profile, After::kNothing, Order::kAfter803);
    }
    add_round<RecordingRig>("round+rebuild/profile2/recording", 2, After::kRebuild);
    add_round<LeanRig>("round+rebuild/profile2/lean", 2, After::kRebuild);
    add_round<LeanRig>("round+801/profile2/lean", 2, After::kRequest801);
    add_round<LeanRig>("round+rebuild/profile2/lean", 2, After::kRebuild, Order::kAfter803);
    add_round<LeanRig>("round+801/profile2/lean", 2, After::kRequest801, Order::kAfter803);
}

}  // namespace bench
