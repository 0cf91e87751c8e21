// Signal naming and the signal document: the record decoded by the document's table into
// values by slot, and the document written from them, once per completed round.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "driver/document_keys.h"
#include "driver/name_format.h"
#include "driver/signal_names.h"
#include "driver/tarvex_ori.h"
#include "framework/json_text.h"
#include "framework/log.h"

namespace {

using tarvex::Decode;
using tarvex::format_name;
using tarvex::kNameLength;

// The slices come from the record's own layout; a null pointer can only be a caller's
// mistake, and must not take the round down with it.
bool arguments_ok(const char* function, const void* slice, const char* a, const char* b) {
    if (slice != nullptr && a != nullptr && b != nullptr) return true;
    tarvex::log_line("TARVEX_ORI::", function, " skipped: null argument");
    return false;
}

std::uint32_t bits_of(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float float_of(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// A per-block function's values: one name template per value, in slice order.
struct tarvex::BlockRows {
    const char* const* names;
    std::size_t count;
    Decode decode;
    std::size_t slice_bytes() const {
        return count * (decode == Decode::kFloat || decode == Decode::kEnergyCounter ? 4 : 2);
    }
};

namespace {

// A value into a member, made anew in the member's place: as a whole assignment leaves it
// (nothing a host gave the member stays, comments included), at the cost of only
// destroying the old value and constructing the new one. For values whose construction
// allocates nothing, so cannot fail half-way.
template <class T>
void renew(Json::Value& member, T value) {
    member.~Value();
    new (&member) Json::Value(value);
}

// Where a member's name is stored, without its length: the one-argument form the
// library marks as deprecated in favour of a form that copies the name.
const char* name_storage(const Json::Value::iterator& it) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return it.memberName();
#pragma GCC diagnostic pop
}

// The bit of an alarm key: 1 when the key reads "告警".
std::uint32_t alarm_bit(const tarvex::DocumentKey& key, const char* record) {
    const std::uint32_t bit = (tarvex::u32_hi_first(record + key.offset) >> key.bit) & 1u;
    return key.decode == Decode::kAlarmBitClear ? bit ^ 1u : bit;
}

// The time text of the record's stamp: year-month-day hour:minute:second, in decimal
// without leading zeros.
Json::Value stamp_text(const char* at) {
    const auto* const stamp = reinterpret_cast<const unsigned char*>(at);
    const unsigned parts[6] = {
        tarvex::reg_at(stamp), stamp[2], stamp[3], stamp[4], stamp[5], stamp[6]};
    const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
    char text[64];
    char* p = text;
    for (int i = 0; i < 6; ++i) {
        p = std::to_chars(p, text + sizeof text, parts[i]).ptr;
        *p++ = separators[i];
    }
    return Json::Value(text, p - 1);
}

}  // namespace

// Writes the table's members of one object (the document, or "AlertArray" with the alarm
// keys' twins) from the values, walking the object along the table in the names' byte
// order, which is the object's own: a member of the table is found where the walk stands,
// whatever a host did to the object through its address. Members a host added stay; a
// member of ours a host removed, or never there, is added; whatever type a host gave a
// member of ours, it gets the value of the round.
void TARVEX_ORI::write_members(Json::Value& object, const std::uint16_t* order, std::size_t count,
                               bool alerts, const char* record) {
    const tarvex::DocumentKey* const keys = tarvex::document_keys();
    auto it = object.begin();
    // The members not walked yet: counted rather than compared with the end, and one a
    // rebuild adds goes in before where the walk stands.
    std::size_t ahead = object.size();
    for (std::size_t k = 0; k < count; ++k) {
        const tarvex::DocumentKey& key = keys[order[k]];
        Json::Value* member = nullptr;
        for (; ahead > 0; ++it, --ahead) {
            // Our own name's storage: the member is ours, no need to compare the bytes.
            int c = 0;
            if (name_storage(it) != key.name) {
                const char* name_end = nullptr;
                const char* const name = it.memberName(&name_end);
                c = std::string_view(name, static_cast<std::size_t>(name_end - name))
                        .compare(std::string_view(key.name, key.length));
            }
            if (c < 0) continue;  // a member a host added
            if (c == 0) {
                member = &*it;
                ++it;
                --ahead;
            }
            break;
        }
        if (member == nullptr) member = &object[Json::StaticString(key.name)];
        if (alerts) {
            renew(*member, alarm_bit(key, record) != 0);
            continue;
        }
        // Decoded, kept for the rules and written in one step: a float's bits, an integer,
        // or whether an alarm key reads "告警".
        const char* const at = record + key.offset;
        std::uint32_t v = 0;
        switch (key.decode) {
            case Decode::kFloat:
                v = tarvex::u32_hi_first(at);
                renew(*member, static_cast<double>(float_of(v)));
                break;
            case Decode::kEnergyCounter: {
                const std::int32_t counter = tarvex::s32_hi_first(at) / 100;
                v = static_cast<std::uint32_t>(counter);
                renew(*member, static_cast<Json::Int>(counter));
                break;
            }
            case Decode::kWordHundredths: {
                const float f = tarvex::reg_at(at) / 100.0f;
                v = bits_of(f);
                renew(*member, static_cast<double>(f));
                break;
            }
            case Decode::kWord: {
                const std::uint16_t word = tarvex::reg_at(at);
                v = bits_of(static_cast<float>(word));
                renew(*member, static_cast<double>(word));
                break;
            }
            case Decode::kSignedTenths: {
                const float f = tarvex::s16_at(at) / 10.0f;
                v = bits_of(f);
                renew(*member, static_cast<double>(f));
                break;
            }
            case Decode::kAlarmBit:
            case Decode::kAlarmBitClear:
                v = alarm_bit(key, record);
                renew(*member, Json::StaticString(tarvex::alarm_word(v != 0)));
                break;
            case Decode::kAlerts:
                if (!member->isObject()) {
                    if (!member->isNull())
                        tarvex::log_line(
                            "TARVEX_ORI::GenJsonData AlertArray was not an object, rebuilt as one");
                    *member = Json::Value(Json::objectValue);
                }
                write_members(*member, tarvex::alert_order(), tarvex::kAlertCount, true, record);
                break;
            case Decode::kStamp: *member = stamp_text(at); break;
        }
        values_[key.slot] = v;
    }
}

void TARVEX_ORI::GenJsonData() {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (round_time_ == json_time_ && built_round_ == rounds_ && document_complete_) return;
    json_time_ = round_time_;
    built_round_ = rounds_;
    // Until the last member is written the document is not this round's; a rebuild that
    // stops part-way leaves it so, and the next request rebuilds again.
    document_complete_ = false;
    signal_values_.current = false;

    // One snapshot of the record; everything below reads the copy only.
    TARVEX_ORI_Data_t record;
    std::memcpy(static_cast<void*>(&record), static_cast<const void*>(&data_), sizeof record);
    const char* const bytes = reinterpret_cast<const char*>(&record);

    // Whatever a host made of the document through its address, a rebuild writes the
    // whole document over it: a document that cannot take named members becomes one.
    if (!json_data_.isObject()) {
        if (!json_data_.isNull())
            tarvex::log_line("TARVEX_ORI::GenJsonData document was not an object, rebuilt as one");
        json_data_ = Json::Value(Json::objectValue);
    }
    write_members(json_data_, tarvex::document_order(), tarvex::kDocumentKeyCount, false, bytes);
    document_complete_ = true;
    signal_values_.current = true;
}

// Brought up to date for code 801 or 803: false, with a line saying why, when it is not
// this round's (a rebuild that failed part-way), which the host is then told.
bool TARVEX_ORI::document_current(int code) {
    try {
        GenJsonData();
    } catch (const std::exception& e) {
        tarvex::log_line("TARVEX_ORI::DeviceIoControl ", code, " document not current: ", e.what());
        return false;
    }
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (document_complete_) return true;
    tarvex::log_line("TARVEX_ORI::DeviceIoControl ", code, " document not current");
    return false;
}

int TARVEX_ORI::write_document_text(void* out, int out_size, int& out_len) {
    if (!document_current(801)) {
        out_len = 0;
        return -1;
    }
    std::lock_guard<std::mutex> lock(data_mutex_);
    const tarvex::PreparedTexts& prepared = tarvex::document_prepared_texts();
    const std::size_t capacity = out_size > 0 ? static_cast<std::size_t>(out_size) : 0;
    // Written aside, then copied: a host holding the document's address may have made it
    // any size, and a buffer too small must stay untouched. Room for what a rebuild
    // writes, or for the host's buffer if that is smaller; a larger text is measured.
    std::size_t room = std::min(capacity, tarvex::document_text_bound());
    std::unique_ptr<char[]> text(new char[room]);
    char* end =
        tarvex::write_compact_text_within(json_data_, text.get(), text.get() + room, &prepared);
    if (end == nullptr) {
        room = tarvex::compact_text_bound(json_data_);
        text.reset(new char[room]);
        end = tarvex::write_compact_text(json_data_, text.get(), &prepared);
    }
    const auto length = static_cast<std::size_t>(end - text.get());
    out_len = static_cast<int>(length);
    if (length > capacity) return -1;
    std::memcpy(out, text.get(), length);
    return 0;
}

int TARVEX_ORI::hand_out_document(void* out, int out_size, int& out_len) {
    if (!document_current(803)) {
        out_len = 0;
        return -1;
    }
    constexpr int kPointerSize = static_cast<int>(sizeof(void*));
    out_len = kPointerSize;
    if (out_size < kPointerSize) return -1;
    const Json::Value* document = &json_data_;
    std::memcpy(out, &document, sizeof document);
    return 0;
}

namespace {

constexpr tarvex::BlockRows kInlineAnalogRows{tarvex::kInlineAnalogNames, 26, Decode::kFloat};
constexpr tarvex::BlockRows kInlineEnergyRows{tarvex::kInlineEnergyNames, 8,
                                              Decode::kEnergyCounter};
constexpr tarvex::BlockRows kInlineExtraRows{tarvex::kInlineExtraNames, 8, Decode::kFloat};
constexpr tarvex::BlockRows kOutlineAnalogRows{tarvex::kOutlineAnalogNames, 6, Decode::kFloat};
// Energy words 2 and 3 are not decoded.
constexpr tarvex::BlockRows kOutlineEnergyRows{tarvex::kOutlineEnergyNames, 2,
                                               Decode::kWordHundredths};
constexpr tarvex::BlockRows kOutlineExtraRows{tarvex::kOutlineExtraNames, 2, Decode::kWord};
constexpr tarvex::BlockRows kOutlineKwhRows{&tarvex::kOutlineKwhName, 1, Decode::kEnergyCounter};

}  // namespace

// Names are formed from (a, b): (prefix, side) for the incoming line, (side, number
// text) for a circuit.
void TARVEX_ORI::put_block(const tarvex::BlockRows& rows, const char* slice, const char* a,
                           const char* b) {
    unsigned char buf[sizeof(InlineBlock::analog)];
    std::memcpy(buf, slice, rows.slice_bytes());
    char name[kNameLength];
    for (std::size_t i = 0; i < rows.count; ++i) {
        const char* const formatted = format_name(name, rows.names[i], a, b);
        const char* const shared = tarvex::shared_document_key(formatted);
        Json::Value& member =
            shared ? json_data_[Json::StaticString(shared)] : json_data_[formatted];
        switch (rows.decode) {
            case Decode::kFloat:
                member = static_cast<double>(tarvex::float_hi_first(buf + 4 * i));
                break;
            case Decode::kEnergyCounter:
                member = static_cast<Json::Int>(tarvex::s32_hi_first(buf + 4 * i) / 100);
                break;
            case Decode::kWordHundredths:
                member = static_cast<double>(tarvex::reg_at(buf + 2 * i) / 100.0f);
                break;
            default: member = static_cast<double>(tarvex::reg_at(buf + 2 * i)); break;
        }
    }
}

void TARVEX_ORI::_tarvex_ori_Inline(char* slice, const char* prefix, int, const char* side) {
    if (!arguments_ok("_tarvex_ori_Inline", slice, prefix, side)) return;
    put_block(kInlineAnalogRows, slice, prefix, side);
}

void TARVEX_ORI::_tarvex_ori_InlineE(char* slice, const char* prefix, int, const char* side) {
    if (!arguments_ok("_tarvex_ori_InlineE", slice, prefix, side)) return;
    put_block(kInlineEnergyRows, slice, prefix, side);
}

void TARVEX_ORI::_tarvex_ori_InlineS(char* slice, const char* prefix, int, const char* side) {
    if (!arguments_ok("_tarvex_ori_InlineS", slice, prefix, side)) return;
    put_block(kInlineExtraRows, slice, prefix, side);
}

void TARVEX_ORI::_tarvex_ori_Outline(char* slice, const char* side, int number,
                                     const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline", slice, side, number_text)) return;
    _tarvex_ori_Outline1(slice + offsetof(OutlineRecord, analog), side, number, number_text);
    _tarvex_ori_Outline2(slice + offsetof(OutlineRecord, energy), side, number, number_text);
    _tarvex_ori_Outline3(slice + offsetof(OutlineRecord, harmonic), side, number, number_text);
}

void TARVEX_ORI::_tarvex_ori_Outline1(char* slice, const char* side, int, const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline1", slice, side, number_text)) return;
    put_block(kOutlineAnalogRows, slice, side, number_text);
}

void TARVEX_ORI::_tarvex_ori_Outline2(char* slice, const char* side, int, const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline2", slice, side, number_text)) return;
    put_block(kOutlineEnergyRows, slice, side, number_text);
}

void TARVEX_ORI::_tarvex_ori_Outline3(char* slice, const char* side, int, const char* number_text) {
    if (!arguments_ok("_tarvex_ori_Outline3", slice, side, number_text)) return;
    put_block(kOutlineExtraRows, slice, side, number_text);
}

void TARVEX_ORI::_tarvex_ori_OutlineKwh(char* slice, const char* side, int,
                                        const char* number_text) {
    if (!arguments_ok("_tarvex_ori_OutlineKwh", slice, side, number_text)) return;
    put_block(kOutlineKwhRows, slice, side, number_text);
}
