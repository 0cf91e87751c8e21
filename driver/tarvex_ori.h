#pragma once
// TARVEX_ORI: the driver of the dual-feed power-distribution monitoring unit.

#include <cstdint>
#include <string>

#include "driver/document_keys.h"
#include "driver/tarvex_ori_data.h"
#include "driver/write_confirmation.h"
#include "framework/uni_data_device.h"
#include "host/sp_modbus.h"

namespace tarvex {
struct BlockRows;  // a per-block function's name templates and value encoding
}

class TARVEX_ORI : public UniDataDevice<TARVEX_ORI_Data_t, SPModbus, 5156> {
public:
    using Base = UniDataDevice<TARVEX_ORI_Data_t, SPModbus, 5156>;

    TARVEX_ORI();
    ~TARVEX_ORI() override;

    float Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                        int& out_len) override;
    bool InitSetting(const Json::Value& settings) override;
    bool RefreshStatus() override;
    int process_payload(SPModbus::tab_type tab, unsigned int n) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

protected:
    // Per-block naming and emission into the signal document (caller holds data_mutex_).
    void _tarvex_ori_Inline(char* slice, const char* prefix, int index, const char* side);
    void _tarvex_ori_InlineE(char* slice, const char* prefix, int index, const char* side);
    void _tarvex_ori_InlineS(char* slice, const char* prefix, int index, const char* side);
    void _tarvex_ori_Outline(char* slice, const char* side, int number, const char* number_text);
    void _tarvex_ori_Outline1(char* slice, const char* side, int number, const char* number_text);
    void _tarvex_ori_Outline2(char* slice, const char* side, int number, const char* number_text);
    void _tarvex_ori_Outline3(char* slice, const char* side, int number, const char* number_text);
    void _tarvex_ori_OutlineKwh(char* slice, const char* side, int number, const char* number_text);

    // Code 801: the document's compact text into the host's buffer.
    int write_document_text(void* out, int out_size, int& out_len);
    // Code 803: the document's address into the host's buffer.
    int hand_out_document(void* out, int out_size, int& out_len);

    tarvex::WriteOutcome write_result_ = tarvex::WriteOutcome::Pending;
    int write_echo_ = -1;

private:
    void put_block(const tarvex::BlockRows& rows, const char* slice, const char* a, const char* b);
    void write_members(Json::Value& object, const std::uint16_t* order, std::size_t count,
                       bool alerts, const char* record);
    bool document_current(int code);

    // The values the last rebuild wrote, by slot of the document's table: the rules read
    // them there (framework/signal_values.h).
    std::uint32_t values_[tarvex::kDocumentKeyCount] = {};
    // The round the document was last rebuilt for: a round within the same second as the
    // one before still rebuilds it.
    std::uint32_t built_round_ = 0;
    // Whether the last rebuild wrote every member: a document is only handed out as
    // this round's when it did.
    bool document_complete_ = true;
};
