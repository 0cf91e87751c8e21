#pragma once
// A driver whose document is a fixed table of signals hands the profile rules that table
// and the values its last rebuild wrote, by slot: the rules read a signal of the table
// there, without looking its name up in the document, and look up in the document only
// a name the table lacks (a member a host added).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <json/value.h>

namespace tarvex {

constexpr std::uint16_t kNoSlot = 0xFFFF;

enum class SignalKind : std::uint8_t {
    kReal,      // a float's bits, written as a real
    kInteger,   // a signed 32-bit integer
    kWord,      // 0 or 1: the first or the second of the table's two words, as a text
    kDocument,  // read from the document itself (an object, a text of its own)
};

struct SignalTable {
    std::size_t count;              // slots
    const SignalKind* kinds;        // by slot
    const std::string_view* names;  // by slot
    const std::uint16_t* by_name;   // the slots in their names' byte order
    const char* words[2];           // static texts, shared by every document

    std::uint16_t slot_of(std::string_view name) const {
        const std::uint16_t* const end = by_name + count;
        const std::uint16_t* it = std::lower_bound(
            by_name, end, name, [&](std::uint16_t s, std::string_view n) { return names[s] < n; });
        return it != end && names[*it] == name ? *it : kNoSlot;
    }
};

// What a device's last rebuild wrote, by slot.
struct SignalValues {
    const SignalTable* table = nullptr;
    const std::uint32_t* values = nullptr;
    // Whether the values are the document's as a complete rebuild wrote them; else every
    // name is looked up in the document.
    bool current = false;

    std::uint16_t slot_of(std::string_view name) const {
        return table != nullptr ? table->slot_of(name) : kNoSlot;
    }
    // Whether the slot's value is held here (else: in the document, by name).
    bool holds(std::uint16_t slot) const {
        return current && slot < table->count && table->kinds[slot] != SignalKind::kDocument;
    }
    SignalKind kind(std::uint16_t slot) const { return table->kinds[slot]; }
    // For a slot held here: the value as a float, when it is a number.
    bool number(std::uint16_t slot, float& v) const {
        const std::uint32_t bits = values[slot];
        switch (table->kinds[slot]) {
            case SignalKind::kReal: std::memcpy(&v, &bits, sizeof v); return true;
            case SignalKind::kInteger:
                v = static_cast<float>(static_cast<std::int32_t>(bits));
                return true;
            default: return false;
        }
    }
    // For a slot held here that is a number: the value as the document holds it, exactly.
    double real(std::uint16_t slot) const {
        const std::uint32_t bits = values[slot];
        if (table->kinds[slot] == SignalKind::kInteger)
            return static_cast<double>(static_cast<std::int32_t>(bits));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<double>(f);
    }
    // For a slot held here: the value as the document holds it.
    Json::Value json(std::uint16_t slot) const {
        const std::uint32_t bits = values[slot];
        switch (table->kinds[slot]) {
            case SignalKind::kReal: {
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return Json::Value(static_cast<double>(f));
            }
            case SignalKind::kInteger:
                return Json::Value(static_cast<Json::Int>(static_cast<std::int32_t>(bits)));
            case SignalKind::kWord: return Json::Value(Json::StaticString(table->words[bits & 1u]));
            case SignalKind::kDocument: break;
        }
        return Json::Value();
    }
};

}  // namespace tarvex
