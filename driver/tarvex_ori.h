#pragma once
// TARVEX_ORI: the driver of the dual-feed power-distribution monitoring unit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    template <class Name>
    Json::Value& document_member(Json::Value& object, Name name);
    bool members_current() const;
    bool members_usable() const;
    bool members_found() const;
    void note_member_order();
    bool document_current(int code);

    // The document's members in the order a rebuild writes them, found by name once; a
    // rebuild then writes through them. member_order_ holds, for each member in the
    // document's own order (top level, then "AlertArray"), its place in members_, so that
    // a document the host changed through its address is noticed and found again.
    std::vector<Json::Value*> members_;
    std::vector<std::uint16_t> member_order_;
    std::size_t alerts_member_ = 0;
    std::size_t next_member_ = 0;
    std::size_t document_size_ = 0;
    const Json::Value* first_member_ = nullptr;
    enum class MemberMode { kByName, kResolving, kResolved } member_mode_ = MemberMode::kByName;
    // Whether the last rebuild wrote every member: a document is only handed out as
    // this round's when it did.
    bool document_complete_ = true;
    // Set once code 803 has handed the document's address out: from then on a rebuild
    // checks the members before it writes through them.
    bool address_handed_out_ = false;
    // Whether every member was found at the place the shared names give it, which the
    // member check and the rules' places rely on; and whether the members are as the
    // last complete rebuild left them, with no address handed out since.
    bool slots_match_ = true;
    bool members_vouched_ = false;

    // The rules' view of the document's places.
    class Slots final : public tarvex::DocumentSlots {
    public:
        explicit Slots(const TARVEX_ORI& device) : device_(device) {}
        std::uint16_t slot_of(std::string_view name) const override;
        const Json::Value* const* members() const override;

    private:
        const TARVEX_ORI& device_;
    };
    Slots slots_{*this};
};
