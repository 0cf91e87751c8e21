// The simulator's RTU framing: any bytes as what arrives on its line, in pieces, judged
// and answered frame by frame as the serving loop does, busy line and quiet line; each
// request found is also asked again over Modbus TCP.
//
// Input: byte 0 holds the choices: bit 0 repairs the CRC of every frame whose length the
// first bytes tell (so that the fuzzer reaches the units' answers), bits 1-3 pick a
// fault rule (or none), bits 4-7 the size of the pieces. The rest is the line's bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "faults.h"
#include "rtu.h"
#include "scenario.h"
#include "server.h"
#include "unit.h"

namespace {

using tarvex_sim::FrameVerdict;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "tarvex fuzz check failed: %s\n", what);
    std::abort();
}

const char* const kFaults[] = {nullptr,         "no_answer:p=0.5",  "delay:ms=1",
                               "bad_crc",       "exception:code=3", "truncate",
                               "noise:bytes=4", "dup:ms=1"};

std::vector<tarvex_sim::FaultRule> rules_for(unsigned choice) {
    const char* text = kFaults[choice % 8];
    if (text == nullptr) return {};
    tarvex_sim::FaultRule rule;
    std::string why;
    check(tarvex_sim::parse_fault_rule(text, rule, why), "the harness's fault rules parse");
    return {rule};
}

// Units 1 and 7, blank: every register of the map exists and reads 0.
std::vector<tarvex_sim::Unit> units() {
    std::vector<tarvex_sim::Unit> out;
    for (const int address : {1, 7}) {
        tarvex_sim::UnitScenario u;
        u.address = address;
        out.emplace_back(u, 1);
    }
    return out;
}

void check_answer(const tarvex_sim::Server::Outcome& out, bool faulted) {
    if (faulted || out.bytes.empty()) return;
    check(out.bytes.size() <= tarvex_sim::kMaxRtuFrame, "an answer fits an RTU frame");
    check(tarvex_sim::crc_matches(out.bytes.data(), out.bytes.size()), "an answer carries its CRC");
}

// The request again, as a Modbus TCP ADU with transaction id 0x0102.
void ask_over_tcp(tarvex_sim::Server& server, const std::uint8_t* frame, std::size_t length,
                  bool faulted) {
    const std::size_t pdu = length - 3;
    std::vector<std::uint8_t> adu = {0x01,
                                     0x02,
                                     0,
                                     0,
                                     static_cast<std::uint8_t>((pdu + 1) >> 8),
                                     static_cast<std::uint8_t>((pdu + 1) & 0xFF),
                                     frame[0]};
    adu.insert(adu.end(), frame + 1, frame + 1 + pdu);
    const auto out = server.handle_adu(adu.data(), adu.size());
    if (faulted || out.bytes.empty()) return;
    check(out.bytes.size() >= 9 && out.bytes[0] == 0x01 && out.bytes[1] == 0x02,
          "the transaction id comes back");
    check(((out.bytes[4] << 8) | out.bytes[5]) + 6u == out.bytes.size(),
          "the MBAP length counts the rest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned choices = data[0];
    std::vector<std::uint8_t> line(data + 1, data + size);
    if (choices & 1) {
        for (std::size_t at = 0; at < line.size();) {
            const auto probe = tarvex_sim::request_frame_length(line.data() + at, line.size() - at);
            if (probe.kind != tarvex_sim::FrameLength::kKnown || probe.length > line.size() - at) {
                ++at;
                continue;
            }
            const std::uint16_t crc = tarvex_sim::crc16_modbus(line.data() + at, probe.length - 2);
            line[at + probe.length - 2] = static_cast<std::uint8_t>(crc & 0xFF);
            line[at + probe.length - 1] = static_cast<std::uint8_t>(crc >> 8);
            at += probe.length;
        }
    }
    const auto rules = rules_for(choices >> 1);
    const bool faulted = !rules.empty();
    tarvex_sim::Server server(-1, units(), tarvex_sim::FaultInjector(rules, 1),
                              tarvex_sim::ServerOptions{});
    const std::size_t piece = 1 + (choices >> 4) * 17;

    std::vector<std::uint8_t> rx;
    bool draining = false;
    const auto take = [&](bool quiet) {
        while (!rx.empty()) {
            const FrameVerdict v = tarvex_sim::judge_frame(rx.data(), rx.size(), quiet);
            check(v.length <= rx.size(), "a verdict stays within the bytes");
            if (v.kind == FrameVerdict::kNeedMore) {
                check(!quiet && rx.size() <= tarvex_sim::kMaxRtuFrame,
                      "only a busy line waits, for one frame");
                return;
            }
            if (v.kind == FrameVerdict::kUnframeable) {
                rx.clear();
                draining = !quiet;
                return;
            }
            check(v.length >= 4 && tarvex_sim::crc_matches(rx.data(), v.length),
                  "frames carry their CRC");
            if (v.kind == FrameVerdict::kRequest) {
                check_answer(server.handle_frame(rx.data(), v.length), faulted);
                ask_over_tcp(server, rx.data(), v.length, faulted);
            }
            rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(v.length));
        }
    };
    for (std::size_t at = 0; at < line.size(); at += piece) {
        const std::size_t n = std::min(piece, line.size() - at);
        if (!draining)
            rx.insert(rx.end(), line.begin() + static_cast<std::ptrdiff_t>(at),
                      line.begin() + static_cast<std::ptrdiff_t>(at + n));
        take(false);
    }
    take(true);
    return 0;
}
