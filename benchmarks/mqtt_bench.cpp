// The MQTT output's work per device and round on the poll thread: the compact state from
// the round's document, through the plan made from the first document and, side by side,
// by a pass over all the document's members as a first version did; the whole document's
// change test; and the discovery configs, made once per device and run.

#include <fstream>
#include <sstream>
#include <string>

#include <json/reader.h>
#include <json/writer.h>

#include "bench_support.h"
#include "sinks/mqtt/mqtt_discovery.h"
#include "sinks/mqtt/mqtt_state.h"

namespace bench {
namespace {

// The bench scenario's document through the plug-in (code 801), as the tests keep it.
struct Document {
    std::string text;
    Json::Value value;
    Document() {
        std::ifstream in(TARVEX_BENCH_DOCUMENT);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        Json::CharReaderBuilder b;
        std::string why;
        std::istringstream parse(text);
        Json::parseFromStream(b, parse, &value, &why);
    }
};

const Document& document() {
    static const Document d;
    return d;
}

void compact_planned(benchmark::State& state) {
    const Document& d = document();
    if (!d.value.isObject()) return state.SkipWithError("no document");
    const StatePlan plan(d.value, DiscoverySet::Summary);
    HeapMeter heap;
    std::size_t bytes = 0;
    for (auto _ : state) {
        heap.start();
        const StateMessage m = plan.state(d.value);
        heap.stop();
        bytes = m.text.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    heap.report(state, "round");
}

void compact_every_member(benchmark::State& state) {
    const Document& d = document();
    if (!d.value.isObject()) return state.SkipWithError("no document");
    HeapMeter heap;
    for (auto _ : state) {
        heap.start();
        const StateMessage m = compact_state(d.value, DiscoverySet::Summary);
        heap.stop();
        benchmark::DoNotOptimize(m.text.data());
    }
    heap.report(state, "round");
}

void full_change_test(benchmark::State& state) {
    const Document& d = document();
    if (!d.value.isObject()) return state.SkipWithError("no document");
    HeapMeter heap;
    for (auto _ : state) {
        heap.start();
        const StateMessage m = full_state(d.text, d.value);
        heap.stop();
        benchmark::DoNotOptimize(m.values.data());
    }
    heap.report(state, "round");
}

void discovery_once(benchmark::State& state) {
    const Document& d = document();
    if (!d.value.isObject()) return state.SkipWithError("no document");
    const DiscoveryDevice device{1001, "tcp 10.0.0.5:502", 1};
    DiscoveryOptions o;
    HeapMeter heap;
    std::size_t bytes = 0;
    for (auto _ : state) {
        heap.start();
        const auto configs = discovery_configs(d.value, device, o);
        heap.stop();
        bytes = 0;
        for (const auto& c : configs) bytes += c.topic.size() + c.payload.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    heap.report(state, "device");
}

}  // namespace

void register_mqtt_benchmarks() {
    benchmark::RegisterBenchmark("mqtt/compact_state_planned", compact_planned)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mqtt/compact_state_every_member", compact_every_member)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mqtt/full_state_change_test", full_change_test)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mqtt/discovery_configs_summary", discovery_once)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
