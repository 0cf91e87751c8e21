// What the console says of a device reloaded on SIGHUP, read from the device's own lines,
// and whether the newly configured device is taken.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reload.h"

namespace {

// One reload as `judge_reload` gets it: the lines the device printed and a problem reported apart
// from them, if there is one. The decision and the wording are expected separately, so a right
// sentence cannot hide a wrong decision.
struct Case {
    // Becomes the end of the test's name through the generator below, so it must be unique here
    // and made of letters and digits.
    const char* name;
    std::vector<std::string> plugin_lines;
    std::optional<runtime::DeviceProblem> problem;
    bool take;
    std::string console;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside Case; without it a
// failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReloadVerdict : public ::testing::TestWithParam<Case> {};

TEST_P(ReloadVerdict, SaysWhatTheDeviceNowLoadsOrWhyItKeepsWhatItHad) {
    const bench::ReloadVerdict v =
        bench::judge_reload(1001, GetParam().plugin_lines, GetParam().problem);
    EXPECT_EQ(v.take, GetParam().take);
    EXPECT_EQ(v.line, GetParam().console);
}

// Ends the console line of each case whose device is not taken; those lines also start with "<4>",
// which the lines of the taken ones lack.
const char kKept[] = "; keeps the settings and rules it had";

// The rule count comes from what follows "AI 1001": two "first:" lines give 2, none gives 0, and
// with no such line the count is left out. An empty file name still lets the device be taken,
// holding no rules, while no file name line at all (Silent) refuses it. The words "InitSetting
// failed: " are dropped from the reason whether they come in a printed line or in the problem.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadVerdict,
    ::testing::Values(
        Case{"Loaded",
             {"InitSetting 1001 b_mode_:1", "test ini/yaml:./ini/1001.yaml",
              "parse ini/yaml filename:./ini/1001.yaml", "before load", "after load", "AI 1001",
              "first:a second:0011001001 name:a", "first:b second:0011001002 name:b"},
             std::nullopt,
             true,
             "reload  data id 1001: profile 1, rules from ./ini/1001.yaml (2 AI rules held)"},
        // Another device's mode line is not this one's.
        Case{"ProfileOfItsOwnLine",
             {"InitSetting 10011 b_mode_:5", "InitSetting 1001 b_mode_:3",
              "parse ini/yaml filename:./ini/1001.yaml", "AI 1001"},
             std::nullopt,
             true,
             "reload  data id 1001: profile 3, rules from ./ini/1001.yaml (0 AI rules held)"},
        Case{"NoModeLineIsANewDevicesProfile1",
             {"parse ini/yaml filename:./ini/tarvex_ori.ini"},
             std::nullopt,
             true,
             "reload  data id 1001: profile 1, rules from ./ini/tarvex_ori.ini"},
        Case{
            "Refused",
            {"parse ini/yaml filename:./ini/1001.yaml",
             "rule file rejected: ./ini/1001.yaml: yaml-cpp: error at line 2, column 1: end of "
             "map not found"},
            std::nullopt,
            false,
            std::string("<4>reload  data id 1001: ./ini/1001.yaml refused (yaml-cpp: error at line "
                        "2, column 1: end of map not found)") +
                kKept},
        // What a restart would give: a file taken away takes its rules with it.
        Case{"NoFile",
             {"test ini/yaml:./ini/1001.yaml", "data_id:1001 model:tarvex_ori b ini not found",
              "parse ini/yaml filename:"},
             std::nullopt,
             true,
             "reload  data id 1001: profile 1, no rule file found: it holds no rules"},
        Case{"FailedInside",
             {"parse ini/yaml filename:./ini/1001.yaml", "InitSetting failed: bad thing"},
             std::nullopt,
             false,
             std::string("<4>reload  data id 1001: configuration failed (bad thing)") + kKept},
        Case{"Threw",
             {"parse ini/yaml filename:./ini/1001.yaml"},
             runtime::DeviceProblem{0, 1001, true, "InitSetting failed: std::bad_alloc"},
             false,
             std::string("<4>reload  data id 1001: configuration failed (std::bad_alloc)") + kKept},
        Case{"ReturnedFalse",
             {"parse ini/yaml filename:./ini/1001.yaml"},
             runtime::DeviceProblem{0, 1001, false, "InitSetting returned false"},
             false,
             std::string("<4>reload  data id 1001: InitSetting returned false") + kKept},
        Case{"Silent",
             {},
             std::nullopt,
             false,
             std::string("<4>reload  data id 1001: the device named no rule file") + kKept}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
