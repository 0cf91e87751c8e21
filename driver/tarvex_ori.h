#pragma once
// TARVEX_ORI: the driver of the dual-feed power-distribution monitoring unit.

#include <string>

#include "framework/uni_data_device.h"
#include "driver/tarvex_ori_data.h"
#include "driver/write_confirmation.h"
#include "host/sp_modbus.h"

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

    tarvex::WriteOutcome write_result_ = tarvex::WriteOutcome::Pending;
    int write_echo_ = -1;
};
