// The poll round: 38 register blocks requested one after another, each reply copied
// verbatim into the record; the same handler settles register-write confirmations.

#include <cstring>
#include <mutex>

#include "driver/register_blocks.h"
#include "driver/tarvex_ori.h"
#include "driver/write_confirmation.h"

bool TARVEX_ORI::RefreshStatus() {
    ZRNSPDevice::RefreshStatus();
    step_ = tarvex::kFirstState;
    const auto& first = tarvex::kRegisterBlocks.front();
    modbus_read_registers(first.start, first.count);
    return true;
}

int TARVEX_ORI::process_payload(SPModbus::tab_type, unsigned int) {
    if (const auto* block = tarvex::block_for_state(step_)) {
        static_assert(SPModbus::kRspWords >= 108, "the largest block is 108 registers");
        {
            // A document reader on a host thread may copy the record meanwhile (code 801/803).
            std::lock_guard<std::mutex> lock(data_mutex_);
            std::memcpy(reinterpret_cast<unsigned char*>(&data_) + block->offset, rsp_words_,
                        2 * static_cast<std::size_t>(block->count));
        }
        if (step_ == tarvex::kLastState) {
            RoundDone();
            return 0;
        }
        ++step_;
        const auto* next = tarvex::block_for_state(step_);
        modbus_read_registers(next->start, next->count);
        return 1;
    }
    if (step_ == tarvex::kStateWriteSingle || step_ == tarvex::kStateWriteMultiple) {
        write_result_ = tarvex::settle_write(step_, rsp_words_, write_echo_);
        Reset();
        return 0;
    }
    return 1;
}
