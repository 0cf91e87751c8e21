#include "driver/document_keys.h"

#include <algorithm>
#include <cstring>

#include "driver/name_format.h"
#include "driver/signal_names.h"
#include "driver/tarvex_ori_data.h"
#include "framework/log.h"

namespace tarvex {
namespace {

// Room for the names (each stored as a 2-byte slot, the name and a zero byte) and their
// JSON texts; the names take 37,223 bytes and the texts 68,651. Static storage of
// trivial types: nothing to construct before use or destroy at unload.
constexpr std::size_t kNameRoom = 38 * 1024;
constexpr std::size_t kJsonRoom = 70 * 1024;

struct Table {
    char names[kNameRoom];
    char json[kJsonRoom];
    DocumentKey keys[kDocumentKeyCount];
    std::uint16_t by_name[kDocumentKeyCount];  // slots in name order
    std::uint16_t alerts[kAlertCount];         // the alarm keys' slots, in name order
    SignalKind kinds[kDocumentKeyCount];
    std::string_view views[kDocumentKeyCount];
    std::size_t names_used;
    std::size_t json_used;
    std::size_t count;
    std::size_t alert_count;
    char words[2][32];  // "正常" and "告警" as JSON strings
    std::size_t word_lengths[2];
    std::size_t text_bound;
    SignalTable signals;
};

Table g_table;

constexpr char kNormalWord[] = "正常";
constexpr char kAlarmWord[] = "告警";
static_assert(std::string_view(kNormalWord) == std::string_view(kNormalText), "the word");
static_assert(std::string_view(kAlarmWord) == std::string_view(kAlarmText), "the word");

SignalKind kind_of(Decode d) {
    switch (d) {
        case Decode::kEnergyCounter: return SignalKind::kInteger;
        case Decode::kAlarmBit:
        case Decode::kAlarmBitClear: return SignalKind::kWord;
        case Decode::kAlerts:
        case Decode::kStamp: return SignalKind::kDocument;
        default: return SignalKind::kReal;
    }
}

// A member at the next slot.
void add(Table& t, const char* name, Decode decode, std::size_t offset, unsigned bit = 0) {
    const std::size_t length = std::strlen(name);
    const std::size_t json_room = 2 + 6 * length + 1;
    if (t.count == kDocumentKeyCount || t.names_used + 2 + length + 1 > kNameRoom ||
        t.json_used + json_room > kJsonRoom) {
        // Cannot happen with the templates as they are; the size checks below say so.
        log_line("document names: no room for ", name);
        return;
    }
    const auto slot = static_cast<std::uint16_t>(t.count);
    char* stored = t.names + t.names_used + 2;
    std::memcpy(stored - 2, &slot, sizeof slot);
    std::memcpy(stored, name, length + 1);
    t.names_used += 2 + length + 1;
    char* const json = t.json + t.json_used;
    char* end = write_quoted_text(name, name + length, json);
    *end++ = ':';
    t.json_used += static_cast<std::size_t>(end - json);
    t.keys[slot] = {
        stored, static_cast<std::uint32_t>(length), json,   static_cast<std::uint32_t>(end - json),
        slot,   static_cast<std::uint16_t>(offset), decode, static_cast<std::uint8_t>(bit)};
    t.kinds[slot] = kind_of(decode);
    t.views[slot] = std::string_view(stored, length);
    if (decode == Decode::kAlarmBit || decode == Decode::kAlarmBitClear)
        t.alerts[t.alert_count++] = slot;
    ++t.count;
}

// A per-block run of names from one template each, values every `step` bytes.
void add_run(Table& t, const char* const* patterns, std::size_t n, const char* a, const char* b,
             Decode decode, std::size_t offset, std::size_t step) {
    char name[kNameLength];
    for (std::size_t i = 0; i < n; ++i)
        add(t, format_name(name, patterns[i], a, b), decode, offset + step * i);
}

struct CircuitList {
    const SideNames* names;  // null for the energy counters
    std::size_t offset_a;
    std::size_t offset_b;
    Decode decode;
};

// The per-circuit lists, in document order; element n-1 of each field is circuit n.
constexpr CircuitList kCircuitLists[] = {
    {&kCircuitStateNames, offsetof(TARVEX_ORI_Data_t, out_a_state),
     offsetof(TARVEX_ORI_Data_t, out_b_state), Decode::kWord},
    {nullptr, offsetof(TARVEX_ORI_Data_t, out_a_kwh), offsetof(TARVEX_ORI_Data_t, out_b_kwh),
     Decode::kEnergyCounter},
    {&kCircuitCurrentNames, offsetof(TARVEX_ORI_Data_t, out_a_current),
     offsetof(TARVEX_ORI_Data_t, out_b_current), Decode::kWord},
    {&kCircuitTempNames, offsetof(TARVEX_ORI_Data_t, out_a_temp),
     offsetof(TARVEX_ORI_Data_t, out_b_temp), Decode::kSignedTenths},
    {&kCircuitSwitchVoltNames, offsetof(TARVEX_ORI_Data_t, out_a_sw_volt),
     offsetof(TARVEX_ORI_Data_t, out_b_sw_volt), Decode::kWord},
    {&kCircuitSwitchStateNames, offsetof(TARVEX_ORI_Data_t, out_a_sw_state),
     offsetof(TARVEX_ORI_Data_t, out_b_sw_state), Decode::kWord},
    {&kCircuitOfNames, offsetof(TARVEX_ORI_Data_t, out_a_of), offsetof(TARVEX_ORI_Data_t, out_b_of),
     Decode::kWord},
    {&kCircuitSdNames, offsetof(TARVEX_ORI_Data_t, out_a_sd), offsetof(TARVEX_ORI_Data_t, out_b_sd),
     Decode::kWord},
};

// Every member, in the record's order, from the same templates as the block functions.
void fill(Table& t) {
    char name[kNameLength];
    const char* const sides[2] = {"A", "B"};
    const std::size_t inline_at[2] = {offsetof(TARVEX_ORI_Data_t, in_a),
                                      offsetof(TARVEX_ORI_Data_t, in_b)};
    for (int s = 0; s < 2; ++s) {
        const std::size_t block = inline_at[s];
        add_run(t, kInlineAnalogNames, 26, "", sides[s], Decode::kFloat,
                block + offsetof(InlineBlock, analog), 4);
        add_run(t, kInlineEnergyNames, 8, "", sides[s], Decode::kEnergyCounter,
                block + offsetof(InlineBlock, energy), 4);
        add_run(t, kInlineExtraNames, 8, "", sides[s], Decode::kFloat,
                block + offsetof(InlineBlock, extra), 4);
    }
    add(t, kCabinetTempName, Decode::kWord, offsetof(TARVEX_ORI_Data_t, cabinet_temp));
    add(t, kCabinetHumidityName, Decode::kWord, offsetof(TARVEX_ORI_Data_t, cabinet_humidity));
    add(t, kAlertArrayName, Decode::kAlerts, 0);
    // Bit 0 reports the switch as normal; bits 1 and 2 report alarms.
    const std::size_t main = offsetof(TARVEX_ORI_Data_t, main_status);
    add(t, kMainStatusNames[0], Decode::kAlarmBitClear, main, 0);
    add(t, kMainStatusNames[1], Decode::kAlarmBit, main, 1);
    add(t, kMainStatusNames[2], Decode::kAlarmBit, main, 2);
    const std::size_t alarm_at[2] = {offsetof(TARVEX_ORI_Data_t, in_a_alarm),
                                     offsetof(TARVEX_ORI_Data_t, in_b_alarm)};
    for (int s = 0; s < 2; ++s) {
        for (unsigned n = 0; n < 32; ++n)
            add(t, format_name(name, kInlineAlarmName, sides[s], kInlineAlarmConditions[n]),
                Decode::kAlarmBit, alarm_at[s], n);
    }
    // Only the first 108 bytes of a chunk are its three circuits; the rest is the start of
    // the next chunk (or what follows circuit 24), read again there.
    const std::size_t chunks[2] = {offsetof(TARVEX_ORI_Data_t, out_a_chunk),
                                   offsetof(TARVEX_ORI_Data_t, out_b_chunk)};
    for (int s = 0; s < 2; ++s) {
        for (std::size_t i = 0; i < 24; ++i) {
            const std::size_t circuit =
                chunks[s] + sizeof(OutlineChunk) * (i / 3) + sizeof(OutlineRecord) * (i % 3);
            const char* number = kCircuitNumberTexts[i];
            add_run(t, kOutlineAnalogNames, 6, sides[s], number, Decode::kFloat,
                    circuit + offsetof(OutlineRecord, analog), 4);
            add_run(t, kOutlineEnergyNames, 2, sides[s], number, Decode::kWordHundredths,
                    circuit + offsetof(OutlineRecord, energy), 2);
            add_run(t, kOutlineExtraNames, 2, sides[s], number, Decode::kWord,
                    circuit + offsetof(OutlineRecord, harmonic), 2);
        }
    }
    // The lists, the energy counters second: all of side A, then all of side B.
    for (const CircuitList& list : kCircuitLists) {
        for (int s = 0; s < 2; ++s) {
            const std::size_t field = s == 0 ? list.offset_a : list.offset_b;
            for (int n = 1; n <= 24; ++n) {
                const auto i = static_cast<std::size_t>(n - 1);
                if (list.names == nullptr) {
                    add(t, format_name(name, kOutlineKwhName, sides[s], kCircuitNumberTexts[i]),
                        list.decode, field + 4 * i);
                } else {
                    add(t, format_name(name, s == 0 ? list.names->side_a : list.names->side_b, n),
                        list.decode, field + 2 * i);
                }
            }
        }
    }
    add(t, kUpdateTimeName, Decode::kStamp, offsetof(TARVEX_ORI_Data_t, stamp));

    const auto by_bytes = [&](std::uint16_t a, std::uint16_t b) { return t.views[a] < t.views[b]; };
    for (std::size_t i = 0; i < t.count; ++i) t.by_name[i] = static_cast<std::uint16_t>(i);
    std::sort(t.by_name, t.by_name + t.count, by_bytes);
    std::sort(t.alerts, t.alerts + t.alert_count, by_bytes);
    // Names with their ':', a comma and room for any value a rebuild writes (a number, an
    // alarm word, the time text), both braces of both objects and the line feed; the
    // alarm keys' names twice.
    std::size_t alert_json = 0;
    for (std::size_t i = 0; i < t.alert_count; ++i) alert_json += t.keys[t.alerts[i]].json_length;
    const std::size_t members = t.count + t.alert_count;
    t.text_bound = t.json_used + alert_json + members * (1 + kScalarTextRoom) + 4 + 1;
    const char* const words[2] = {kNormalWord, kAlarmWord};
    for (int w = 0; w < 2; ++w) {
        const char* const end =
            write_quoted_text(words[w], words[w] + std::strlen(words[w]), t.words[w]);
        t.word_lengths[w] = static_cast<std::size_t>(end - t.words[w]);
    }
    t.signals = SignalTable{t.count, t.kinds, t.views, t.by_name, {kNormalWord, kAlarmWord}};
}

// Filled once, by whichever thread first needs it; read-only after.
const Table& table() {
    static const bool filled = (fill(g_table), true);
    (void)filled;
    return g_table;
}

bool prepared_name(const char* storage, PreparedText& text) {
    const DocumentKey* key = document_key_at(storage);
    if (key == nullptr) return false;
    text = {key->json, key->json_length};
    return true;
}

// The alarm words are stored as StaticString values: their storage is the literal's.
bool prepared_word(const char* storage, PreparedText& text) {
    const Table& t = table();
    const int w = storage == kNormalWord ? 0 : storage == kAlarmWord ? 1 : -1;
    if (w < 0) return false;
    text = {t.words[w], t.word_lengths[w]};
    return true;
}

}  // namespace

const DocumentKey* document_keys() { return table().keys; }

const std::uint16_t* document_order() { return table().by_name; }

const std::uint16_t* alert_order() { return table().alerts; }

const char* shared_document_key(std::string_view name) {
    const std::uint16_t slot = table().signals.slot_of(name);
    return slot == kNoSlot ? nullptr : table().keys[slot].name;
}

const DocumentKey* document_key_at(const char* name) {
    const Table& t = table();
    // Only a pointer into the names' storage is read through: anything else is not ours.
    const auto at = reinterpret_cast<std::uintptr_t>(name);
    const auto first = reinterpret_cast<std::uintptr_t>(t.names) + 2;
    const auto last = reinterpret_cast<std::uintptr_t>(t.names) + t.names_used;
    if (at < first || at >= last) return nullptr;
    std::uint16_t slot;
    std::memcpy(&slot, name - 2, sizeof slot);
    if (slot >= t.count || t.keys[slot].name != name) return nullptr;
    return &t.keys[slot];
}

const SignalTable& document_signal_table() { return table().signals; }

const PreparedTexts& document_prepared_texts() {
    static constexpr PreparedTexts kTexts{prepared_name, prepared_word};
    return kTexts;
}

const char* alarm_word(bool alarm) { return alarm ? kAlarmWord : kNormalWord; }

std::size_t document_text_bound() { return table().text_bound; }

}  // namespace tarvex
