// The rules command's name matching counts characters as an integrator sees them.

#include <gtest/gtest.h>

#include "tools/host/rules_text.h"

namespace {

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
    const std::vector<std::string> names = {"柜内湿度", "柜内温度", "主路开关状态"};
    EXPECT_EQ(rules::closest_names("柜内温渡", names),
              (std::vector<std::string>{"柜内温度", "柜内湿度"}));
    EXPECT_TRUE(rules::closest_names("B面出线第7路SD开关状态", names).empty());
}

}  // namespace
