// process_payload with any sequence of states and reply words, as a master that delivers
// replies out of turn, twice, or in states that await none would. Rounds that complete
// are published once with the words of their last block; the write outcome stays one of
// its three values; and afterwards a round started by RefreshStatus completes whole.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

constexpr int kInterestingStates[] = {0, 10, 11, 12, 16, 17, 32, 47, 48, 49, 206, 210, 310, 320};
// The round's last block (24 registers from 0x5500) sits just before the stamp.
constexpr std::size_t kLastBlockWords = 24;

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
    bench.unit.silent = true;  // requests are recorded; the harness delivers the replies
    bench.dev.InitSetting(tarvex_fuzz::profile_settings(
        tarvex_fuzz::profile_from(in.ConsumeIntegral<std::uint8_t>())));

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        auto& dev = bench.dev;
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: dev.step_ = in.ConsumeIntegral<int>(); break;
            case 1:
            case 2: dev.step_ = in.PickValueInArray(kInterestingStates); break;
            case 3: dev.write_echo_ = in.ConsumeIntegral<int>(); break;
            default: {
                // The reply words, as many as the master's buffer holds at most.
                const std::size_t words =
                    in.ConsumeIntegralInRange<std::size_t>(0, SPModbus::kRspWords);
                for (std::size_t i = 0; i < words; ++i)
                    dev.rsp_words_[i] = in.ConsumeIntegral<std::uint16_t>();
                const int state = dev.step_;
                const std::size_t published = bench.published();
                const std::size_t requests = bench.unit.requests.size();
                const auto n = in.ConsumeIntegral<unsigned int>();
                dev.process_payload(dev.rsp_words_, n);
                if (state == 48) {
                    tarvex_fuzz::check(bench.published() == published + 1,
                                       "the last block completes the round once");
                    const std::string& record = bench.host.named("SendSP").back()->bytes;
                    const std::size_t at = tarvex_fuzz::kRecordLength - tarvex_fuzz::kStampLength -
                                           2 * kLastBlockWords;
                    tarvex_fuzz::check(
                        std::memcmp(record.data() + at, dev.rsp_words_, 2 * kLastBlockWords) == 0,
                        "the last block's words are in the published record");
                } else {
                    tarvex_fuzz::check(bench.published() == published,
                                       "only the last block completes a round");
                }
                if (state >= 11 && state < 48) {
                    tarvex_fuzz::check(dev.step_ == state + 1, "a block moves the round on");
                    tarvex_fuzz::check(bench.unit.requests.size() == requests + 1,
                                       "a block requests the next one");
                } else {
                    tarvex_fuzz::check(bench.unit.requests.size() == requests,
                                       "outside a round a reply requests nothing");
                }
                using tarvex::WriteOutcome;
                const WriteOutcome result = dev.write_result_;
                tarvex_fuzz::check(result == WriteOutcome::Pending ||
                                       result == WriteOutcome::Confirmed ||
                                       result == WriteOutcome::Mismatched,
                                   "the write outcome is pending, confirmed or failed");
                break;
            }
        }
    }
    // However it was left, the next round completes and is published whole.
    bench.unit.silent = false;
    bench.unit.requests.clear();
    bench.run_round_and_check();
    return 0;
}
