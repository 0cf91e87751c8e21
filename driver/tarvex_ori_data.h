#pragma once
// The device data record: the raw register image of one poll round, framed by the
// data id and the completion stamp. It is also the published message, the history
// entry and the cache image, so its layout is a stored format: every offset is pinned.

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)

struct InlineBlock {           // one incoming line, registers 0x0100.. / 0x0154..
    std::uint16_t analog[52];  // 26 floats, high register first
    std::uint16_t energy[16];  // 8 x 32-bit signed, high register first, hundredths
    std::uint16_t extra[16];   // 8 floats, high register first
};

struct OutlineRecord {         // one outgoing circuit, 18 registers
    std::uint16_t analog[12];  // 6 floats, high register first
    std::uint16_t energy[4];   // 0 active, 1 reactive (hundredths); 2, 3 not decoded
    std::uint16_t harmonic;
    std::uint16_t load_pct;
};

struct OutlineChunk {  // 108 registers read from 0x1000 + 54 k (or 0x2000 + 54 k)
    OutlineRecord circuit[3];
    std::uint16_t following[54];  // the registers after them, stored as read
};

struct RecordStamp {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};

struct TARVEX_ORI_Data_t {
    std::uint32_t data_id;
    InlineBlock in_a;
    InlineBlock in_b;
    std::uint16_t cabinet_temp;
    std::uint16_t cabinet_humidity;
    std::uint16_t cabinet_reserved[2];
    std::uint16_t main_status[2];
    std::uint16_t in_a_alarm[2];
    std::uint16_t in_b_alarm[2];
    OutlineChunk out_a_chunk[8];
    OutlineChunk out_b_chunk[8];
    std::uint16_t out_a_state[24];
    std::uint16_t out_b_state[24];
    std::uint16_t out_a_kwh[48];
    std::uint16_t out_b_kwh[48];
    std::uint16_t out_a_current[48];
    std::uint16_t out_b_current[48];
    std::uint16_t out_a_temp[24];
    std::uint16_t out_b_temp[24];
    std::uint16_t out_a_sw_volt[48];
    std::uint16_t out_b_sw_volt[48];
    std::uint16_t out_a_sw_state[24];
    std::uint16_t out_b_sw_state[24];
    std::uint16_t out_a_of[24];
    std::uint16_t out_b_of[24];
    std::uint16_t out_a_sd[24];
    std::uint16_t out_b_sd[24];
    RecordStamp stamp;
};

#pragma pack(pop)

static_assert(sizeof(InlineBlock) == 168, "InlineBlock is 84 registers");
static_assert(offsetof(InlineBlock, energy) == 104 && offsetof(InlineBlock, extra) == 136,
              "InlineBlock layout");
static_assert(sizeof(OutlineRecord) == 36, "OutlineRecord is 18 registers");
static_assert(offsetof(OutlineRecord, energy) == 24 && offsetof(OutlineRecord, harmonic) == 32 &&
                  offsetof(OutlineRecord, load_pct) == 34,
              "OutlineRecord layout");
static_assert(sizeof(OutlineChunk) == 216, "OutlineChunk is 108 registers");
static_assert(offsetof(OutlineChunk, following) == 108, "OutlineChunk layout");
static_assert(sizeof(RecordStamp) == 7, "RecordStamp is 7 bytes");

static_assert(sizeof(TARVEX_ORI_Data_t) == 4879, "the record is 4879 bytes");
static_assert(offsetof(TARVEX_ORI_Data_t, data_id) == 0, "data_id");
static_assert(offsetof(TARVEX_ORI_Data_t, in_a) == 4, "in_a");
static_assert(offsetof(TARVEX_ORI_Data_t, in_b) == 172, "in_b");
static_assert(offsetof(TARVEX_ORI_Data_t, cabinet_temp) == 340, "cabinet_temp");
static_assert(offsetof(TARVEX_ORI_Data_t, cabinet_humidity) == 342, "cabinet_humidity");
static_assert(offsetof(TARVEX_ORI_Data_t, cabinet_reserved) == 344, "cabinet_reserved");
static_assert(offsetof(TARVEX_ORI_Data_t, main_status) == 348, "main_status");
static_assert(offsetof(TARVEX_ORI_Data_t, in_a_alarm) == 352, "in_a_alarm");
static_assert(offsetof(TARVEX_ORI_Data_t, in_b_alarm) == 356, "in_b_alarm");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_chunk) == 360, "out_a_chunk");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_chunk) == 2088, "out_b_chunk");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_state) == 3816, "out_a_state");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_state) == 3864, "out_b_state");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_kwh) == 3912, "out_a_kwh");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_kwh) == 4008, "out_b_kwh");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_current) == 4104, "out_a_current");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_current) == 4200, "out_b_current");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_temp) == 4296, "out_a_temp");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_temp) == 4344, "out_b_temp");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_sw_volt) == 4392, "out_a_sw_volt");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_sw_volt) == 4488, "out_b_sw_volt");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_sw_state) == 4584, "out_a_sw_state");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_sw_state) == 4632, "out_b_sw_state");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_of) == 4680, "out_a_of");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_of) == 4728, "out_b_of");
static_assert(offsetof(TARVEX_ORI_Data_t, out_a_sd) == 4776, "out_a_sd");
static_assert(offsetof(TARVEX_ORI_Data_t, out_b_sd) == 4824, "out_b_sd");
static_assert(offsetof(TARVEX_ORI_Data_t, stamp) == 4872, "stamp");

// Decoding of the unit's register encodings. The record is packed, so values are
// always copied out with memcpy, never read through a misaligned pointer.
namespace tarvex {

inline std::uint16_t reg_at(const void* p) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Two registers, the first holding bits 16..31.
inline std::uint32_t u32_hi_first(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return (static_cast<std::uint32_t>(reg_at(b)) << 16) | reg_at(b + 2);
}

inline std::int32_t s32_hi_first(const void* p) {
    return static_cast<std::int32_t>(u32_hi_first(p));
}

inline std::int16_t s16_at(const void* p) { return static_cast<std::int16_t>(reg_at(p)); }

// An IEEE single whose bit pattern arrives high register first.
inline float float_hi_first(const void* p) {
    const std::uint32_t bits = u32_hi_first(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace tarvex
