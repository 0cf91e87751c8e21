#pragma once
// A register write's confirmation, in one place: the device's state while a write waits
// for the unit's echo, how the echo settles it, and the outcome a host reads back with
// a code the device does not otherwise know (4 bytes). The outcome's values are what
// hosts see and must stay as they are.

#include <cstdint>

namespace tarvex {

// The device's state while a write waits for its echo: the code the write came with.
constexpr int kStateWriteSingle = 206;
constexpr int kStateWriteMultiple = 210;

enum class WriteOutcome : std::int32_t {
    Pending = -1,    // no echo yet, or no write asked for
    Confirmed = 1,   // the unit echoed what was written
    Mismatched = 3,  // the unit answered with another echo
};

// The function code a write-multiple reply echoes.
constexpr unsigned short kFunctionWriteMultiple = 16;

// What the reply to a write in `state` settles: a single write's reply echoes the value
// written (word 0); a multiple write's the function and the quantity (words 0 and 1).
constexpr WriteOutcome settle_write(int state, const unsigned short* rsp_words, int echo) {
    const bool echoed = state == kStateWriteSingle
                            ? rsp_words[0] == echo
                            : rsp_words[0] == kFunctionWriteMultiple && rsp_words[1] == echo;
    return echoed ? WriteOutcome::Confirmed : WriteOutcome::Mismatched;
}

// "confirmed", "mismatched" or "not confirmed", for an outcome as a host reads it.
constexpr const char* write_outcome_text(std::int32_t outcome) {
    return outcome == static_cast<std::int32_t>(WriteOutcome::Confirmed)    ? "confirmed"
           : outcome == static_cast<std::int32_t>(WriteOutcome::Mismatched) ? "mismatched"
                                                                            : "not confirmed";
}

}  // namespace tarvex
