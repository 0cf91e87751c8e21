// Signal naming and the signal document: the record decoded into signal name -> value,
// rebuilt once per completed round.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "driver/signal_names.h"
#include "driver/tarvex_ori.h"
#include "framework/log.h"

namespace {

// The host's name buffers are 128 bytes; a longer name would be cut, none is that long.
constexpr std::size_t kNameLength = 128;

// One argument of a name template: the templates hold only %s and %d.
struct NameArg {
    NameArg(const char* text) : text_(text) {}
    NameArg(int number) : number_(number) {}
    const char* text_ = nullptr;
    int number_ = 0;
};

// Formats a name template as snprintf would, into a cleared buffer and cut at 127 bytes.
// A rebuild formats about a thousand names; the general formatter's parsing was a
// quarter of its time.
template <class... Args>
const char* format_name(char (&name)[kNameLength], const char* pattern, Args... args) {
    std::memset(name, 0, sizeof name);
    const NameArg values[] = {NameArg(args)...};
    std::size_t next = 0;
    char* out = name;
    char* const last = name + kNameLength - 1;
    const auto put = [&](const char* from, const char* to) {
        const auto n = std::min<std::ptrdiff_t>(to - from, last - out);
        std::memcpy(out, from, static_cast<std::size_t>(n));
        out += n;
    };
    for (const char* p = pattern; *p != '\0' && out < last; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && next < sizeof...(Args)) {
            const NameArg& v = values[next++];
            if (p[1] == 's') {
                put(v.text_, v.text_ + std::strlen(v.text_));
            } else {
                char digits[16];
                const auto r = std::to_chars(digits, digits + sizeof digits, v.number_);
                put(digits, r.ptr);
            }
            ++p;
        } else {
            *out++ = *p;
        }
    }
    return name;
}

// The slices come from the record's own layout; a null pointer can only be a caller's
// mistake, and must not take the round down with it.
bool arguments_ok(const char* function, const void* slice, const char* a, const char* b) {
    if (slice != nullptr && a != nullptr && b != nullptr) return true;
    tarvex::log_line("TARVEX_ORI::", function, " skipped: null argument");
    return false;
}

enum class ListValue {
    kUnsignedWord,   // register word as a real
    kSignedTenths,   // signed register word / 10 in single precision
    kEnergyCounter,  // 32-bit signed hundredths, named by _tarvex_ori_OutlineKwh
};

// The per-circuit lists, in document order; element n-1 of each field is circuit n.
struct CircuitList {
    const tarvex::SideNames* names;  // null for the energy counters
    std::size_t offset_a;
    std::size_t offset_b;
    ListValue value;
};

constexpr CircuitList kCircuitLists[] = {
    {&tarvex::kCircuitStateNames, offsetof(TARVEX_ORI_Data_t, out_a_state),
     offsetof(TARVEX_ORI_Data_t, out_b_state), ListValue::kUnsignedWord},
    {nullptr, offsetof(TARVEX_ORI_Data_t, out_a_kwh), offsetof(TARVEX_ORI_Data_t, out_b_kwh),
     ListValue::kEnergyCounter},
    {&tarvex::kCircuitCurrentNames, offsetof(TARVEX_ORI_Data_t, out_a_current),
     offsetof(TARVEX_ORI_Data_t, out_b_current), ListValue::kUnsignedWord},
    {&tarvex::kCircuitTempNames, offsetof(TARVEX_ORI_Data_t, out_a_temp),
     offsetof(TARVEX_ORI_Data_t, out_b_temp), ListValue::kSignedTenths},
    {&tarvex::kCircuitSwitchVoltNames, offsetof(TARVEX_ORI_Data_t, out_a_sw_volt),
     offsetof(TARVEX_ORI_Data_t, out_b_sw_volt), ListValue::kUnsignedWord},
    {&tarvex::kCircuitSwitchStateNames, offsetof(TARVEX_ORI_Data_t, out_a_sw_state),
     offsetof(TARVEX_ORI_Data_t, out_b_sw_state), ListValue::kUnsignedWord},
    {&tarvex::kCircuitOfNames, offsetof(TARVEX_ORI_Data_t, out_a_of),
     offsetof(TARVEX_ORI_Data_t, out_b_of), ListValue::kUnsignedWord},
    {&tarvex::kCircuitSdNames, offsetof(TARVEX_ORI_Data_t, out_a_sd),
     offsetof(TARVEX_ORI_Data_t, out_b_sd), ListValue::kUnsignedWord},
};

struct Side {
    const char* letter;
    std::size_t inline_block;
    std::size_t alarm_word;
    std::size_t chunks;
};

constexpr Side kSides[2] = {
    {"A", offsetof(TARVEX_ORI_Data_t, in_a), offsetof(TARVEX_ORI_Data_t, in_a_alarm),
     offsetof(TARVEX_ORI_Data_t, out_a_chunk)},
    {"B", offsetof(TARVEX_ORI_Data_t, in_b), offsetof(TARVEX_ORI_Data_t, in_b_alarm),
     offsetof(TARVEX_ORI_Data_t, out_b_chunk)},
};

constexpr int kCircuitsPerSide = 24;
constexpr int kChunksPerSide = 8;
constexpr int kCircuitsPerChunk = 3;
static_assert(kChunksPerSide * kCircuitsPerChunk == kCircuitsPerSide, "8 chunks of 3 circuits");

// An alarm key and its "AlertArray" twin, which is true exactly when the key reads "告警".
void put_alarm(Json::Value& doc, Json::Value& alerts, const char* name, bool alarm) {
    doc[name] = alarm ? tarvex::kAlarmText : tarvex::kNormalText;
    alerts[name] = alarm;
}

}  // namespace

void TARVEX_ORI::GenJsonData() {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (round_time_ == json_time_) return;
    json_time_ = round_time_;

    // One snapshot of the record; everything below reads the copy only.
    TARVEX_ORI_Data_t record;
    std::memcpy(static_cast<void*>(&record), static_cast<const void*>(&data_), sizeof record);
    char* const bytes = reinterpret_cast<char*>(&record);

    for (const Side& side : kSides) {
        char* const block = bytes + side.inline_block;
        _tarvex_ori_Inline(block + offsetof(InlineBlock, analog), "", 0, side.letter);
        _tarvex_ori_InlineE(block + offsetof(InlineBlock, energy), "", 0, side.letter);
        _tarvex_ori_InlineS(block + offsetof(InlineBlock, extra), "", 0, side.letter);
    }

    json_data_[tarvex::kCabinetTempName] =
        static_cast<double>(tarvex::reg_at(bytes + offsetof(TARVEX_ORI_Data_t, cabinet_temp)));
    json_data_[tarvex::kCabinetHumidityName] = static_cast<double>(
        tarvex::reg_at(bytes + offsetof(TARVEX_ORI_Data_t, cabinet_humidity)));

    Json::Value& alerts = json_data_[tarvex::kAlertArrayName];
    const std::uint32_t main_status =
        tarvex::u32_hi_first(bytes + offsetof(TARVEX_ORI_Data_t, main_status));
    // Bit 0 reports the switch as normal; bits 1 and 2 report alarms.
    put_alarm(json_data_, alerts, tarvex::kMainStatusNames[0], (main_status & 0x1u) == 0);
    put_alarm(json_data_, alerts, tarvex::kMainStatusNames[1], (main_status & 0x2u) != 0);
    put_alarm(json_data_, alerts, tarvex::kMainStatusNames[2], (main_status & 0x4u) != 0);

    char name[kNameLength];
    for (const Side& side : kSides) {
        const std::uint32_t bits = tarvex::u32_hi_first(bytes + side.alarm_word);
        for (unsigned n = 0; n < 32; ++n) {
            format_name(name, tarvex::kInlineAlarmName, side.letter,
                        tarvex::kInlineAlarmConditions[n]);
            put_alarm(json_data_, alerts, name, ((bits >> n) & 1u) != 0);
        }
    }

    // Only the first 108 bytes of a chunk are its three circuits; the rest is the start of
    // the next chunk (or what follows circuit 24), read again there.
    for (const Side& side : kSides) {
        for (int k = 0; k < kChunksPerSide; ++k) {
            char* const chunk =
                bytes + side.chunks + sizeof(OutlineChunk) * static_cast<std::size_t>(k);
            for (int c = 0; c < kCircuitsPerChunk; ++c) {
                const int n = kCircuitsPerChunk * k + c + 1;
                _tarvex_ori_Outline(chunk + sizeof(OutlineRecord) * static_cast<std::size_t>(c),
                                    side.letter, n, tarvex::kCircuitNumberTexts[n - 1]);
            }
        }
    }

    for (const CircuitList& list : kCircuitLists) {
        for (std::size_t s = 0; s < 2; ++s) {
            const Side& side = kSides[s];
            const bool side_a = s == 0;
            char* const field = bytes + (side_a ? list.offset_a : list.offset_b);
            for (int n = 1; n <= kCircuitsPerSide; ++n) {
                const auto i = static_cast<std::size_t>(n - 1);
                if (list.value == ListValue::kEnergyCounter) {
                    _tarvex_ori_OutlineKwh(field + 4 * i, side.letter, n,
                                           tarvex::kCircuitNumberTexts[i]);
                    continue;
                }
                format_name(name, side_a ? list.names->side_a : list.names->side_b, n);
                const char* const word = field + 2 * i;
                json_data_[name] =
                    list.value == ListValue::kSignedTenths
                        ? static_cast<double>(tarvex::s16_at(word) / 10.0f)
                        : static_cast<double>(tarvex::reg_at(word));
            }
        }
    }

    const unsigned char* const stamp =
        reinterpret_cast<const unsigned char*>(bytes + offsetof(TARVEX_ORI_Data_t, stamp));
    char text[64];
    std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", unsigned{tarvex::reg_at(stamp)},
                  unsigned{stamp[2]}, unsigned{stamp[3]}, unsigned{stamp[4]}, unsigned{stamp[5]},
                  unsigned{stamp[6]});
    json_data_[tarvex::kUpdateTimeName] = text;
}

void TARVEX_ORI::_tarvex_ori_Inline(char* slice, const char* prefix, int, const char* side) {
    if (!arguments_ok("_tarvex_ori_Inline", slice, prefix, side)) return;
    unsigned char buf[sizeof(InlineBlock::analog)];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    for (std::size_t i = 0; i < 26; ++i) {
        format_name(name, tarvex::kInlineAnalogNames[i], prefix, side);
        json_data_[name] = static_cast<double>(tarvex::float_hi_first(buf + 4 * i));
    }
}

void TARVEX_ORI::_tarvex_ori_InlineE(char* slice, const char* prefix, int, const char* side) {
    if (!arguments_ok("_tarvex_ori_InlineE", slice, prefix, side)) return;
    unsigned char buf[sizeof(InlineBlock::energy)];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    for (std::size_t i = 0; i < 8; ++i) {
        format_name(name, tarvex::kInlineEnergyNames[i], prefix, side);
        json_data_[name] = static_cast<Json::Int>(tarvex::s32_hi_first(buf + 4 * i) / 100);
    }
}

void TARVEX_ORI::_tarvex_ori_InlineS(char* slice, const char* prefix, int, const char* side) {
    if (!arguments_ok("_tarvex_ori_InlineS", slice, prefix, side)) return;
    unsigned char buf[sizeof(InlineBlock::extra)];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    for (std::size_t i = 0; i < 8; ++i) {
        format_name(name, tarvex::kInlineExtraNames[i], prefix, side);
        json_data_[name] = static_cast<double>(tarvex::float_hi_first(buf + 4 * i));
    }
}

void TARVEX_ORI::_tarvex_ori_Outline(char* slice, const char* side, int number,
                                     const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline", slice, side, number_text)) return;
    _tarvex_ori_Outline1(slice + offsetof(OutlineRecord, analog), side, number, number_text);
    _tarvex_ori_Outline2(slice + offsetof(OutlineRecord, energy), side, number, number_text);
    _tarvex_ori_Outline3(slice + offsetof(OutlineRecord, harmonic), side, number, number_text);
}

void TARVEX_ORI::_tarvex_ori_Outline1(char* slice, const char* side, int,
                                      const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline1", slice, side, number_text)) return;
    unsigned char buf[sizeof(OutlineRecord::analog)];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    for (std::size_t i = 0; i < 6; ++i) {
        format_name(name, tarvex::kOutlineAnalogNames[i], side, number_text);
        json_data_[name] = static_cast<double>(tarvex::float_hi_first(buf + 4 * i));
    }
}

void TARVEX_ORI::_tarvex_ori_Outline2(char* slice, const char* side, int,
                                      const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline2", slice, side, number_text)) return;
    unsigned char buf[sizeof(OutlineRecord::energy)];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    for (std::size_t i = 0; i < 2; ++i) {  // words 2 and 3 are not decoded
        format_name(name, tarvex::kOutlineEnergyNames[i], side, number_text);
        json_data_[name] = static_cast<double>(tarvex::reg_at(buf + 2 * i) / 100.0f);
    }
}

void TARVEX_ORI::_tarvex_ori_Outline3(char* slice, const char* side, int,
                                      const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline3", slice, side, number_text)) return;
    unsigned char buf[sizeof(OutlineRecord::harmonic) + sizeof(OutlineRecord::load_pct)];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    for (std::size_t i = 0; i < 2; ++i) {
        format_name(name, tarvex::kOutlineExtraNames[i], side, number_text);
        json_data_[name] = static_cast<double>(tarvex::reg_at(buf + 2 * i));
    }
}

void TARVEX_ORI::_tarvex_ori_OutlineKwh(char* slice, const char* side, int,
                                        const char* number_text) {
    if (!arguments_ok("_tarvex_ori_OutlineKwh", slice, side, number_text)) return;
    unsigned char buf[4];
    std::memcpy(buf, slice, sizeof buf);
    char name[kNameLength];
    format_name(name, tarvex::kOutlineKwhName, side, number_text);
    json_data_[name] = static_cast<Json::Int>(tarvex::s32_hi_first(buf) / 100);
}
