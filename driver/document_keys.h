#pragma once
// The signal document as one table: every member a rebuild writes (the 1018 signals and
// "AlertArray"), in the order the record holds them, with its name, its slot and how it
// is decoded from the record. The rebuild, code 801's names and the rules all read it.
//
// The names are formatted once per process and shared by the documents of every device:
// each document's members name their key by a pointer into this table instead of holding
// a copy of it (the library does not copy a key given as a StaticString), and code 801
// copies each name's JSON text, prepared here, instead of escaping it every time. The
// table lives in static storage and is never freed, so that a document (or a host's copy
// of one) can rely on it for as long as the plug-in is loaded; it is filled on first use
// and not changed after.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/json_text.h"
#include "framework/signal_values.h"

namespace tarvex {

// The members of one rebuild: 1018 signals and "AlertArray" (whose members reuse the
// alarm keys' names).
constexpr std::size_t kDocumentKeyCount = 1019;
constexpr std::size_t kAlertCount = 67;

// How a member's value comes from the record.
enum class Decode : std::uint8_t {
    kFloat,           // float, high register first, as a real
    kEnergyCounter,   // 32-bit signed hundredths, high register first, as an integer
    kWordHundredths,  // register word / 100 in single precision, as a real
    kWord,            // register word as a real
    kSignedTenths,    // signed register word / 10 in single precision, as a real
    kAlarmBit,        // bit of a high-register-first bit word: "告警" when set
    kAlarmBitClear,   // the same, "告警" when clear (the main switch's state)
    kAlerts,          // "AlertArray": the alarm keys' twins, true when "告警"
    kStamp,           // "更新时间": the record's stamp as text
};

struct DocumentKey {
    const char* name;  // zero-terminated, in the table's storage
    std::uint32_t length;
    const char* json;  // the name as a JSON string, followed by ':'
    std::uint32_t json_length;
    std::uint16_t slot;    // its place in the table, the order the record holds it
    std::uint16_t offset;  // where in the record its value starts
    Decode decode;
    std::uint8_t bit;  // for the alarm keys
};

// The members by slot, kDocumentKeyCount of them.
const DocumentKey* document_keys();
inline const DocumentKey& document_key(std::size_t slot) { return document_keys()[slot]; }

// The slots in the document's own order (its names' byte order), top level and
// "AlertArray" (the alarm keys' slots): a rebuild walks the document along them.
const std::uint16_t* document_order();
const std::uint16_t* alert_order();

// The shared copy of a document name, or null when the name is none of them.
const char* shared_document_key(std::string_view name);

// The table's entry for a name stored at `name`, or null when that storage is not the
// table's (a name a host gave the document is its own copy).
const DocumentKey* document_key_at(const char* name);

// The table as the rules see it: each slot's kind and the names to find a slot by.
const SignalTable& document_signal_table();

// The one copy of the alarm words ("告警" when alarm, else "正常") that documents hold as
// static texts: a literal's address may differ from one translation unit to another.
const char* alarm_word(bool alarm);

// An upper bound of the text of a document that holds exactly the members a rebuild
// writes, with the values a rebuild gives them.
std::size_t document_text_bound();

// The JSON texts prepared for code 801: the shared names, and the two alarm words.
const PreparedTexts& document_prepared_texts();

}  // namespace tarvex
