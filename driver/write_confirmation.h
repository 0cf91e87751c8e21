#pragma once
// A register write's confirmation, in one place: the device's state while a write waits
// for the unit's echo and how the echo settles it. The outcome's values and the codes are
// the host's to know: they are in the header shipped beside the plug-in.

#include <cstdint>

#include "plugin/tarvex_ori_host.h"

namespace tarvex {

// The device's state while a write waits for its echo: the code the write came with.
constexpr int kStateWriteSingle = kCodeWriteSingle;
constexpr int kStateWriteMultiple = kCodeWriteMultiple;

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

}  // namespace tarvex
