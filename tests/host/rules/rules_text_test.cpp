// The rules command's name matching counts characters as an integrator sees them.

#include <gtest/gtest.h>

#include "tools/host/rules/rules_text.h"

namespace {

// Each character inserted, removed or replaced costs one, so the empty name is 4 away from a name
// of four characters. Both sides go through `code_points` first, which is where bytes become
// characters.
TEST(RulesText, DistanceCountsCodePointsNotBytes) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    const Case cases[] = {
        {"主路开关状态", "主路开关壮态", 1},  // one character, three bytes each
        {"主路开关状态", "主路开关", 2},
        {"A面进线A相电压", "A面进线A相电压", 0},
        {"upper", "uper", 1},
        {"", "柜内温度", 4},
        {"\xff", "a", 1},  // a stray byte is one character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(rules::edit_distance(rules::code_points(c.a), rules::code_points(c.b)),
                  c.distance);
    }
}

TEST(RulesText, ClosestNamesAreNearestFirstAndOnlyNearOnes) {
    // By bytes "状" is as far from "壮" as from "ab" (3); by characters one slip.
    EXPECT_EQ(rules::closest_names("状", {"ab", "壮"}).front(), "壮");
    // The nearer name is listed second on purpose: the written name is 1 away from it and 2 from
    // the first, so the result must be sorted and not keep the order given. The third name shares
    // no character with it and is left out.
    const std::vector<std::string> names = {"柜内湿度", "柜内温度", "主路开关状态"};
    EXPECT_EQ(rules::closest_names("柜内温渡", names),
              (std::vector<std::string>{"柜内温度", "柜内湿度"}));
    // With nothing near enough the list is empty, so a caller must look before taking its front.
    EXPECT_TRUE(rules::closest_names("B面出线第7路SD开关状态", names).empty());
}

}  // namespace

namespace {

TEST(RulesText, SuggestionsFoldTraditionalAndFullWidthForms) {
    const std::vector<std::string> names = {"主路开关状态", "主路开关告警", "A面进线A相电压"};
    struct Case {
        const char* written;
        const char* first;
    };
    // Unfolded, the first name is four characters away from both "主路开关状态" and "主路开关告警", a tie;
    // folded, it is 0 from the one and 2 from the other.
    const Case cases[] = {
        {"主路開關狀態", "主路开关状态"},  // four characters traditional: one name, not four slips
        {"主路開關告警", "主路开关告警"},
        {"Ａ面进线Ａ相电压", "A面进线A相电压"},  // full-width letters
    };
#ifndef TARVEX_HAVE_OPENCC
    // Leaves the test at once, giving the library's own reason, so nothing below runs in a build
    // without OpenCC.
    GTEST_SKIP() << rules::folding_problem();
#endif
    ASSERT_EQ(rules::folding_problem(), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto near = rules::closest_names(c.written, names);
        ASSERT_FALSE(near.empty());
        EXPECT_EQ(near.front(), c.first);
    }
    // Digits, comma, letters and the wide space U+3000 all become their ASCII forms.
    EXPECT_EQ(rules::folded("００１３，ＡＢ\u3000x"), "0013,AB x");
}

TEST(RulesText, DoubtfulCharactersAreShownByTheirCodePoints) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // A character that could be overlooked or mistaken is written as its code point, while a byte
    // that is not valid UTF-8 has none and is shown as the byte itself.
    const Case cases[] = {
        {"柜内温度\u200b", "柜内温度<U+200B>"},
        {"柜内\u00a0温度", "柜内<U+00A0>温度"},
        {"\u3000101", "<U+3000>101"},
        {"0016001011\uff0cA", "0016001011<U+FF0C>A"},
        {"a\tb", "a<U+0009>b"},
        {"\xd6\xf7", "<0xD6><0xF7>"},
        {"A面进线 A相电压", "A面进线 A相电压"},  // a plain space shows as itself
    };
    for (const auto& c : cases) EXPECT_EQ(rules::shown(c.text), c.shown) << c.shown;
    // The character is added where it can be seen; the zero-width space gets its number alone.
    EXPECT_EQ(rules::code_point_name(0xFF1A), "U+FF1A '：'");
    EXPECT_EQ(rules::code_point_name(0x200B), "U+200B");
}

TEST(RulesText, FilesThatAreNotUtf8AreFoundAndReadAsGb18030) {
    const std::string gbk = "ALARM:\n  \xd6\xf7\xc2\xb7\xb7\xc0\xc0\xd7\xb8\xe6\xbe\xaf: 1\n";
    // An offset from 0: "ALARM:" with its line end takes 7 bytes and the indent 2, so the first
    // bad byte is at 9. Valid text gives npos.
    EXPECT_EQ(rules::invalid_utf8_at(gbk), 9u);
    EXPECT_EQ(rules::invalid_utf8_at("主路防雷告警"), std::string::npos);
    std::string utf8;
    ASSERT_TRUE(rules::from_gb18030(gbk, utf8));
    EXPECT_EQ(utf8, "ALARM:\n  主路防雷告警: 1\n");
    // Columns count characters: the third character of a line of Chinese is at byte 6.
    EXPECT_EQ(rules::char_column("主路防雷告警", 6), 3u);
}

// Told apart by the first bytes, as the device's YAML reader tells them.
TEST(RulesText, Utf16And32AreToldByTheirFirstBytesAndDecoded) {
    const std::string text = "A: 告警\n";
    // The length is given because the text holds zero bytes, at the first of which a plain literal
    // would end: six characters of two bytes are 12.
    const std::string le16 = std::string("A\0:\0 \0\x4a\x54\x66\x8b\n\0", 12);
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
    };
    // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one has to be
    // tried first. Without a mark, the place of the zero byte beside 'A' tells the byte order.
    const Case cases[] = {
        {"UTF-16LE with BOM", "\xFF\xFE" + le16, "UTF-16 little-endian, with a byte-order mark"},
        {"UTF-16LE without", le16, "UTF-16 little-endian, without a byte-order mark"},
        {"UTF-16BE without", std::string("\0A\0:\0 \x54\x4a\x8b\x66\0\n", 12),
         "UTF-16 big-endian, without a byte-order mark"},
        {"UTF-32LE with BOM",
         std::string("\xFF\xFE\0\0A\0\0\0:\0\0\0 \0\0\0\x4a\x54\0\0\x66\x8b\0\0\n\0\0\0", 28),
         "UTF-32 little-endian, with a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string utf8, encoding;
        ASSERT_TRUE(rules::from_wide_unicode(c.bytes, utf8, encoding));
        EXPECT_EQ(utf8, text);
        EXPECT_EQ(encoding, c.encoding);
    }
    std::string utf8, encoding;
    // UTF-8 with or without its mark, and an empty file, are not wide text: false leaves them to
    // be read as they are.
    EXPECT_FALSE(rules::from_wide_unicode(text, utf8, encoding));
    EXPECT_FALSE(rules::from_wide_unicode("\xEF\xBB\xBF" + text, utf8, encoding));
    EXPECT_FALSE(rules::from_wide_unicode("", utf8, encoding));
}

}  // namespace
