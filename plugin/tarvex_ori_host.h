#pragma once
// What a host must know of tarvex_ori.so to drive it, beyond the host framework's own
// classes: the DeviceIoControl codes it answers, the outcomes of a register write, and the
// record it publishes, saves as its history entry and takes back with LoadFromCache.
// Shipped beside the plug-in; the driver compiles against it too, so the two cannot
// drift apart. Values only: nothing here links against the plug-in.

#include <cstddef>
#include <cstdint>

namespace tarvex {

// DeviceIoControl codes.
constexpr int kCodeWriteSingle = 206;    // in: address, value (16-bit words); out: nothing
constexpr int kCodeWriteMultiple = 210;  // in: address, values...; out: nothing
// The most registers one write-multiple request carries (what one Modbus request holds);
// a longer one is refused.
constexpr int kMaxWriteRegisters = 123;
// Input checked to be JSON text, then passed on to the host's DeviceIoControl.
constexpr int kCodeCheckJson = 310;
constexpr int kCodeCheckJsonUnlessProfile1 = 320;  // as 310, unchecked under alarm profile 1
// The signal document as compact JSON text (no terminating zero). Answers -1 with the
// length needed in out_len when the buffer is too small.
constexpr int kCodeDocumentText = 801;
// The address of the device's own document (a Json::Value of the host process's jsoncpp)
// stored into out as a pointer. The device keeps it and changes it when a round completes:
// read it only while nothing reaches the device (between rounds, its line idle).
constexpr int kCodeDocumentAddress = 803;
// Any code not named here returns the outcome of the last write in the first 4 bytes of
// out (out_size at least 4), then passes the call on to the host.
constexpr int kCodeWriteOutcome = 0;

// The outcome of a register write, as the device reports it.
enum class WriteOutcome : std::int32_t {
    Pending = -1,    // no echo yet, or no write asked for
    Confirmed = 1,   // the unit echoed what was written
    Mismatched = 3,  // the unit answered with another echo
};

// "confirmed", "mismatched" or "not confirmed", for an outcome as a host reads it.
constexpr const char* write_outcome_text(std::int32_t outcome) {
    return outcome == static_cast<std::int32_t>(WriteOutcome::Confirmed)    ? "confirmed"
           : outcome == static_cast<std::int32_t>(WriteOutcome::Mismatched) ? "mismatched"
                                                                            : "not confirmed";
}

// The record: published with SendSP, saved with SaveDeviceHistory, taken back by
// LoadFromCache (which refuses any other length), always this many bytes.
constexpr std::size_t kRecordLength = 4879;
// A poll round reads this many register blocks, one request each.
constexpr int kBlocksPerRound = 38;

}  // namespace tarvex
