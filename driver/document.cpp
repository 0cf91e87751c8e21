// Signal naming and the signal document: the record decoded into signal name -> value,
// rebuilt once per completed round.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "driver/document_keys.h"
#include "driver/name_format.h"
#include "driver/signal_names.h"
#include "driver/tarvex_ori.h"
#include "framework/json_text.h"
#include "framework/log.h"

namespace {

using tarvex::format_name;
using tarvex::kNameLength;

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

// A value into a member. While no host holds the document's address, a member carries
// nothing but its value, and only the value is exchanged (a whole assignment also moves
// comments and offsets, at several times the cost); once a host may have given members
// comments, the member is assigned whole, so that nothing of the host's stays.
void store(Json::Value& member, Json::Value&& value, bool whole) {
    if (whole) {
        member = std::move(value);
    } else {
        member.swapPayload(value);
    }
}

// The alarm words are static texts: a member holds the word's own storage, not a copy,
// and keeps it when it already reads the same.
void set_word(Json::Value& member, const char* word, bool whole) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!whole && member.type() == Json::stringValue && member.getString(&begin, &end) &&
        begin == word)
        return;
    store(member, Json::Value(Json::StaticString(word)), whole);
}

constexpr std::uint16_t kNotOurs = 0xFFFF;

// What a rebuild writes: 1018 signals, "AlertArray" and its 67 members.
constexpr std::size_t kDocumentMembers = tarvex::kDocumentMemberCount;

}  // namespace

// A per-block function's values: one name template per value, in slice order.
struct tarvex::BlockRows {
    enum class Decode {
        kFloat,           // float, high register first, as a real
        kEnergyCounter,   // 32-bit signed hundredths, high register first, as an integer
        kWordHundredths,  // register word / 100 in single precision, as a real
        kWord,            // register word as a real
    };
    const char* const* names;
    std::size_t count;
    Decode decode;
    std::size_t slice_bytes() const {
        return count * (decode == Decode::kFloat || decode == Decode::kEnergyCounter ? 4 : 2);
    }
};

namespace {
using Decode = tarvex::BlockRows::Decode;
}  // namespace

// The member a value goes to. While a rebuild writes through the members found before,
// the next of them, without forming the name; otherwise found (or added) by name, under
// the shared copy of the name, and noted when the members are being found.
template <class Name>
Json::Value& TARVEX_ORI::document_member(Json::Value& object, Name name) {
    if (member_mode_ == MemberMode::kResolved && next_member_ < members_.size())
        return *members_[next_member_++];
    const char* const formatted = name();
    const char* const shared = tarvex::shared_document_key(formatted);
    Json::Value& member = shared ? object[Json::StaticString(shared)] : object[formatted];
    if (member_mode_ == MemberMode::kResolving) {
        const tarvex::DocumentKey* expected = tarvex::document_key_of_slot(members_.size());
        if (expected == nullptr || expected->name != shared) {
            if (slots_match_)
                tarvex::log_line("TARVEX_ORI::GenJsonData member ", members_.size(), " (",
                                 formatted, ") not at its place, members looked up by name");
            slots_match_ = false;
        }
        members_.push_back(&member);
    }
    return member;
}

// Whether the document still holds exactly the members found before, in the places they
// were found and under their names, with nothing of ours removed or replaced; members a
// host added are allowed. A name is ours when it is the shared copy; a host that removed
// a member and added it again gave it a copy of its own, which must read the same.
bool TARVEX_ORI::members_current() const {
    std::size_t i = 0;
    const auto same_members = [&](const Json::Value& object) {
        const auto end = object.end();
        for (auto it = object.begin(); it != end; ++it, ++i) {
            if (i == member_order_.size()) return false;
            const std::uint16_t at = member_order_[i];
            if (at == kNotOurs) continue;
            if (members_[at] != &*it) return false;
            const char* name_end = nullptr;
            const char* const name = it.memberName(&name_end);
            const tarvex::DocumentKey* key = tarvex::document_key_of_slot(at);
            if (key == nullptr) return false;
            if (name == key->name) continue;
            if (static_cast<std::size_t>(name_end - name) != key->length ||
                std::memcmp(name, key->name, key->length) != 0)
                return false;
        }
        return true;
    };
    if (!same_members(json_data_)) return false;
    const Json::Value& alerts = *members_[alerts_member_];
    return alerts.isObject() && same_members(alerts) && i == member_order_.size();
}

// Whether a rebuild may write through the members found before. Only a host holding the
// document's address (code 803) can have changed the document since; until one does,
// the members are as the last rebuild left them and need no check. The document replaced
// as a whole (a test's peer may do that) shows in its first member and its size.
bool TARVEX_ORI::members_usable() const {
    if (!members_found()) return false;
    return !address_handed_out_ || (!member_order_.empty() && members_current());
}

bool TARVEX_ORI::members_found() const {
    return slots_match_ && members_.size() == kDocumentMembers && json_data_.isObject() &&
           json_data_.size() == document_size_ && &*json_data_.begin() == first_member_;
}

// The members' order, which only the check needs: noted when an address goes out, and
// after every rebuild that found the members from then on.
void TARVEX_ORI::note_member_order() {
    std::vector<std::pair<const Json::Value*, std::uint16_t>> by_address;
    by_address.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i)
        by_address.emplace_back(members_[i], static_cast<std::uint16_t>(i));
    std::sort(by_address.begin(), by_address.end());
    const auto place_of = [&](const Json::Value& member) {
        const auto it = std::lower_bound(by_address.begin(), by_address.end(),
                                         std::make_pair(&member, std::uint16_t{0}));
        return it != by_address.end() && it->first == &member ? it->second : kNotOurs;
    };
    const Json::Value& doc = json_data_;
    const Json::Value& alerts = *members_[alerts_member_];
    const std::size_t n = doc.size() + (alerts.isObject() ? alerts.size() : 0);
    member_order_.clear();
    member_order_.reserve(n);  // sized exactly: it stays with the device
    for (const Json::Value* object : {&doc, &alerts}) {
        for (auto it = object->begin(); it != object->end(); ++it)
            member_order_.push_back(place_of(*it));
    }
    document_size_ = doc.size();
    first_member_ = &*doc.begin();
}

void TARVEX_ORI::GenJsonData() {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (round_time_ == json_time_ && document_complete_) return;
    json_time_ = round_time_;
    // Until the last member is written the document is not this round's; a rebuild that
    // stops part-way leaves it so, and the next request rebuilds again.
    document_complete_ = false;
    members_vouched_ = false;

    // One snapshot of the record; everything below reads the copy only.
    TARVEX_ORI_Data_t record;
    std::memcpy(static_cast<void*>(&record), static_cast<const void*>(&data_), sizeof record);
    char* const bytes = reinterpret_cast<char*>(&record);

    // Whatever a host made of the document through its address, a rebuild writes the
    // whole document over it: a document that cannot take named members becomes one.
    if (!json_data_.isObject() && !json_data_.isNull()) {
        tarvex::log_line("TARVEX_ORI::GenJsonData document was not an object, rebuilt as one");
        json_data_ = Json::Value(Json::objectValue);
    }

    // Written through the members found before when the document still holds them, else
    // by name, finding them again. Back to by-name whatever happens below.
    if (members_usable()) {
        member_mode_ = MemberMode::kResolved;
        next_member_ = 0;
    } else {
        member_mode_ = MemberMode::kResolving;
        members_.clear();
        member_order_.clear();
        slots_match_ = true;
        // Sized exactly: every device holds these.
        members_.reserve(kDocumentMembers);
    }
    struct ByName {
        MemberMode& mode;
        ~ByName() { mode = MemberMode::kByName; }
    } by_name{member_mode_};

    for (const Side& side : kSides) {
        char* const block = bytes + side.inline_block;
        _tarvex_ori_Inline(block + offsetof(InlineBlock, analog), "", 0, side.letter);
        _tarvex_ori_InlineE(block + offsetof(InlineBlock, energy), "", 0, side.letter);
        _tarvex_ori_InlineS(block + offsetof(InlineBlock, extra), "", 0, side.letter);
    }

    const bool whole = address_handed_out_;
    store(document_member(json_data_, [] { return tarvex::kCabinetTempName; }),
          static_cast<double>(tarvex::reg_at(bytes + offsetof(TARVEX_ORI_Data_t, cabinet_temp))),
          whole);
    store(
        document_member(json_data_, [] { return tarvex::kCabinetHumidityName; }),
        static_cast<double>(tarvex::reg_at(bytes + offsetof(TARVEX_ORI_Data_t, cabinet_humidity))),
        whole);

    if (member_mode_ == MemberMode::kResolving) alerts_member_ = members_.size();
    Json::Value& alerts = document_member(json_data_, [] { return tarvex::kAlertArrayName; });
    if (!alerts.isObject() && !alerts.isNull()) {
        tarvex::log_line("TARVEX_ORI::GenJsonData AlertArray was not an object, rebuilt as one");
        alerts = Json::Value(Json::objectValue);
    }
    // An alarm key and its "AlertArray" twin, which is true exactly when the key reads "告警".
    const auto put_alarm = [&](auto name, bool alarm) {
        set_word(document_member(json_data_, name), tarvex::alarm_word(alarm), whole);
        store(document_member(alerts, name), Json::Value(alarm), whole);
    };
    const std::uint32_t main_status =
        tarvex::u32_hi_first(bytes + offsetof(TARVEX_ORI_Data_t, main_status));
    // Bit 0 reports the switch as normal; bits 1 and 2 report alarms.
    put_alarm([] { return tarvex::kMainStatusNames[0]; }, (main_status & 0x1u) == 0);
    put_alarm([] { return tarvex::kMainStatusNames[1]; }, (main_status & 0x2u) != 0);
    put_alarm([] { return tarvex::kMainStatusNames[2]; }, (main_status & 0x4u) != 0);

    char name[kNameLength];
    for (const Side& side : kSides) {
        const std::uint32_t bits = tarvex::u32_hi_first(bytes + side.alarm_word);
        for (unsigned n = 0; n < 32; ++n) {
            put_alarm(
                [&] {
                    return format_name(name, tarvex::kInlineAlarmName, side.letter,
                                       tarvex::kInlineAlarmConditions[n]);
                },
                ((bits >> n) & 1u) != 0);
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
                const char* const word = field + 2 * i;
                Json::Value& member = document_member(json_data_, [&] {
                    return format_name(name, side_a ? list.names->side_a : list.names->side_b, n);
                });
                store(member,
                      list.value == ListValue::kSignedTenths
                          ? static_cast<double>(tarvex::s16_at(word) / 10.0f)
                          : static_cast<double>(tarvex::reg_at(word)),
                      whole);
            }
        }
    }

    const unsigned char* const stamp =
        reinterpret_cast<const unsigned char*>(bytes + offsetof(TARVEX_ORI_Data_t, stamp));
    char text[64];
    std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", unsigned{tarvex::reg_at(stamp)},
                  unsigned{stamp[2]}, unsigned{stamp[3]}, unsigned{stamp[4]}, unsigned{stamp[5]},
                  unsigned{stamp[6]});
    store(document_member(json_data_, [] { return tarvex::kUpdateTimeName; }), Json::Value(text),
          whole);

    if (member_mode_ == MemberMode::kResolving) {
        document_size_ = json_data_.size();
        first_member_ = &*json_data_.begin();
        if (address_handed_out_) note_member_order();
    }
    document_complete_ = true;
    members_vouched_ = true;
}

std::uint16_t TARVEX_ORI::Slots::slot_of(std::string_view name) const {
    const char* const shared = tarvex::shared_document_key(name);
    const tarvex::DocumentKey* key = shared ? tarvex::document_key_at(shared) : nullptr;
    return key ? key->slot : kNone;
}

// Called under data_mutex_, right after the round's GenJsonData.
const Json::Value* const* TARVEX_ORI::Slots::members() const {
    const TARVEX_ORI& d = device_;
    return d.members_vouched_ && d.members_found() ? d.members_.data() : nullptr;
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
    // A document exactly as the last rebuild left it (no host holds its address) has a
    // bound known from its names; any other is measured first.
    const bool as_built = !address_handed_out_ && members_found();
    const std::size_t bound =
        as_built ? tarvex::document_text_bound() : tarvex::compact_text_bound(json_data_);
    if (out_size > 0 && bound <= static_cast<std::size_t>(out_size)) {
        char* const begin = static_cast<char*>(out);
        // Checked as it goes all the same: a document changed behind the device's back
        // must not write past the host's buffer.
        char* const end =
            tarvex::write_compact_text_within(json_data_, begin, begin + out_size, &prepared);
        if (end != nullptr) {
            out_len = static_cast<int>(end - begin);
            return 0;
        }
    }
    const std::size_t measured = tarvex::compact_text_bound(json_data_);
    // It may not fit: written aside first, so that a buffer too small stays untouched.
    const std::unique_ptr<char[]> text(new char[measured]);
    const auto length = static_cast<std::size_t>(
        tarvex::write_compact_text(json_data_, text.get(), &prepared) - text.get());
    out_len = static_cast<int>(length);
    if (out_size < 0 || length > static_cast<std::size_t>(out_size)) return -1;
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
    {
        // From now on the host may change the document between rebuilds.
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (!address_handed_out_ && members_found()) note_member_order();
        address_handed_out_ = true;
        members_vouched_ = false;
    }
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
    // Called on their own (not from a rebuild) the block functions assign whole too.
    const bool whole = address_handed_out_ || member_mode_ == MemberMode::kByName;
    char name[kNameLength];
    for (std::size_t i = 0; i < rows.count; ++i) {
        Json::Value& member =
            document_member(json_data_, [&] { return format_name(name, rows.names[i], a, b); });
        switch (rows.decode) {
            case Decode::kFloat:
                store(member, static_cast<double>(tarvex::float_hi_first(buf + 4 * i)), whole);
                break;
            case Decode::kEnergyCounter:
                store(member, static_cast<Json::Int>(tarvex::s32_hi_first(buf + 4 * i) / 100),
                      whole);
                break;
            case Decode::kWordHundredths:
                store(member, static_cast<double>(tarvex::reg_at(buf + 2 * i) / 100.0f), whole);
                break;
            case Decode::kWord:
                store(member, static_cast<double>(tarvex::reg_at(buf + 2 * i)), whole);
                break;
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
