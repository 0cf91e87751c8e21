// What the console says of a device reloaded on SIGHUP, read from the device's own lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reload.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> plugin_lines;
    std::string console;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReloadLine : public ::testing::TestWithParam<Case> {};

TEST_P(ReloadLine, SaysWhatTheDeviceNowLoadsOrWhyNot) {
    EXPECT_EQ(bench::reload_line(1001, GetParam().plugin_lines), GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadLine,
    ::testing::Values(
        Case{"Loaded",
             {"test ini/yaml:./ini/1001.yaml", "parse ini/yaml filename:./ini/1001.yaml",
              "before load", "after load", "AI 1001", "first:a second:0011001001 name:a",
              "first:b second:0011001002 name:b"},
             "reload  data id 1001: rules from ./ini/1001.yaml (2 AI rules held)"},
        Case{"Refused",
             {"parse ini/yaml filename:./ini/1001.yaml",
              "rule file rejected: ./ini/1001.yaml: yaml-cpp: error at line 2, column 1: end of "
              "map not found"},
             "reload  data id 1001: ./ini/1001.yaml refused (yaml-cpp: error at line 2, column "
             "1: end of map not found); keeps the rules it had"},
        Case{"NoFile",
             {"test ini/yaml:./ini/1001.yaml", "data_id:1001 model:tarvex_ori b ini not found",
              "parse ini/yaml filename:"},
             "reload  data id 1001: no rule file found; keeps the rules it had"},
        Case{"Failed",
             {"parse ini/yaml filename:./ini/1001.yaml", "InitSetting failed: bad thing"},
             "reload  data id 1001: configuration failed (bad thing); keeps the rules it had"},
        Case{"Silent",
             {},
             "reload  data id 1001: the device named no rule file; keeps the rules it had"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
