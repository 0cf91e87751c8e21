// Memory a device holds: the heap bytes outstanding (usable sizes, as the allocator
// reports them) across creating a device, configuring it and running its first round,
// and again after the host's first request for the document (code 801), which is when
// profile 2 builds it. The device object itself is allocated with new and so included;
// the back end (lean host, unit image) exists before and is not. Last, what it holds once
// the host has taken the document's address (code 803) and a rebuild has followed. A throwaway
// device runs first, so that once-per-process state (tables, parsers, stream buffers) is not
// charged to the measured one.

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

struct Held {
    HeapCounts configured;
    HeapCounts after_round;
    HeapCounts with_document;
    HeapCounts with_address;  // and after the host took the document's address (code 803)
    HeapCounts after_destroy;
    HeapCounts document;                   // a copy of the document alone, as the device holds it
    std::size_t batch_capacity_bytes = 0;  // what the emptied rule batch keeps reserved
    std::string error;
};

Held device_lifetime(int profile, LeanHost& host, LeanUnit& unit, std::vector<char>& out) {
    Held held;
    const HeapCounts start = heap_counts();
    auto dev = std::make_unique<BenchDevice>();
    runtime::bind_device(*dev, &host, &unit);
    held.error = configure(*dev, profile);
    held.configured = heap_counts() - start;
    dev->RefreshStatus();
    unit.pump();
    held.after_round = heap_counts() - start;
    held.batch_capacity_bytes = dev->rule_batch_.capacity() * sizeof(rule_value);
    int out_len = 0;
    dev->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len);
    held.with_document = heap_counts() - start;
    if (dev->json_data_.size() != 1019) held.error = "document incomplete";
    dev->take_document_address();
    dev->forget_document_time();
    dev->GenJsonData();
    held.with_address = heap_counts() - start;
    {
        const HeapCounts before_copy = heap_counts();
        const Json::Value copy = dev->json_data_;
        held.document = heap_counts() - before_copy;
    }
    dev.reset();
    held.after_destroy = heap_counts() - start;
    return held;
}

void device_memory(benchmark::State& state, int profile) {
    QuietStdout quiet;
    LeanHost host;
    LeanUnit unit;
    fill_unit_image(unit.registers);
    std::vector<char> out(1 << 20);
    const Held warm = device_lifetime(profile, host, unit, out);
    if (!warm.error.empty()) return state.SkipWithError(warm.error.c_str());

    Held held;
    for (auto _ : state) held = device_lifetime(profile, host, unit, out);
    auto kib = [](std::int64_t bytes) { return static_cast<double>(bytes) / 1024.0; };
    state.counters["held_KiB_configured"] = kib(held.configured.live_bytes);
    state.counters["batch_reserve_KiB"] = kib(static_cast<std::int64_t>(held.batch_capacity_bytes));
    state.counters["held_KiB_after_round"] = kib(held.after_round.live_bytes);
    state.counters["held_KiB_with_document"] = kib(held.with_document.live_bytes);
    state.counters["blocks_with_document"] = static_cast<double>(held.with_document.live_blocks);
    // With glibc's chunk header per block (a size_t: 8 bytes here, 4 on the controller),
    // what the heap gives up for the device.
    const auto heap_bytes =
        held.with_document.live_bytes +
        static_cast<std::int64_t>(sizeof(std::size_t)) * held.with_document.live_blocks;
    state.counters["heap_KiB_with_document"] = kib(heap_bytes);
    const auto address_heap_bytes =
        held.with_address.live_bytes +
        static_cast<std::int64_t>(sizeof(std::size_t)) * held.with_address.live_blocks;
    state.counters["heap_KiB_after_803"] = kib(address_heap_bytes);
    const auto document_heap =
        held.document.live_bytes +
        static_cast<std::int64_t>(sizeof(std::size_t)) * held.document.live_blocks;
    state.counters["document_heap_KiB"] = kib(document_heap);
    state.counters["left_after_destroy_bytes"] = static_cast<double>(held.after_destroy.live_bytes);
    const std::string name = "device_memory/profile" + std::to_string(profile);
    note_figure(name + " held_KiB_after_round", kib(held.after_round.live_bytes));
    note_figure(name + " held_KiB_with_document", kib(held.with_document.live_bytes));
    note_figure(name + " heap_KiB_with_document", kib(heap_bytes));
    note_figure(name + " heap_KiB_after_803", kib(address_heap_bytes));
    state.counters["object_bytes"] = static_cast<double>(sizeof(BenchDevice));
}

}  // namespace

void register_memory_benchmarks() {
    for (const int profile : {2, 1, 3, 5}) {
        benchmark::RegisterBenchmark(
            ("device_memory/profile" + std::to_string(profile)).c_str(),
            [profile](benchmark::State& state) { device_memory(state, profile); })
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace bench
