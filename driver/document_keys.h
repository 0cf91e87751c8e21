#pragma once
// The signal document's member names, formatted once per process and shared by the
// documents of every device: each document's members name their key by a pointer into
// this table instead of holding a copy of it (the library does not copy a key given as a
// StaticString), and code 801 copies each name's JSON text, prepared here, instead of
// escaping it every time. The table lives in static storage and is never freed, so that
// a document (or a host's copy of one) can rely on it for as long as the plug-in is
// loaded; it is filled on first use and not changed after.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/json_text.h"

namespace tarvex {

// The names of one rebuild: 1018 signals and "AlertArray" (whose members reuse the
// alarm keys' names).
constexpr std::size_t kDocumentKeyCount = 1019;

// What a rebuild writes in all: the names, and "AlertArray"'s 67 members.
constexpr std::size_t kDocumentMemberCount = kDocumentKeyCount + 67;

struct DocumentKey {
    const char* name;  // zero-terminated, in the table's storage
    std::uint32_t length;
    const char* json;  // the name as a JSON string, followed by ':'
    std::uint32_t json_length;
    std::uint16_t slot;  // its place among the members in the order a rebuild writes them
};

// The shared copy of a document name, or null when the name is none of them.
const char* shared_document_key(std::string_view name);

// The name written at a place (an alarm key's "AlertArray" twin follows it under the
// same name), or null past the last.
const DocumentKey* document_key_of_slot(std::size_t slot);

// The table's entry for a name stored at `name`, or null when that storage is not the
// table's (a name a host gave the document is its own copy).
const DocumentKey* document_key_at(const char* name);

// An upper bound of the text of a document that holds exactly the members a rebuild
// writes, with the values a rebuild gives them.
std::size_t document_text_bound();

// The one copy of the alarm words ("告警" when alarm, else "正常") that documents hold as
// static texts: a literal's address may differ from one translation unit to another.
const char* alarm_word(bool alarm);

// The JSON texts prepared for code 801: the shared names, and the two alarm words.
const PreparedTexts& document_prepared_texts();

// Every shared name, in no particular order: for tests and benchmarks.
std::size_t document_key_count();
const DocumentKey& document_key(std::size_t i);

}  // namespace tarvex
