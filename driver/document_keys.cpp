#include "driver/document_keys.h"

#include <algorithm>
#include <cstring>

#include "driver/name_format.h"
#include "driver/signal_names.h"
#include "framework/log.h"

namespace tarvex {
namespace {

// Room for the names (each stored as a 2-byte index, the name and a zero byte) and their
// JSON texts; the names take 37,223 bytes and the texts 68,651. Static storage of
// trivial types: nothing to construct before use or destroy at unload.
constexpr std::size_t kNameRoom = 38 * 1024;
constexpr std::size_t kJsonRoom = 70 * 1024;

struct Table {
    char names[kNameRoom];
    char json[kJsonRoom];
    DocumentKey keys[kDocumentKeyCount];
    std::uint16_t by_name[kDocumentKeyCount];  // indices into keys, in name order
    std::size_t names_used;
    std::size_t json_used;
    std::size_t count;
    char words[2][32];  // "正常" and "告警" as JSON strings
    std::size_t word_lengths[2];
    std::uint16_t slot_keys[kDocumentMemberCount];  // place -> index into keys
    std::size_t slots;
    std::size_t alert_json;  // the JSON texts of the names "AlertArray" also holds
    std::size_t text_bound;
};

Table g_table;

constexpr char kNormalWord[] = "正常";
constexpr char kAlarmWord[] = "告警";
static_assert(std::string_view(kNormalWord) == std::string_view(kNormalText), "the word");
static_assert(std::string_view(kAlarmWord) == std::string_view(kAlarmText), "the word");

// A name, at the next place; an alarm key's twin in "AlertArray" takes the place after.
void add(Table& t, const char* name, bool with_alert_twin = false) {
    const std::size_t length = std::strlen(name);
    const std::size_t json_room = 2 + 6 * length + 1;
    if (t.count == kDocumentKeyCount || t.names_used + 2 + length + 1 > kNameRoom ||
        t.json_used + json_room > kJsonRoom) {
        log_line("document names: no room for ", name, ", kept per document");
        return;
    }
    const auto index = static_cast<std::uint16_t>(t.count);
    char* stored = t.names + t.names_used + 2;
    std::memcpy(stored - 2, &index, sizeof index);
    std::memcpy(stored, name, length + 1);
    t.names_used += 2 + length + 1;
    char* const json = t.json + t.json_used;
    char* end = write_quoted_text(name, name + length, json);
    *end++ = ':';
    t.json_used += static_cast<std::size_t>(end - json);
    t.keys[t.count] = {stored, static_cast<std::uint32_t>(length), json,
                       static_cast<std::uint32_t>(end - json), static_cast<std::uint16_t>(t.slots)};
    for (int n = with_alert_twin ? 2 : 1; n > 0 && t.slots < kDocumentMemberCount; --n)
        t.slot_keys[t.slots++] = index;
    ++t.count;
}

// Every name a rebuild writes, in the order it writes them, from the same templates.
void fill(Table& t) {
    char name[kNameLength];
    const char* const sides[2] = {"A", "B"};
    for (const char* side : sides) {
        for (const char* pattern : kInlineAnalogNames) add(t, format_name(name, pattern, "", side));
        for (const char* pattern : kInlineEnergyNames) add(t, format_name(name, pattern, "", side));
        for (const char* pattern : kInlineExtraNames) add(t, format_name(name, pattern, "", side));
    }
    add(t, kCabinetTempName);
    add(t, kCabinetHumidityName);
    add(t, kAlertArrayName);
    const std::size_t before_alarms = t.json_used;
    for (const char* main : kMainStatusNames) add(t, main, true);
    for (const char* side : sides) {
        for (const char* condition : kInlineAlarmConditions)
            add(t, format_name(name, kInlineAlarmName, side, condition), true);
    }
    t.alert_json = t.json_used - before_alarms;
    for (const char* side : sides) {
        for (const char* number : kCircuitNumberTexts) {
            for (const char* pattern : kOutlineAnalogNames)
                add(t, format_name(name, pattern, side, number));
            for (const char* pattern : kOutlineEnergyNames)
                add(t, format_name(name, pattern, side, number));
            for (const char* pattern : kOutlineExtraNames)
                add(t, format_name(name, pattern, side, number));
        }
    }
    // The lists, the energy counters second: all of side A, then all of side B.
    const SideNames* const lists[] = {&kCircuitStateNames,      nullptr,
                                      &kCircuitCurrentNames,    &kCircuitTempNames,
                                      &kCircuitSwitchVoltNames, &kCircuitSwitchStateNames,
                                      &kCircuitOfNames,         &kCircuitSdNames};
    for (const SideNames* list : lists) {
        for (const char* side : sides) {
            const bool side_a = side == sides[0];
            for (int n = 1; n <= 24; ++n) {
                if (list == nullptr) {
                    add(t, format_name(name, kOutlineKwhName, side, kCircuitNumberTexts[n - 1]));
                } else {
                    add(t, format_name(name, side_a ? list->side_a : list->side_b, n));
                }
            }
        }
    }
    add(t, kUpdateTimeName);

    for (std::size_t i = 0; i < t.count; ++i) t.by_name[i] = static_cast<std::uint16_t>(i);
    std::sort(t.by_name, t.by_name + t.count, [&](std::uint16_t a, std::uint16_t b) {
        return std::string_view(t.keys[a].name, t.keys[a].length) <
               std::string_view(t.keys[b].name, t.keys[b].length);
    });
    // Names with their ':', a comma and room for any value a rebuild writes (a number, an
    // alarm word, the time text), both braces of both objects and the line feed.
    const std::size_t members = t.count + 67;
    t.text_bound = t.json_used + t.alert_json + members * (1 + kScalarTextRoom) + 4 + 1;
    const char* const words[2] = {kNormalWord, kAlarmWord};
    for (int w = 0; w < 2; ++w) {
        const char* const end =
            write_quoted_text(words[w], words[w] + std::strlen(words[w]), t.words[w]);
        t.word_lengths[w] = static_cast<std::size_t>(end - t.words[w]);
    }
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

const char* shared_document_key(std::string_view name) {
    const Table& t = table();
    const auto* const end = t.by_name + t.count;
    const auto* it =
        std::lower_bound(t.by_name, end, name, [&](std::uint16_t i, std::string_view n) {
            return std::string_view(t.keys[i].name, t.keys[i].length) < n;
        });
    if (it == end || std::string_view(t.keys[*it].name, t.keys[*it].length) != name) return nullptr;
    return t.keys[*it].name;
}

const DocumentKey* document_key_of_slot(std::size_t slot) {
    const Table& t = table();
    return slot < t.slots ? &t.keys[t.slot_keys[slot]] : nullptr;
}

const DocumentKey* document_key_at(const char* name) {
    const Table& t = table();
    // Only a pointer into the names' storage is read through: anything else is not ours.
    const auto at = reinterpret_cast<std::uintptr_t>(name);
    const auto first = reinterpret_cast<std::uintptr_t>(t.names) + 2;
    const auto last = reinterpret_cast<std::uintptr_t>(t.names) + t.names_used;
    if (at < first || at >= last) return nullptr;
    std::uint16_t index;
    std::memcpy(&index, name - 2, sizeof index);
    if (index >= t.count || t.keys[index].name != name) return nullptr;
    return &t.keys[index];
}

const PreparedTexts& document_prepared_texts() {
    static constexpr PreparedTexts kTexts{prepared_name, prepared_word};
    return kTexts;
}

const char* alarm_word(bool alarm) { return alarm ? kAlarmWord : kNormalWord; }

std::size_t document_text_bound() { return table().text_bound; }

std::size_t document_key_count() { return table().count; }

const DocumentKey& document_key(std::size_t i) { return table().keys[i]; }

}  // namespace tarvex
