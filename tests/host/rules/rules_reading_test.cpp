// A rule file as its writer reads it: lines split at every kind of line end, sections
// counted by name and document, and INI values as they look.

#include <gtest/gtest.h>

#include <iterator>

#include "tools/host/rules/rules_reading.h"

namespace {

// The same five lines are read with each line end, so the expected numbers hold for all three: a
// reader that missed the bare CR would see one long line.
TEST(RulesReading, LinesEndAtLfCrlfAndBareCrAlike) {
    for (const std::string end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(end == "\r" ? "CR" : end == "\n" ? "LF" : "CRLF");
        const std::string text = "\xEF\xBB\xBF[AI]" + end + "; a comment" + end + "x = 1" + end +
                                 "[ALARM]" + end + "y = 2" + end;
        const rules::Reading r = rules::read_as_written(text, false);
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].line, 3u);
        EXPECT_EQ(r.entries[1].line, 5u);
        EXPECT_EQ(r.entries[1].section, "ALARM");
        EXPECT_TRUE(r.bom);
        // The CR of a CRLF pair does not count as bare; only the third round may set this.
        EXPECT_EQ(r.bare_cr, end == "\r");
    }
}

TEST(RulesReading, IniValuesReadAsTheyLookAndKeepWhatTheReaderTakes) {
    const rules::Reading r = rules::read_as_written(
        "[ALARM]\na = 0013001003   ; surge arrester\nb = \"0013001004\"\nc = x;y\n", false);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].value, "0013001003");
    EXPECT_EQ(r.entries[0].raw_value, "0013001003   ; surge arrester");
    EXPECT_TRUE(r.entries[0].inline_comment);
    // Columns start at 1: in "a = 0013001003" the key, a blank, '=' and a blank fill columns 1 to
    // 4.
    EXPECT_EQ(r.entries[0].value_column, 5u);
    EXPECT_EQ(r.entries[1].value, "0013001004");
    EXPECT_TRUE(r.entries[1].quoted);
    EXPECT_EQ(r.entries[2].value, "x;y");  // no blank before ';': part of the value
}

TEST(RulesReading, YamlSectionsAreCountedByNameAndDocument) {
    const rules::Reading r = rules::read_as_written(
        "AI:\n  # x: \",x\"\nALARM:\n  a: \"1\"\nAI:\n  b: \"2\" # note\n---\nALARM:\n  c: 3\n",
        true);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].section_ordinal, 0u);
    EXPECT_EQ(r.entries[1].key, "b");
    EXPECT_EQ(r.entries[1].value, "2");
    EXPECT_EQ(r.entries[1].section_ordinal, 1u);
    EXPECT_EQ(r.entries[1].section_line, 5u);
    // Documents are counted from 0 as well, so the entry after "---" is in document 1; the end
    // line is that of the "---" itself.
    EXPECT_EQ(r.entries[2].document, 1u);
    EXPECT_EQ(r.document_end_line, 7u);
}

// Values as the YAML reader makes them, each on its key's line: a block scalar keeps
// its line end ('|-' drops it) and its lines are no entries, an alias gives its anchor's
// value, a key given twice gets each of its values in turn.
TEST(RulesReading, YamlValuesAreTheReadersOwn) {
    const rules::Reading r = rules::read_as_written(
        "ALARM:\n"
        "  a: |\n"
        "    0013001003\n"
        "    b: not an entry\n"
        "\n"
        "  c: >\n"
        "    0013\n"
        "    001004\n"
        "  d: |-\n"
        "    0013001005\n"
        "  e: &spare 0013001006\n"
        "  f: *spare\n"
        "  g: \"7\"\n"
        "  g: \"8\"\n",
        true);
    struct Want {
        const char* key;
        const char* value;
        std::size_t line;
        // The character that opened the block, '|' or '>', or 0 for a value written on its key's
        // line.
        char block;
        const char* alias;
    };
    const Want want[] = {{"a", "0013001003\nb: not an entry\n", 2, '|', ""},
                         {"c", "0013 001004\n", 6, '>', ""},
                         {"d", "0013001005", 9, '|', ""},
                         {"e", "0013001006", 11, 0, ""},
                         {"f", "0013001006", 12, 0, "spare"},
                         {"g", "7", 13, 0, ""},
                         {"g", "8", 14, 0, ""}};
    // Stops here on a wrong count, since the loop indexes both lists together.
    ASSERT_EQ(r.entries.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(r.entries[i].key, want[i].key);
        EXPECT_EQ(r.entries[i].value, want[i].value);
        EXPECT_EQ(r.entries[i].line, want[i].line);
        EXPECT_EQ(r.entries[i].block_scalar, want[i].block);
        EXPECT_EQ(r.entries[i].alias, want[i].alias);
    }
}

TEST(RulesReading, DoubtfulCharactersAreFoundWithTheirCharacterColumn) {
    const rules::Reading r =
        rules::read_as_written("ALARM:\n  主路开关告警：\"1\"\n\t主路防雷告警: \"2\"\n", true);
    const auto found = rules::doubtful_chars(r, true);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].line, 2u);
    EXPECT_EQ(found[0].column, 9u);
    EXPECT_EQ(found[0].cp, 0xFF1Au);
    EXPECT_EQ(found[1].line, 3u);
    EXPECT_EQ(found[1].column, 1u);
}

TEST(RulesReading, ReaderPositionsOfBothReaders) {
    struct Case {
        const char* message;
        std::size_t line, column;
        const char* cause;
    };
    // The INI reader's messages give no column, which is told as 0. In "a(1).ini(2)" the line is
    // 2: the number in the file's own name must not be taken for it.
    const Case cases[] = {
        {"yaml-cpp: error at line 3, column 9: illegal map value", 3, 9, "illegal map value"},
        {"rules.ini(4): '=' character not found in line", 4, 0, "'=' character not found in line"},
        {"a(1).ini(2): duplicate key name", 2, 0, "duplicate key name"},
    };
    for (const auto& c : cases) {
        // Set to 0 anew for each case, so a position left from the case before cannot pass for
        // this one's.
        std::size_t line = 0, column = 0;
        EXPECT_TRUE(rules::reader_position(c.message, line, column)) << c.message;
        EXPECT_EQ(line, c.line) << c.message;
        EXPECT_EQ(column, c.column) << c.message;
        EXPECT_EQ(rules::reader_cause(c.message), c.cause);
    }
    std::size_t line = 0, column = 0;
    EXPECT_FALSE(rules::reader_position("not a regular file", line, column));
}

}  // namespace
