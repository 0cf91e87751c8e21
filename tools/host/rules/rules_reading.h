#pragma once
// A rule file as the person who wrote it reads it: sections and "key: value" lines, line
// by line, whatever its line ends, with comments and quotes as they look. The device's
// readers may see something else; the check compares this reading with what a device
// configured with the file loaded, and every difference is an entry the device did not
// load as the file reads.

#include <cstddef>
#include <string>
#include <vector>

namespace rules {

struct ReadEntry {
    std::string section;
    std::size_t section_line = 0;
    std::size_t section_ordinal = 0;  // 0 for the first section of that name, 1 the second...
    std::size_t document = 0;         // YAML: 0 in the first document
    std::string key;
    std::string value;      // as it reads: without quotes, without a trailing comment
    std::string raw_value;  // INI: the text after "=" as the INI reader takes it
    std::size_t line = 0;
    std::size_t column = 0;        // of the key, in characters
    std::size_t value_column = 0;  // of the value
    bool null_value = false;       // YAML "key:" with nothing
    bool inline_comment = false;   // INI: "value ; text", which the reader keeps in the value
    bool quoted = false;           // INI: "\"value\"", whose quotes the reader keeps
    // YAML: a block scalar ('|' or '>'), its lines below the key's; the value is then as
    // the YAML reader makes it, the line end it keeps included.
    char block_scalar = 0;  // '|' or '>'; 0 for any other value
    std::string alias;      // YAML: "*name", the value given by another entry's "&name"
};

struct ReadSection {
    std::string name;
    std::size_t line = 0;
    std::size_t ordinal = 0;
    std::size_t document = 0;
    bool scalar = false;  // YAML "AI: text"
};

struct Reading {
    std::vector<ReadSection> sections;
    std::vector<ReadEntry> entries;
    std::vector<std::string> lines;  // the file's lines, split at LF, CRLF and bare CR
    bool bom = false;
    bool bare_cr = false;               // some line ends are a CR alone
    std::size_t document_end_line = 0;  // YAML: where the first document ends ("---")
};

Reading read_as_written(const std::string& text, bool yaml);

// A character of the file that a reader refuses or that makes a name look like another,
// with where it is and what it is.
struct DoubtfulChar {
    std::size_t line = 0;
    std::size_t column = 0;
    char32_t cp = 0;
    std::string what;  // "a tab", "a full-width colon where YAML needs ':'"...
};

// The doubtful characters of the file, in file order.
std::vector<DoubtfulChar> doubtful_chars(const Reading& reading, bool yaml);

// The line and character column that a reader's message names: yaml-cpp's "line L,
// column C" (both from 1, the column in bytes) and the INI reader's "(L):"; 0 when none.
bool reader_position(const std::string& message, std::size_t& line, std::size_t& byte_column);

// The reader's message without its position and prefix.
std::string reader_cause(const std::string& message);

}  // namespace rules
