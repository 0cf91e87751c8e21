// The signal document: its first build, a rebuild over the existing members, its
// serialisation for code 801, and the floor that jsoncpp allows for a rebuild.
//
// The floor assigns the document's 1019 values, precomputed as Json::Value, to an
// existing object by precomputed keys: the key lookups and value stores that any rebuild
// must make, with no decoding and no name formatting. Its values are the document's own,
// so "AlertArray" is assigned as a whole object. "floor_in_place" is the stricter
// variant: the 1018 top-level values and the 67 "AlertArray" members stored into the
// existing members one by one, as the rebuild stores them.
//
// All on the lean back end, after one round under profile 2 (which leaves the document
// to GenJsonData).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/writer.h>

#include "bench_support.h"

namespace bench {
namespace {

// A device after one round, with its document built.
struct BuiltDocument {
    LeanRig rig{2};
    BuiltDocument() {
        if (!rig.error.empty()) return;
        rig.round();
        rig.dev.GenJsonData();
    }
};

void first_build(benchmark::State& state) {
    QuietStdout quiet;
    HeapMeter heap;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<LeanRig>(2);
        if (!rig->error.empty()) {
            state.SkipWithError(rig->error.c_str());
            break;
        }
        rig->round();  // gives round_time_ a value the fresh document's time differs from
        state.ResumeTiming();
        heap.start();
        rig->dev.GenJsonData();
        heap.stop();
        state.PauseTiming();
        if (rig->dev.json_data_.size() != 1019) state.SkipWithError("document incomplete");
        rig.reset();
        state.ResumeTiming();
    }
    heap.report(state, "build");
}

void rebuild(benchmark::State& state, Order order) {
    QuietStdout quiet;
    BuiltDocument built;
    if (!built.rig.error.empty()) return state.SkipWithError(built.rig.error.c_str());
    BenchDevice& dev = built.rig.dev;
    HeapMeter heap;
    for (auto _ : state) {
        if (order == Order::kAfter803) dev.take_document_address();
        heap.start();
        dev.forget_document_time();
        dev.GenJsonData();
        heap.stop();
    }
    heap.report(state, "rebuild");
}

void serialise_801(benchmark::State& state, Order order) {
    QuietStdout quiet;
    BuiltDocument built;
    if (!built.rig.error.empty()) return state.SkipWithError(built.rig.error.c_str());
    BenchDevice& dev = built.rig.dev;
    std::vector<char> out(1 << 20);
    int out_len = 0;
    HeapMeter heap;
    for (auto _ : state) {
        if (order == Order::kAfter803) dev.take_document_address();
        heap.start();
        // The document is current, so GenJsonData returns at once: this is the text.
        const int rc =
            dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len);
        heap.stop();
        if (rc != 0) {
            state.SkipWithError("801 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    heap.report(state, "request");
    state.counters["text_bytes"] = out_len;
}

// The library's writer on the same document: what code 801 used to run, and the measure
// of its budget.
void fast_writer(benchmark::State& state) {
    QuietStdout quiet;
    BuiltDocument built;
    if (!built.rig.error.empty()) return state.SkipWithError(built.rig.error.c_str());
    const Json::Value& doc = built.rig.dev.json_data_;
    HeapMeter heap;
    std::size_t bytes = 0;
    for (auto _ : state) {
        heap.start();
        const std::string text = Json::FastWriter().write(doc);
        heap.stop();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    heap.report(state, "write");
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

// The two floors, as callables over a target object, so that the interleaved comparison
// below runs exactly what the stand-alone floor benchmarks run.
struct Floor {
    std::vector<std::string> keys;
    std::vector<Json::Value> values;
    std::vector<std::string> alert_keys;
    std::vector<Json::Value> alert_values;
    std::vector<std::string> top_keys;  // all but "AlertArray"
    std::vector<Json::Value> top_values;

    Floor() {
        const DocumentShape& shape = document_shape();
        keys = shape.keys;
        values = shape.values;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == "AlertArray") {
                alert_keys = values[i].getMemberNames();
                for (const auto& k : alert_keys) alert_values.push_back(values[i][k]);
            } else {
                top_keys.push_back(keys[i]);
                top_values.push_back(values[i]);
            }
        }
    }

    void assign_all(Json::Value& target) const {
        for (std::size_t i = 0; i < keys.size(); ++i) target[keys[i]] = values[i];
    }

    void assign_in_place(Json::Value& target) const {
        for (std::size_t i = 0; i < top_keys.size(); ++i) target[top_keys[i]] = top_values[i];
        Json::Value& alerts = target["AlertArray"];
        for (std::size_t i = 0; i < alert_keys.size(); ++i) alerts[alert_keys[i]] = alert_values[i];
    }
};

const Floor& floor_data() {
    static const Floor floor;
    return floor;
}

template <bool kInPlace>
void floor_benchmark(benchmark::State& state) {
    QuietStdout quiet;
    BuiltDocument built;
    if (!built.rig.error.empty()) return state.SkipWithError(built.rig.error.c_str());
    const Floor& floor = floor_data();
    Json::Value target = built.rig.dev.json_data_;  // an existing object with every key
    HeapMeter heap;
    for (auto _ : state) {
        heap.start();
        if constexpr (kInPlace) {
            floor.assign_in_place(target);
        } else {
            floor.assign_all(target);
        }
        heap.stop();
        benchmark::ClobberMemory();
    }
    heap.report(state, "pass");
}

// The budget's ratio, measured in one loop: rebuild, floor, in-place floor, one after
// another, so that the three share clock, cache and allocator state. The benchmark's
// time is the rebuild's.
void rebuild_vs_floor(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    QuietStdout quiet;
    BuiltDocument built;
    if (!built.rig.error.empty()) return state.SkipWithError(built.rig.error.c_str());
    BenchDevice& dev = built.rig.dev;
    const Floor& floor = floor_data();
    Json::Value target = dev.json_data_;
    Json::Value target_in_place = dev.json_data_;
    double rebuild_s = 0, floor_s = 0, in_place_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        dev.forget_document_time();
        dev.GenJsonData();
        const auto t1 = Clock::now();
        floor.assign_all(target);
        const auto t2 = Clock::now();
        floor.assign_in_place(target_in_place);
        const auto t3 = Clock::now();
        benchmark::ClobberMemory();
        const double r = std::chrono::duration<double>(t1 - t0).count();
        rebuild_s += r;
        floor_s += std::chrono::duration<double>(t2 - t1).count();
        in_place_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(r);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rebuild_us"] = rebuild_s / n * 1e6;
    state.counters["floor_us"] = floor_s / n * 1e6;
    state.counters["floor_in_place_us"] = in_place_s / n * 1e6;
    state.counters["rebuild_per_floor"] = rebuild_s / floor_s;
    state.counters["rebuild_per_floor_in_place"] = rebuild_s / in_place_s;
    note_figure("rebuild_per_floor", rebuild_s / floor_s);
}

}  // namespace

void register_document_benchmarks() {
    benchmark::RegisterBenchmark("document/first_build", first_build)
        ->Unit(benchmark::kMicrosecond);
    for (const Order order : {Order::kNo803, Order::kAfter803}) {
        const std::string suffix = order_suffix(order);
        benchmark::RegisterBenchmark(("document/rebuild" + suffix).c_str(),
                                     [order](benchmark::State& s) { rebuild(s, order); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("document/801_serialise" + suffix).c_str(),
                                     [order](benchmark::State& s) { serialise_801(s, order); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("document/fastwriter", fast_writer)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("document/floor_assign_1019", floor_benchmark<false>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("document/floor_in_place", floor_benchmark<true>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("document/rebuild_vs_floor", rebuild_vs_floor)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
