// DeviceIoControl with any code, input and output sizes, mixed with rounds and with the
// unit's answers to the writes it requests. The harness keeps the host's side of the
// contract: every buffer is valid for the size it is given with, and no more.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

constexpr int kCodes[] = {206, 210, 310, 320, 801, 803, 0, 1, 5156, -1};
constexpr unsigned char kCanary = 0xA5;

// A buffer of exactly n bytes on the heap (none for zero), so that any access past it is
// caught.
std::unique_ptr<unsigned char[]> exact_buffer(std::size_t n, unsigned char fill) {
    std::unique_ptr<unsigned char[]> b(new unsigned char[n]);
    if (n > 0) std::memset(b.get(), fill, n);
    return b;
}

void one_call(tarvex_fuzz::Bench& bench, FuzzedDataProvider& in) {
    const int code = in.ConsumeBool() ? in.PickValueInArray(kCodes) : in.ConsumeIntegral<int>();
    // Input: real bytes, their length as given; or a stated length with no buffer, which a
    // host may only do for a length of zero or less.
    const std::size_t in_bytes = in.ConsumeIntegralInRange<std::size_t>(0, 600);
    const std::vector<std::uint8_t> input = in.ConsumeBytes<std::uint8_t>(in_bytes);
    const void* in_ptr = input.empty() ? nullptr : input.data();
    int in_len = static_cast<int>(input.size());
    if (in.ConsumeBool()) {
        const int stated = in.ConsumeIntegralInRange<int>(-70000, 0);
        in_len = stated;
        if (in.ConsumeBool()) in_ptr = nullptr;
    } else if (in_len > 0 && in.ConsumeBool()) {
        in_len = in.ConsumeIntegralInRange<int>(0, in_len);  // a shorter stated length
    }
    // Output: a real buffer of the stated size; a stated size of zero or less comes with
    // no buffer or with one of no bytes.
    const int out_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-8, 16)
                                          : in.ConsumeIntegralInRange<int>(0, 200000);
    const std::size_t real_out = out_size > 0 ? static_cast<std::size_t>(out_size) : 0;
    auto out = exact_buffer(real_out, kCanary);
    void* out_ptr = real_out > 0 || in.ConsumeBool() ? out.get() : nullptr;
    int out_len = in.ConsumeIntegral<int>();

    const int rc = bench.dev.DeviceIoControl(code, in_ptr, in_len, out_ptr, out_size, out_len);

    const auto untouched = [&] {
        for (std::size_t i = 0; i < real_out; ++i)
            if (out[i] != kCanary) return false;
        return true;
    };
    if (code == 801) {
        tarvex_fuzz::check(rc == 0 || rc == -1, "code 801 answers 0 or -1");
        tarvex_fuzz::check(out_len > 0, "code 801 tells the document's length");
        if (rc == 0) {
            tarvex_fuzz::check(out_len <= out_size, "code 801 writes within the buffer");
            const std::string text(reinterpret_cast<const char*>(out.get()),
                                   static_cast<std::size_t>(out_len));
            // Most calls hand out the same document again; parsing it is checked once.
            static std::string last_parsed;
            if (text != last_parsed) {
                const Json::Value doc = tarvex_fuzz::parse_json(text);
                tarvex_fuzz::check(doc.isObject() || text == "null\n",
                                   "code 801 hands out the document as JSON");
                last_parsed = text;
            }
        } else {
            tarvex_fuzz::check(untouched(), "a refused code 801 leaves the buffer alone");
        }
    } else if (code == 803) {
        tarvex_fuzz::check(out_len == static_cast<int>(sizeof(void*)),
                           "code 803 tells the size of an address");
        if (rc != 0) tarvex_fuzz::check(untouched(), "a refused code 803 leaves the buffer alone");
    }
    using tarvex::WriteOutcome;
    const WriteOutcome result = bench.dev.write_result_;
    tarvex_fuzz::check(result == WriteOutcome::Pending || result == WriteOutcome::Confirmed ||
                           result == WriteOutcome::Mismatched,
                       "the write outcome is pending, confirmed or failed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    tarvex_fuzz::install_example_rules();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    tarvex_fuzz::Bench bench;
    bench.dev.InitSetting(tarvex_fuzz::profile_settings(
        tarvex_fuzz::profile_from(in.ConsumeIntegral<std::uint8_t>())));
    // The unit may echo anything, or fail, when it answers a write.
    const bool odd_echo = in.ConsumeBool();
    const std::uint16_t echo = in.ConsumeIntegral<std::uint16_t>();
    if (odd_echo) bench.unit.echo_override = [echo](const runtime::ModbusRequest&) { return echo; };
    const std::uint8_t fail_every = in.ConsumeIntegral<std::uint8_t>();
    if (fail_every > 200)
        bench.unit.fail_if = [fail_every](const runtime::ModbusRequest&, std::size_t i) {
            return i % static_cast<std::size_t>(fail_every - 200) == 0;
        };

    for (int calls = 0; calls < 24 && in.remaining_bytes() > 0; ++calls) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: bench.dev.RefreshStatus(); break;
            case 1: bench.unit.pump(in.ConsumeIntegralInRange<std::size_t>(1, 40)); break;
            default: one_call(bench, in); break;
        }
    }
    bench.unit.pump();
    // Whatever came before, the next round completes and is published whole.
    if (!bench.unit.fail_if) {
        bench.unit.echo_override = nullptr;
        bench.run_round_and_check();
    }
    return 0;
}
