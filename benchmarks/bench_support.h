#pragma once
// What every benchmark needs: a device with the members the host never sees, two
// back ends (the recording one of the tests and a lean one that records nothing),
// a unit image, rule files and settings for each alarm profile, and a quiet stdout.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <json/value.h>

#include "alloc_counter.h"
#include "driver/tarvex_ori.h"
#include "runtime/device_host.h"
#include "runtime/modbus_line.h"
#include "support/recording.h"
#include "support/test_device.h"

namespace bench {

// The tests' peer, and a way to make the next rebuild happen within the same second.
class BenchDevice : public TestDevice {
public:
    // round_time_ has a resolution of one second, so a round within the same second
    // as the last rebuild would find the document current; forgetting the document's
    // time makes the next GenJsonData rebuild it over the existing members.
    void forget_document_time() { json_time_ = boost::posix_time::ptime(); }

    // What a real host does before every round: takes the document's address (code 803),
    // after which the device cannot know what the host did to its document.
    void take_document_address() {
        const Json::Value* document = nullptr;
        int out_len = 0;
        DeviceIoControl(803, nullptr, 0, &document, static_cast<int>(sizeof document), out_len);
        benchmark::DoNotOptimize(document);
    }
};

// The two orders a host may call the device in: never asking for the document's address,
// or asking for it (code 803) before every measured operation, as the bench host does.
enum class Order { kNo803, kAfter803 };
inline const char* order_suffix(Order order) { return order == Order::kAfter803 ? "/803" : ""; }

// A host that answers every call and keeps nothing: what remains is the plug-in's own
// cost (and the host runtime's thin forwarding).
using LeanHost = runtime::NullHost;

// A unit as a register image behind a fixed queue: requests wait their turn as on a
// real line, and nothing is allocated per request.
class LeanUnit : public runtime::ModbusLine {
public:
    LeanUnit();

    std::vector<std::uint16_t> registers;  // 65536 holding registers

    bool submit(SPModbus& dev, const runtime::ModbusRequest& request) override;
    std::size_t pump();

private:
    struct Pending {
        SPModbus* dev;
        runtime::ModbusRequest request;
    };
    static constexpr std::size_t kQueue = 8;
    std::array<Pending, kQueue> queue_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::vector<std::uint16_t> reply_;
};

// Every register holds part of a float that varies with its address, high register
// first, so measurements carry realistic digits and the bit words a mix of bits.
void fill_unit_image(std::vector<std::uint16_t>& registers);

// Discards standard output while alive. The plug-in's diagnostics are still formatted,
// only not written: a terminal's or a pipe's speed does not enter the figures.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    std::streambuf* saved_;
};

// The document's shape, taken from a document built on the lean back end.
struct DocumentShape {
    std::vector<std::string> keys;          // all 1019 members, in the document's order
    std::vector<Json::Value> values;        // their values, same order
    std::vector<std::string> numeric;       // members holding an integer or a real (950)
    std::vector<std::string> alarm_points;  // the 163 alarm point names
    std::vector<std::string> alert_keys;    // "AlertArray" members (67)
};
const DocumentShape& document_shape();

// Profiles as the benchmarks configure them:
//   1: rule file with "ALARM" for all 163 alarm points and "AI" for every numeric signal;
//   2: no rules;
//   3: rule file with an "ALARM" rule (upper) per numeric signal, level 2 and threshold
//      100 for every alarm id in the host's maps, names and codes in "thresholdSetting";
//   5: "thresholdSetting" with all four groups for every numeric signal.
// The rule files are written once into a temporary directory's ini/, and InitSetting
// runs with that directory as the working directory. The host's analog-report settings
// (ao_settings_) stay empty. Returns an empty text on success, else what is wrong.
std::string configure(BenchDevice& dev, int profile);

// A device on a back end: constructed, bound, configured.
template <class Host, class Unit>
struct Rig {
    Host host;
    Unit unit;
    BenchDevice dev;
    std::string error;

    explicit Rig(int profile) {
        fill_unit_image(unit.registers);
        runtime::bind_device(dev, &host, &unit);
        error = configure(dev, profile);
    }

    // One poll round: 38 requests and replies, the last reply completing the round.
    void round() {
        dev.RefreshStatus();
        unit.pump();
    }
};

using RecordingRig = Rig<runtime::RecordingHost, runtime::FakeUnit>;
using LeanRig = Rig<LeanHost, LeanUnit>;

// Drops what the recording back end kept of the last round (nothing on the lean one).
inline void drop_records(RecordingRig& rig) {
    rig.host.clear();
    rig.unit.requests.clear();
}
inline void drop_records(LeanRig&) {}

// Under callgrind (scripts/bench-instructions.sh runs it with collection off), the
// measured parts of the benchmarks switch collection on and count themselves, so that
// instructions per operation are the collected total over the spans. Nothing elsewhere.
void instructions_on();
void instructions_off();
std::uint64_t measured_spans();

// Heap traffic of the measured parts of a benchmark, per iteration; also the spans whose
// instructions are counted.
class HeapMeter {
public:
    void start() {
        mark_ = heap_counts();
        instructions_on();
    }
    void stop() {
        instructions_off();
        const HeapCounts d = heap_counts() - mark_;
        allocations_ += d.allocations;
        frees_ += d.frees;
        bytes_ += d.allocated_bytes;
    }
    void report(benchmark::State& state, const char* per) const;

private:
    HeapCounts mark_;
    std::uint64_t allocations_ = 0;
    std::uint64_t frees_ = 0;
    std::uint64_t bytes_ = 0;
};

// The figures the budgets are read from, as the last run of a benchmark left them;
// main prints them with their budgets when every benchmark has run.
void note_figure(const std::string& name, double value);
bool figure(const std::string& name, double& value);

void register_round_benchmarks();
void register_document_benchmarks();
void register_memory_benchmarks();
void register_history_benchmarks();  // where the web view is built
void register_mqtt_benchmarks();     // where the MQTT output is built

}  // namespace bench
