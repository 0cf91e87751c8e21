// Cached records: any bytes handed to LoadFromCache under any profile, then a poll round.
// A record of the right length completes a round with exactly those bytes and a fresh
// stamp; any other length changes nothing; the poll round after it is published whole.
//
// Input: byte 0 picks the profile, byte 1 the form of the call; the rest is the cache.

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tarvex_fuzz::quiet_stdout();
    tarvex_fuzz::enter_private_dir(argc, argv);
    tarvex_fuzz::install_example_rules();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int mode = tarvex_fuzz::profile_from(data[0]);
    const bool as_string = (data[1] & 1) != 0;
    const bool after_round = (data[1] & 2) != 0;
    const std::size_t len = size - 2;
    // The cache in a buffer of exactly its length.
    std::unique_ptr<unsigned char[]> cache(new unsigned char[len]);
    if (len > 0) std::memcpy(cache.get(), data + 2, len);

    tarvex_fuzz::Bench bench;
    bench.dev.InitSetting(tarvex_fuzz::profile_settings(mode));
    if (after_round) bench.run_round_and_check();

    const std::string before = bench.dev.record();
    const bool was_ready = bench.dev.data_ready_;
    const std::size_t published = bench.published();
    // The document is built from every record taken, whatever the round time.
    if (len == tarvex_fuzz::kRecordLength) bench.rebuild_document_at_next_round();
    const bool loaded =
        as_string
            ? bench.dev.LoadFromCache(std::string(reinterpret_cast<const char*>(cache.get()), len))
            : bench.dev.LoadFromCache(cache.get(), static_cast<int>(len));

    if (len == tarvex_fuzz::kRecordLength) {
        tarvex_fuzz::check(loaded, "a record of the right length is taken");
        tarvex_fuzz::check(bench.published() == published + 1, "a cache load is published once");
        const std::string& sent = bench.host.named("SendSP").back()->bytes;
        const std::size_t body = tarvex_fuzz::kRecordLength - tarvex_fuzz::kStampLength;
        tarvex_fuzz::check(
            sent.compare(0, body, reinterpret_cast<const char*>(cache.get()), body) == 0,
            "the cached record is published as loaded, up to its stamp");
        tarvex_fuzz::check(bench.host.named("SaveDeviceHistory").back()->bytes == sent,
                           "the history entry is the published record");
        // The cached data id stays with the record until the device is configured again.
        std::memcpy(&bench.record_id, cache.get(), sizeof bench.record_id);
    } else {
        tarvex_fuzz::check(!loaded, "a cache of another length is refused");
        tarvex_fuzz::check(bench.published() == published, "a refused cache publishes nothing");
        tarvex_fuzz::check(bench.dev.record() == before && bench.dev.data_ready_ == was_ready,
                           "a refused cache changes nothing");
    }
    bench.run_round_and_check();
    return 0;
}
