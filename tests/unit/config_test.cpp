// Configuration: the profile from the settings, the rule-file search under ./ini/, both
// rule-file syntaxes, the profile 3 and 5 threshold settings, and what a bad file or bad
// settings leave behind. Each test runs in its own directory with its own ./ini/ tree.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "support/device_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using tarvex::ThresholdMap;
using tarvex::ThresholdRule;

// A failed parse is recorded but does not stop the test, since gtest's ASSERT macros cannot be
// used in a function that returns a value.
Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        ADD_FAILURE() << "test settings do not parse: " << errors << "\n" << text;
    return value;
}

// The newline is dropped from each line, a last line without one is kept, and an empty log gives
// an empty list.
Lines split_lines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// rfind with position 0 can only match at the start of the line, so a prefix that occurs further
// in does not count.
Lines with_prefix(const Lines& lines, const std::string& prefix) {
    Lines found;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
}

// The lines from the first one equal to `first` to the end.
Lines from_line(const Lines& lines, const std::string& first) {
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (*it == first) return Lines(it, lines.end());
    // An empty result means that the line was never logged; the profile 5 test uses this to show
    // that a branch did not run.
    return {};
}

// The eight candidates, in the order they are tried, for data id 42 and type tarvex_ori.
Lines candidates(const std::string& profile) {
    // The top level comes before the profile folder, the data id before the device type and yaml
    // before ini. Tests compare whole lists, so a change in the driver's search order must be made
    // here too.
    const std::string f = "./ini/" + profile + "/";
    return {"./ini/42.yaml", "./ini/42.ini", "./ini/tarvex_ori.yaml", "./ini/tarvex_ori.ini",
            f + "42.yaml",   f + "42.ini",   f + "tarvex_ori.yaml",   f + "tarvex_ori.ini"};
}

Lines tested_paths(const Lines& log) {
    Lines paths;
    for (const auto& l : with_prefix(log, "test ini/yaml:"))
        paths.push_back(l.substr(std::string("test ini/yaml:").size()));
    return paths;
}

// The driver looks for ./ini/ relative to the working directory, so each test moves the whole
// process into a fresh directory. Tests of this class therefore cannot run side by side in threads
// of one process.
class ConfigTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        old_cwd_ = fs::current_path();
        // mkdtemp writes the chosen name over the six X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/tarvex_config_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // This has to be fatal: the tests remove and write "ini" by relative path and would
        // otherwise do so in the directory the run was started from.
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        for (const char* sub : {"ini/orvane", "ini/pastrel", "ini/keddin"})
            fs::create_directories(sub);
        // The candidates helper spells out 42 in its file names, so the two must stay in step.
        dev.data_id_ = 42;
    }

    void TearDown() override {
        // The process leaves the temporary directory before that directory is removed.
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        // The overload with an error code does not throw, so a failed removal cannot keep the base
        // class's TearDown from running.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        DeviceTest::TearDown();
    }

    static void write(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // InitSetting opens the file. Truncation lets a case rewrite the file of the case before
        // it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // Runs InitSetting with the settings given as JSON text and returns its log lines.
    Lines init(const std::string& settings_json) { return init_with(parse_json(settings_json)); }
    Lines init_with(const Json::Value& settings) {
        testing::internal::CaptureStdout();
        try {
            // The return value is kept in result_, because the function itself returns the log.
            result_ = dev.InitSetting(settings);
        } catch (...) {
            testing::internal::GetCapturedStdout();  // the next capture must be able to start
            throw;
        }
        return split_lines(testing::internal::GetCapturedStdout());
    }

    // A fresh ./ini/ holding only `file`, and rule maps holding one earlier entry each.
    void only_rule_file(const std::string& file, const std::string& text) {
        fs::remove_all("ini");
        fs::create_directories("ini/keddin");
        write(file, text);
        // The old entries are markers. A file that is refused must leave exactly these, and a file
        // that is accepted must add to them.
        dev.ai_rules_ = {{"Old", {"OLD0000000", "old"}}};
        dev.alarm_rules_ = {{"old", "9"}};
        host.clear();
    }

    // Counts the calls that reached the master since the last host.clear(); a loop over cases has
    // to clear the host or compare with an earlier count.
    std::size_t handovers() const { return host.named("SPModbus::InitSetting").size(); }

    fs::path old_cwd_;
    fs::path dir_;
    bool result_ = false;
};

// Covers the three shapes of an AI value: one comma, none, and two. The ALARM keys are out of
// alphabetical order on purpose, which lets a test tell file order from map order.
const char kProfile1Yaml[] =
    "AI:\n"
    "  Ua: S01A02B03C,Ua\n"
    "  X: X\n"
    "  Ia: a,b,c\n"
    "ALARM:\n"
    "  zeta: 102\n"
    "  alpha: 101,upper\n";

// The same entries as the YAML text, so both syntaxes can be checked against one expected map.
const char kProfile1Ini[] =
    "[AI]\n"
    "Ua = S01A02B03C,Ua\n"
    "X = X\n"
    "Ia = a,b,c\n"
    "[ALARM]\n"
    "zeta = 102\n"
    "alpha = 101,upper\n";

// A value splits at its first comma only, so "a,b,c" gives the code "a" and the name "b,c".
// Without a comma the whole text serves as both, as for X.
const std::map<std::string, std::pair<std::string, std::string>> kProfile1Ai = {
    {"Ia", {"a", "b,c"}}, {"Ua", {"S01A02B03C", "Ua"}}, {"X", {"X", "X"}}};

// The listing walks the map, so Ia comes before Ua although the file has Ua first.
const Lines kProfile1Listing = {"AI 42", "first:Ia second:a name:b,c",
                                "first:Ua second:S01A02B03C name:Ua", "first:X second:X name:X"};

}  // namespace

TEST_F(ConfigTest, SearchTakesTheFirstExistingOfTheEightPaths) {
    struct Case {
        const char* what;
        int mode;
        std::vector<std::string> files;
        std::string chosen;  // empty: none found
    };
    // Apart from the first row, each row offers at most two files, so that one precedence rule
    // decides. A file in the folder of another profile must give an empty result.
    const std::vector<Case> cases = {
        {"id yaml first of all",
         1,
         {"ini/42.yaml", "ini/42.ini", "ini/tarvex_ori.yaml", "ini/tarvex_ori.ini",
          "ini/orvane/42.yaml", "ini/orvane/42.ini", "ini/orvane/tarvex_ori.yaml",
          "ini/orvane/tarvex_ori.ini"},
         "./ini/42.yaml"},
        {"id ini before type yaml", 1, {"ini/42.ini", "ini/tarvex_ori.yaml"}, "./ini/42.ini"},
        {"type yaml before type ini",
         1,
         {"ini/tarvex_ori.ini", "ini/tarvex_ori.yaml"},
         "./ini/tarvex_ori.yaml"},
        {"profile folder after the top level",
         1,
         {"ini/orvane/42.yaml", "ini/tarvex_ori.ini"},
         "./ini/tarvex_ori.ini"},
        {"profile folder id before type",
         1,
         {"ini/orvane/tarvex_ori.yaml", "ini/orvane/42.ini"},
         "./ini/orvane/42.ini"},
        {"profile folder type ini last",
         1,
         {"ini/orvane/tarvex_ori.ini"},
         "./ini/orvane/tarvex_ori.ini"},
        {"another profile's folder is not searched", 1, {"ini/keddin/42.yaml"}, ""},
        {"profile 3 searches keddin",
         3,
         {"ini/orvane/42.yaml", "ini/keddin/tarvex_ori.yaml"},
         "./ini/keddin/tarvex_ori.yaml"},
        {"profile 2 searches pastrel", 2, {"ini/pastrel/42.yaml"}, "./ini/pastrel/42.yaml"},
        {"profile 5 searches orvane", 5, {"ini/orvane/42.ini"}, "./ini/orvane/42.ini"},
        {"unknown profile searches orvane", 7, {"ini/orvane/42.yaml"}, "./ini/orvane/42.yaml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tree is rebuilt for each case, because a file left over from the previous one could
        // win the search.
        fs::remove_all("ini");
        for (const char* sub : {"ini/orvane", "ini/pastrel", "ini/keddin"})
            fs::create_directories(sub);
        // Valid for every profile in either syntax (the INI reader drops empty sections).
        for (const auto& f : c.files)
            write(f,
                  f.find(".ini") != std::string::npos ? "[AI]\nk = v\n[ALARM]\nk = v\n" : "{}\n");

        const Lines log = init("{\"appSetting\":{\"b_mode\":" + std::to_string(c.mode) + "}}");

        const Lines all = candidates(c.mode == 2 ? "pastrel" : c.mode == 3 ? "keddin" : "orvane");
        Lines expected = all;
        if (!c.chosen.empty()) {
            // The search stops at the first file it finds, so the expected paths run up to and
            // including the chosen one. With nothing found, all eight must have been tried.
            expected.assign(all.begin(), std::find(all.begin(), all.end(), c.chosen) + 1);
        }
        EXPECT_EQ(tested_paths(log), expected);
        EXPECT_EQ(with_prefix(log, "parse ini/yaml filename:"),
                  Lines{"parse ini/yaml filename:" + c.chosen});
        // The not-found line appears only when all eight paths failed, while the filename line is
        // logged either way, with nothing after the colon in that case.
        EXPECT_EQ(with_prefix(log, "data_id:").size(), c.chosen.empty() ? 1u : 0u);
        EXPECT_TRUE(with_prefix(log, "rule file rejected").empty());
    }
}

TEST_F(ConfigTest, NoRuleFileChangesNoMapAndStillHandsOver) {
    dev.ai_rules_["Old"] = {"OLD0000000", "old"};
    dev.alarm_rules_["old"] = "9";
    // The master is made to answer false, which shows that the driver returns that answer instead
    // of one of its own.
    host.init_setting_result = false;
    // There is no appSetting here, so no profile line is logged and the default profile's folder,
    // orvane, is searched.
    const Json::Value settings = parse_json("{\"thresholdSetting\":{}, \"port\":\"ttyS1\"}");

    Lines expected;
    for (const auto& p : candidates("orvane")) expected.push_back("test ini/yaml:" + p);
    expected.push_back("data_id:42 model:tarvex_ori b ini not found");
    expected.push_back("parse ini/yaml filename:");
    EXPECT_EQ(init_with(settings), expected);

    EXPECT_EQ(dev.ai_rules_.size(), 1u);
    EXPECT_EQ(dev.alarm_rules_, (std::map<std::string, std::string>{{"old", "9"}}));
    EXPECT_FALSE(result_);  // the master's answer, unchanged
    EXPECT_EQ(handovers(), 1u);
    // The settings reach the master whole, including members the driver has no use for.
    EXPECT_EQ(host.last_settings, settings);
}

TEST_F(ConfigTest, DataIdGoesIntoTheRecordBeforeTheHandOver) {
    // All four bytes differ, so the byte order is visible: the record must start with 0D 0C 0B 0A,
    // low byte first.
    dev.data_id_ = 0x0A0B0C0Du;
    testing::internal::CaptureStdout();
    // The framework stores the id itself, not only through the driver's override.
    const bool ok = dev.TARVEX_ORI::Base::InitSetting(Json::Value());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(dev.record().substr(0, 4), std::string("\x0D\x0C\x0B\x0A", 4));
    // The remaining 4875 of the 4879 bytes must still be zero, since nothing but the id has been
    // written yet.
    EXPECT_EQ(dev.record().substr(4), std::string(4875, '\0'));
    EXPECT_EQ(handovers(), 1u);
}

TEST_F(ConfigTest, ProfileOneYamlReadsAiAndAlarmIds) {
    write("ini/42.yaml", kProfile1Yaml);
    // The whole log is compared, so an added, dropped or reordered line in the driver fails this
    // test.
    Lines expected = {"InitSetting 42 b_mode_:1", "test ini/yaml:./ini/42.yaml",
                      "parse ini/yaml filename:./ini/42.yaml", "before load", "after load",
                      "before parse alarm",
                      // in file order, the text before the first comma
                      "parse alarm:zeta >> 102", "parse alarm:alpha >> 101", "after parse alarm"};
    expected.insert(expected.end(), kProfile1Listing.begin(), kProfile1Listing.end());
    EXPECT_EQ(init("{\"appSetting\":{\"b_mode\":1}}"), expected);
    EXPECT_EQ(dev.ai_rules_, kProfile1Ai);
    EXPECT_EQ(dev.alarm_rules_,
              (std::map<std::string, std::string>{{"alpha", "101"}, {"zeta", "102"}}));
    // Names and codes are filled from thresholdSetting under profile 3; a rule file under profile
    // 1 must leave them alone.
    EXPECT_TRUE(dev.alarm_names_.empty());
    EXPECT_TRUE(dev.alarm_codes_.empty());
    EXPECT_EQ(handovers(), 1u);
}

TEST_F(ConfigTest, ProfileOneIniReadsTheSameWithoutLoadLines) {
    write("ini/42.ini", kProfile1Ini);
    // INI files log neither the load lines nor one line per alarm, but the maps must come out the
    // same as from YAML.
    Lines expected = {"InitSetting 42 b_mode_:1", "test ini/yaml:./ini/42.yaml",
                      "test ini/yaml:./ini/42.ini", "parse ini/yaml filename:./ini/42.ini"};
    expected.insert(expected.end(), kProfile1Listing.begin(), kProfile1Listing.end());
    EXPECT_EQ(init("{\"appSetting\":{\"b_mode\":1}}"), expected);
    EXPECT_EQ(dev.ai_rules_, kProfile1Ai);
    EXPECT_EQ(dev.alarm_rules_,
              (std::map<std::string, std::string>{{"alpha", "101"}, {"zeta", "102"}}));
}

TEST_F(ConfigTest, ProfileThreeStoresWholeAlarmValuesInEitherSyntax) {
    for (const char* file : {"ini/keddin/42.yaml", "ini/tarvex_ori.ini"}) {
        SCOPED_TRACE(file);
        fs::remove_all("ini");
        fs::create_directories("ini/keddin");
        // One text is used per syntax, once in the profile folder and once at the top level.
        write(file,
              std::string(file).find(".ini") != std::string::npos ? kProfile1Ini : kProfile1Yaml);
        dev.alarm_rules_.clear();
        const Lines log = init("{\"appSetting\":{\"b_mode\":3}}");
        EXPECT_TRUE(dev.ai_rules_.empty());
        // Profile 3 keeps "101,upper" whole where profile 1 cuts it to "101".
        EXPECT_EQ(dev.alarm_rules_,
                  (std::map<std::string, std::string>{{"alpha", "101,upper"}, {"zeta", "102"}}));
        EXPECT_TRUE(with_prefix(log, "parse alarm:").empty());
        // Nothing may follow "here 1", because these settings have no thresholdSetting. The AI
        // listing is empty as well, since this profile does not read that section.
        EXPECT_EQ(from_line(log, "AI 42"), (Lines{"AI 42", "here 1"}));
    }
}

TEST_F(ConfigTest, YamlSectionsMayBeMissingOrEmpty) {
    struct Case {
        const char* what;
        const char* yaml;
        std::map<std::string, std::string> alarm;
    };
    // An absent section, one without a value, an empty mapping and an empty document all count as
    // no entries, not as errors.
    const std::vector<Case> cases = {
        {"no AI section", "ALARM:\n  a: 1,x\n", {{"a", "1"}}},
        {"empty AI section", "AI:\nALARM:\n  a: 1\n", {{"a", "1"}}},
        {"no ALARM section", "AI: {}\n", {}},
        {"empty document", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rules from an earlier InitSetting stay in the map, so it is emptied before each case.
        dev.alarm_rules_.clear();
        write("ini/42.yaml", c.yaml);
        const Lines log = init("{\"appSetting\":{\"b_mode\":1}}");
        EXPECT_TRUE(dev.ai_rules_.empty());
        EXPECT_EQ(dev.alarm_rules_, c.alarm);
        // This line shows that reading ran to its end and was not cut short by the section that is
        // not there.
        EXPECT_EQ(with_prefix(log, "after parse alarm").size(), 1u);
        EXPECT_EQ(with_prefix(log, "AI 42").size(), 1u);
        EXPECT_TRUE(with_prefix(log, "rule file rejected").empty());
    }
}

TEST_F(ConfigTest, ProfilesWithoutRuleSectionsParseTheFileButReadNothing) {
    // The top-level type file is found whichever folder the profile would search, so one file
    // serves all three modes. The text "abc" gives profile 0.
    write("ini/tarvex_ori.yaml", kProfile1Yaml);
    for (const char* mode : {"2", "5", "\"abc\""}) {
        SCOPED_TRACE(mode);
        const Lines log = init(std::string("{\"appSetting\":{\"b_mode\":") + mode + "}}");
        EXPECT_TRUE(dev.ai_rules_.empty());
        EXPECT_TRUE(dev.alarm_rules_.empty());
        EXPECT_EQ(with_prefix(log, "after load").size(), 1u);
        EXPECT_EQ(with_prefix(log, "after parse alarm").size(), 1u);
        EXPECT_TRUE(with_prefix(log, "parse alarm:").empty());
    }
}

TEST_F(ConfigTest, ProfileNumberFromTheSettings) {
    struct Case {
        const char* settings;
        int mode;            // b_mode_ afterwards; it is 2 before
        const char* line;    // the "InitSetting " line, or none
        const char* folder;  // the profile folder searched
        const char* note;    // a diagnostic for a settings shape that is not allowed
    };
    const char* kInvalid = "settings ignored, not an object";
    const char* kNoText = "b_mode ignored, not a number or text";
    // Text counts up to the end of its leading digits, so "1 " is 1 and "abc" is 0. A null or
    // absent b_mode keeps the earlier profile without a note, while an object or array keeps it
    // and logs one. A list as the whole settings is ignored with a note, but a list as appSetting
    // is ignored silently.
    const std::vector<Case> cases = {
        {R"({"appSetting":{"b_mode":3}})", 3, "InitSetting 42 b_mode_:3", "keddin", nullptr},
        {R"({"appSetting":{"b_mode":"3"}})", 3, "InitSetting 42 b_mode_:3", "keddin", nullptr},
        {R"({"appSetting":{"b_mode":3.0}})", 3, "InitSetting 42 b_mode_:3", "keddin", nullptr},
        {R"({"appSetting":{"b_mode":"1 "}})", 1, "InitSetting 42 b_mode_:1", "orvane", nullptr},
        // Only the number reaches the path.
        {R"({"appSetting":{"b_mode":"3/../../etc"}})", 3, "InitSetting 42 b_mode_:3", "keddin",
         nullptr},
        {R"({"appSetting":{"b_mode":"abc"}})", 0, "InitSetting 42 b_mode_:0", "orvane", nullptr},
        {R"({"appSetting":{"b_mode":true}})", 0, "InitSetting 42 b_mode_:0", "orvane", nullptr},
        {R"({"appSetting":{"b_mode":null}})", 2, nullptr, "pastrel", nullptr},
        {R"({"appSetting":{}})", 2, nullptr, "pastrel", nullptr},
        {R"({"appSetting":{"b_mode":{"v":3}}})", 2, nullptr, "pastrel", kNoText},
        {R"({"appSetting":{"b_mode":[3]}})", 2, nullptr, "pastrel", kNoText},
        {R"({"appSetting":[{"b_mode":3}]})", 2, nullptr, "pastrel", nullptr},
        {R"({"appSetting":"b_mode=3"})", 2, nullptr, "pastrel", nullptr},
        {R"({})", 2, nullptr, "pastrel", nullptr},
        {R"(null)", 2, nullptr, "pastrel", nullptr},
        {R"([{"appSetting":{"b_mode":3}}])", 2, nullptr, "pastrel", kInvalid},
        {R"("text")", 2, nullptr, "pastrel", kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // Profile 2 is the starting value because no row sets it and its folder, pastrel, differs
        // from the others. A row that changes nothing can then be told from one that falls back to
        // a default.
        dev.b_mode_ = 2;
        const std::size_t before = handovers();
        Lines log;
        // jsoncpp throws when a member is looked up in a value of the wrong kind, so the odd
        // shapes must be sorted out before any lookup.
        ASSERT_NO_THROW(log = init(c.settings));
        EXPECT_EQ(dev.b_mode_, c.mode);
        EXPECT_EQ(with_prefix(log, "InitSetting 42"), c.line ? Lines{c.line} : Lines{});
        EXPECT_EQ(tested_paths(log), candidates(c.folder));
        if (c.note) {
            EXPECT_EQ(with_prefix(log, c.note).size(), 1u);
        }
        // The hand-over to the master happens for every shape, even when the driver ignores the
        // settings itself. The count is relative because the host is not cleared between rows.
        EXPECT_EQ(handovers(), before + 1);
    }
}

TEST_F(ConfigTest, ProfileThreeNamesAndCodesFromTheSettings) {
    // Only "101" has a level, "101" and "7" have thresholds and "20" has neither, so the log must
    // show 0 wherever the maps have no entry.
    dev.alarm_levels_["101"] = 2;
    dev.alarm_thresholds_["101"] = 30.5f;
    dev.alarm_thresholds_["7"] = 1.0f / 3.0f;
    // Members are visited in byte order of their names: "101" < "20" < "7" < "x".
    const Lines log = init(R"({"appSetting":{"b_mode":3}, "thresholdSetting":{
        "x": "not an object",
        "7": {"ID": 7},
        "101": {"SignalName": "A面过压", "NMAlarmID": "0418", "ID": 101, "SignalNumber": "2"},
        "20": {"SignalName": {"a": 1}, "NMAlarmID": [1], "ID": 2.5, "SignalNumber": null}}})");
    // A field that is null, absent or a list counts as missing and leaves its place in the code
    // empty. Entry "7" gives ";7;;" with the separators kept, and 1/3 prints as 0.333333. Entry
    // "x" is no object, so it logs only its own name.
    EXPECT_EQ(
        from_line(log, "here 1"),
        (Lines{"here 1", "here 2", "here 101", "keddin:101:0418;101;2; level:2 value:30.5",
               "here 20", "42 NMAlarmID is missing", "42 SignalNumber is missing",
               "keddin:20:;2.5;; level:0 value:0", "here 7", "42 NMAlarmID is missing",
               "42 SignalNumber is missing", "keddin:7:;7;; level:0 value:0.333333", "here x"}));
    // Only "101" has a text SignalName; the object under "20" and the absent one under "7" create
    // no entry.
    EXPECT_EQ(dev.alarm_names_, (std::map<std::string, std::string>{{"101", "A面过压"}}));
    EXPECT_EQ(dev.alarm_codes_, (std::map<std::string, std::string>{
                                    {"101", "0418;101;2;"}, {"20", ";2.5;;"}, {"7", ";7;;"}}));
    // The log line only looks at the host's maps.
    EXPECT_EQ(dev.alarm_levels_.size(), 1u);
    EXPECT_EQ(dev.alarm_thresholds_.size(), 2u);
}

TEST_F(ConfigTest, ProfileThreeSettingsShapes) {
    struct Case {
        const char* threshold;  // the "thresholdSetting" member, or none
        Lines tail;             // the log from "here 1"
    };
    // A null thresholdSetting is treated like an absent one and stops after "here 1". An empty
    // object passes "here 2" without a complaint, while text and lists are refused there.
    const std::vector<Case> cases = {
        {nullptr, {"here 1"}},
        {"null", {"here 1"}},
        {"{}", {"here 1", "here 2"}},
        {"\"text\"", {"here 1", "here 2", "thresholdSetting ignored, not an object"}},
        {"[{\"ID\":1}]", {"here 1", "here 2", "thresholdSetting ignored, not an object"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold ? c.threshold : "absent");
        std::string settings = "{\"appSetting\":{\"b_mode\":3}";
        if (c.threshold) settings += std::string(",\"thresholdSetting\":") + c.threshold;
        const Lines log = init(settings + "}");
        EXPECT_EQ(from_line(log, "here 1"), c.tail);
        EXPECT_TRUE(dev.alarm_codes_.empty());
        EXPECT_EQ(handovers(), 1u);
        // Clearing at the end of each round of the loop keeps the expected count of hand-overs at
        // 1.
        host.clear();
    }
}

TEST_F(ConfigTest, ProfileFiveThresholdGroups) {
    // Values are narrowed to float, whose largest finite value is about 3.4e38, so "1e300" becomes
    // infinity.
    const float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        const char* threshold;
        // One map per group, keyed by SignalName. A rule holds the ID with a suffix, the limit,
        // the value at which the alarm returns to normal, the in-alarm flag and the level. The
        // suffixes are 001 for up, 002 for up2, 003 for low and 004 for low2.
        ThresholdMap up, up2, low, low2;
    };
    // A group counts only when its value, return value and level are all usable. Empty text, null,
    // objects and lists are not, but "abc" is and reads as 0. In the row with two entries for one
    // signal, members are visited by name, so "b" overwrites the upper rule of "a" although it is
    // written first. The lower rule of "a" stays, because "b" has none.
    const std::vector<Case> cases = {
        {"number and text give the same rule",
         R"({"e":{"ID":"T7","SignalName":"S","UpValue":30,"UpReconverValue":"28",
                  "UpAlarmLevel":2}})",
         {{"S", ThresholdRule("T7001", 30.0f, 28.0f, false, 2)}},
         {},
         {},
         {}},
        {"all four groups, each with its suffix",
         R"({"e":{"ID":5,"SignalName":"温度",
                  "UpValue":40,"UpReconverValue":38,"UpAlarmLevel":1,
                  "Up2Value":"50","Up2ReconverValue":"48","Up2AlarmLevel":"2",
                  "LowValue":5.5,"LowReconverValue":6.5,"LowAlarmLevel":3,
                  "Low2Value":-10,"Low2ReconverValue":-8,"Low2AlarmLevel":4}})",
         {{"温度", ThresholdRule("5001", 40.0f, 38.0f, false, 1)}},
         {{"温度", ThresholdRule("5002", 50.0f, 48.0f, false, 2)}},
         {{"温度", ThresholdRule("5003", 5.5f, 6.5f, false, 3)}},
         {{"温度", ThresholdRule("5004", -10.0f, -8.0f, false, 4)}}},
        {"incomplete groups are skipped, complete ones read",
         R"({"e":{"ID":"T","SignalName":"S",
                  "UpValue":40,"UpReconverValue":38,
                  "Up2Value":50,"Up2ReconverValue":null,"Up2AlarmLevel":2,
                  "LowValue":"","LowReconverValue":6,"LowAlarmLevel":3,
                  "Low2Value":{"v":1},"Low2ReconverValue":[1],"Low2AlarmLevel":4}})",
         {},
         {},
         {},
         {}},
        {"a leading number is taken, junk gives 0, overflow gives infinity",
         R"({"e":{"ID":"T","SignalName":"S",
                  "UpValue":"30.5V","UpReconverValue":"abc","UpAlarmLevel":"2x",
                  "LowValue":"1e300","LowReconverValue":"-1e300","LowAlarmLevel":1}})",
         {{"S", ThresholdRule("T001", 30.5f, 0.0f, false, 2)}},
         {},
         {{"S", ThresholdRule("T003", kInf, -kInf, false, 1)}},
         {}},
        {"entries without a usable ID or SignalName are skipped",
         R"({"a":{"SignalName":"S","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
             "b":{"ID":"","SignalName":"S","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
             "c":{"ID":{"x":1},"SignalName":"S","UpValue":1,"UpReconverValue":1,
                  "UpAlarmLevel":1},
             "d":{"ID":"T","SignalName":null,"UpValue":1,"UpReconverValue":1,
                  "UpAlarmLevel":1},
             "e":{"ID":"T","SignalName":["S"],"UpValue":1,"UpReconverValue":1,
                  "UpAlarmLevel":1},
             "f":"entry", "g":[1], "h":null})",
         {},
         {},
         {},
         {}},
        {"the later member name wins, group by group",
         R"({"b":{"ID":"B","SignalName":"S","UpValue":2,"UpReconverValue":2,"UpAlarmLevel":2},
             "a":{"ID":"A","SignalName":"S","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1,
                  "LowValue":1,"LowReconverValue":1,"LowAlarmLevel":1}})",
         {{"S", ThresholdRule("B001", 2.0f, 2.0f, false, 2)}},
         {},
         {{"S", ThresholdRule("A003", 1.0f, 1.0f, false, 1)}},
         {}},
        {"a non-object thresholdSetting holds nothing",
         R"([{"ID":"T","SignalName":"S"}])",
         {},
         {},
         {},
         {}},
        {"a text thresholdSetting holds nothing", R"("T,S,1,1,1")", {}, {}, {}, {}},
    };
    // The maps are not cleared between rows. The rows that expect empty maps thus also show that
    // each call drops the earlier groups, even when thresholdSetting is not an object.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Lines log = init(std::string(R"({"appSetting":{"b_mode":5},"thresholdSetting":)") +
                               c.threshold + "}");
        EXPECT_EQ(dev.up_rules_, c.up);
        EXPECT_EQ(dev.up2_rules_, c.up2);
        EXPECT_EQ(dev.low_rules_, c.low);
        EXPECT_EQ(dev.low2_rules_, c.low2);
        // The "here" lines belong to profile 3, and their absence shows that its branch was not
        // taken.
        EXPECT_TRUE(from_line(log, "here 1").empty());
    }
}

TEST_F(ConfigTest, SecondCallUnderProfileOneAddsAndReplacesRules) {
    write("ini/42.yaml", "AI:\n  A: S01A02B03C,a\n  B: S01A02B03D,b\nALARM:\n  x: 1,upper\n");
    init("{\"appSetting\":{\"b_mode\":1}}");
    // The id yaml would win the search over the type ini, so it must go before the second file can
    // be read.
    fs::remove("ini/42.yaml");
    write("ini/tarvex_ori.ini", "[AI]\nB = NEW0000000,nb\nC = S01A02B03E,c\n[ALARM]\ny = 2\n");
    const Lines log = init("{\"appSetting\":{\"b_mode\":1}}");

    // A is only in the first file and stays, B is in both and takes the later value, and C is new.
    // A rule deleted from the file therefore remains in a running device.
    EXPECT_EQ(
        dev.ai_rules_,
        (std::map<std::string, std::pair<std::string, std::string>>{
            {"A", {"S01A02B03C", "a"}}, {"B", {"NEW0000000", "nb"}}, {"C", {"S01A02B03E", "c"}}}));
    EXPECT_EQ(dev.alarm_rules_, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
    // The listing shows the merged map, not just the entries of the file read last.
    EXPECT_EQ(from_line(log, "AI 42"),
              (Lines{"AI 42", "first:A second:S01A02B03C name:a",
                     "first:B second:NEW0000000 name:nb", "first:C second:S01A02B03E name:c"}));
}

TEST_F(ConfigTest, SecondCallUnderProfileThreeKeepsEarlierEntriesAndTheProfile) {
    init(R"({"appSetting":{"b_mode":3},"thresholdSetting":{"1":{"SignalName":"a","ID":1}}})");
    // No "appSetting" now: the profile stays 3.
    init(R"({"thresholdSetting":{"2":{"SignalName":"b","ID":2},"1":{"ID":9}}})");
    EXPECT_EQ(dev.b_mode_, 3);
    // The second entry "1" has no SignalName, so its name "a" stays while its code changes from
    // ";1;;" to ";9;;". Name and code are updated independently.
    EXPECT_EQ(dev.alarm_names_, (std::map<std::string, std::string>{{"1", "a"}, {"2", "b"}}));
    EXPECT_EQ(dev.alarm_codes_, (std::map<std::string, std::string>{{"1", ";9;;"}, {"2", ";2;;"}}));
}

TEST_F(ConfigTest, SecondCallUnderProfileFiveStartsTheGroupsAfresh) {
    const char* first = R"({"appSetting":{"b_mode":5},"thresholdSetting":{
        "a":{"ID":"A","SignalName":"S0","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
        "b":{"ID":"B","SignalName":"S1","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1,
             "Low2Value":1,"Low2ReconverValue":1,"Low2AlarmLevel":1}}})";
    init(first);
    ASSERT_EQ(dev.up_rules_.size(), 2u);
    // Field 3 is the in-alarm flag. It is set by hand here to stand for a device that already has
    // an alarm raised.
    std::get<3>(dev.up_rules_["S1"]) = true;  // in alarm after some round
    init(R"({"appSetting":{"b_mode":5},"thresholdSetting":{
        "b":{"ID":"B","SignalName":"S1","UpValue":9,"UpReconverValue":8,"UpAlarmLevel":3}}})");
    // S0 is gone because the new settings do not name it, and the flag of S1 is false again.
    // Unlike the maps of profiles 1 and 3, the groups are replaced and not merged.
    EXPECT_EQ(dev.up_rules_, (ThresholdMap{{"S1", ThresholdRule("B001", 9.0f, 8.0f, false, 3)}}));
    // S1 still exists but no longer has a second lower limit, so that rule has to go as well.
    EXPECT_TRUE(dev.low2_rules_.empty());
}

TEST_F(ConfigTest, RejectedRuleFileChangesNoMapAndConfigurationGoesOn) {
    struct Case {
        const char* what;
        int mode;
        const char* file;
        const char* text;
    };
    // In two rows a good section comes before a bad one. Neither may leave a trace, so the maps
    // can only change once the whole file has been read. A list where a mapping belongs is an
    // error, unlike an empty section.
    const std::vector<Case> cases = {
        {"YAML syntax error", 1, "ini/42.yaml", "AI: {Ua: [1,\n"},
        {"YAML top level a scalar", 1, "ini/42.yaml", "just text\n"},
        {"YAML top level a scalar, profile 3", 3, "ini/42.yaml", "just text\n"},
        {"YAML top level a sequence", 3, "ini/42.yaml", "- ALARM\n- AI\n"},
        {"YAML AI a sequence after a good ALARM", 1, "ini/42.yaml",
         "ALARM:\n  a: 1\nAI:\n  - S01A02B03C,Ua\n"},
        {"YAML ALARM value a mapping after a good AI", 1, "ini/42.yaml",
         "AI:\n  Ua: S01A02B03C,Ua\nALARM:\n  a: {b: 1}\n"},
        {"YAML ALARM key a sequence", 3, "ini/42.yaml", "ALARM:\n  ? [a, b]\n  : 1,upper\n"},
        {"YAML ALARM a sequence", 3, "ini/42.yaml", "ALARM:\n  - 101,upper\n"},
        {"INI syntax error", 1, "ini/tarvex_ori.ini", "[AI\nUa = S01A02B03C,Ua\n"},
        {"INI duplicate key", 1, "ini/tarvex_ori.ini", "[AI]\nUa = 1\nUa = 2\n[ALARM]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        only_rule_file(c.file, c.text);
        // only_rule_file leaves the codes alone, so they are emptied here. Otherwise the profile 3
        // check below could pass on the entry of an earlier row.
        dev.alarm_codes_.clear();

        Lines log;
        // The parsers report errors by throwing, and such an exception must end inside
        // InitSetting. The thresholdSetting is there to show that the later steps still run.
        ASSERT_NO_THROW(log = init("{\"appSetting\":{\"b_mode\":" + std::to_string(c.mode) +
                                   "},\"thresholdSetting\":{\"101\":{\"ID\":1}}}"));

        const std::string prefix = std::string("rule file rejected: ./") + c.file + ": ";
        const Lines rejected = with_prefix(log, "rule file rejected");
        // Exactly one line is required, and the test must stop otherwise because rejected[0] is
        // read next.
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].rfind(prefix, 0), 0u) << rejected[0];
        EXPECT_GT(rejected[0].size(), prefix.size()) << "the reader's message";
        EXPECT_EQ(dev.ai_rules_.size(), 1u);
        EXPECT_EQ(dev.alarm_rules_, (std::map<std::string, std::string>{{"old", "9"}}));
        // The rule listing belongs to a successful read and is left out after a refusal.
        EXPECT_TRUE(with_prefix(log, "AI 42").empty());
        if (c.mode == 3) {
            // The settings part of profile 3 is still carried out, giving ";1;;" for an entry that
            // has only an ID.
            EXPECT_EQ(dev.alarm_codes_, (std::map<std::string, std::string>{{"101", ";1;;"}}));
        }
        EXPECT_EQ(handovers(), 1u);
        EXPECT_TRUE(result_);
    }
}

namespace {

// A file that exists but cannot be a rule file is refused before it is read: one that
// would block (a FIFO), never end (/dev/zero) or take the host's memory.
TEST_F(ConfigTest, RuleFileThatIsNotARegularFileOrTooLargeIsRefusedUnread) {
    // The file lies outside ini/ and is reached through a link. Emptying ini/ between cases
    // removes the link but not its target, so it is made only once.
    const std::string big = (dir_ / "big.yaml").string();
    std::ofstream(big).close();
    fs::resize_file(big, 1024 * 1024 + 1);  // one byte over the limit, sparse: nothing written
    struct Case {
        const char* what;
        const char* file;
        // Creates the file under test at the given path. It runs inside the loop, after the tree
        // has been emptied.
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    // The links show that the kind and size of the target decide, not those of the link itself.
    // The reported size is the limit of 1024 * 1024 = 1048576 plus one.
    const std::vector<Case> cases = {
        {"a FIFO", "ini/42.yaml",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to a FIFO", "ini/42.ini",
         [&](const std::string& p) {
             const std::string fifo = (dir_ / "fifo").string();
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, p);
         },
         "not a regular file"},
        {"a link to /dev/zero", "ini/tarvex_ori.ini",
         [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"a directory", "ini/42.yaml", [](const std::string& p) { fs::create_directory(p); },
         "not a regular file"},
        {"larger than the limit", "ini/42.yaml",
         [&](const std::string& p) { fs::create_symlink(big, p); },
         "too large: 1048577 bytes, more than 1048576"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("ini");
        // The FIFO is outside ini/ as well and would survive the line above; mkfifo fails when the
        // name already exists. Removing a file that is not there is no error.
        fs::remove(dir_ / "fifo");
        fs::create_directories("ini");
        c.make(c.file);
        dev.ai_rules_ = {{"Old", {"OLD0000000", "old"}}};
        host.clear();

        const Lines log = init("{\"appSetting\":{\"b_mode\":1}}");
        // Comparing the full text fixes both the wording of the reason and the path, which begins
        // with ./ as the search builds it.
        EXPECT_EQ(with_prefix(log, "rule file rejected"),
                  Lines{std::string("rule file rejected: ./") + c.file + ": " + c.reason});
        // The "before load" line is logged just before a YAML file is parsed, so its absence shows
        // that the check comes first.
        EXPECT_TRUE(with_prefix(log, "before load").empty()) << "the file was handed to a reader";
        EXPECT_EQ(dev.ai_rules_.size(), 1u);
        EXPECT_EQ(handovers(), 1u);
    }
}

// Where a section the profile reads holds nothing usable, the file's other sections are
// still read: a scalar where a mapping belongs, an INI section that is not there.
TEST_F(ConfigTest, SectionThatHoldsNothingLeavesTheOtherSectionsRead) {
    using Alarms = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        int mode;
        const char* file;
        const char* text;
        // The marker left by only_rule_file counts too, so 1 means that nothing was added and 2
        // means that Ua was read.
        std::size_t ai;  // entries of ai_rules_ afterwards, "Old" among them
        Alarms alarm;
    };
    // A scalar in place of a mapping gives no entries and no rejection, whereas a list there
    // refuses the whole file. Each row has one section without usable content, and the marker
    // "old" must survive in all of them.
    const std::vector<Case> cases = {
        {"YAML AI a scalar",
         1,
         "ini/42.yaml",
         "AI: S01A02B03C,Ua\nALARM:\n  a: 1,x\n",
         1,
         {{"a", "1"}, {"old", "9"}}},
        {"YAML ALARM a scalar",
         1,
         "ini/42.yaml",
         "AI:\n  Ua: S01A02B03C,Ua\nALARM: 101\n",
         2,
         {{"old", "9"}}},
        {"YAML ALARM a scalar, profile 3",
         3,
         "ini/42.yaml",
         "ALARM: 101,upper\n",
         1,
         {{"old", "9"}}},
        {"INI without AI, profile 1",
         1,
         "ini/tarvex_ori.ini",
         "[ALARM]\na = 1\n",
         1,
         {{"a", "1"}, {"old", "9"}}},
        {"INI without ALARM, profile 1",
         1,
         "ini/tarvex_ori.ini",
         "[AI]\nUa = S01A02B03C,Ua\n",
         2,
         {{"old", "9"}}},
        {"INI with an empty AI section, which the reader drops",
         1,
         "ini/tarvex_ori.ini",
         "[AI]\n[ALARM]\na = 1\n",
         1,
         {{"a", "1"}, {"old", "9"}}},
        {"INI without ALARM, profile 3",
         3,
         "ini/keddin/42.ini",
         "[AI]\nUa = S01A02B03C,Ua\n",
         1,
         {{"old", "9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        only_rule_file(c.file, c.text);

        const Lines log = init("{\"appSetting\":{\"b_mode\":" + std::to_string(c.mode) + "}}");
        EXPECT_TRUE(with_prefix(log, "rule file rejected").empty());
        EXPECT_EQ(dev.ai_rules_.size(), c.ai);
        EXPECT_EQ(dev.alarm_rules_, c.alarm);
        // The listing is printed even when no AI rule was read, which marks the file as accepted.
        EXPECT_EQ(with_prefix(log, "AI 42").size(), 1u);
        EXPECT_EQ(handovers(), 1u);
    }
}

// A reader's message, and a path built from the host's device type, may hold any bytes:
// the rejection is still one printable line.
TEST_F(ConfigTest, RejectionLineIsOnePrintableLine) {
    // The name holds a newline, a control character and a byte that is not valid UTF-8. There is
    // no file for id 42, so the search goes on to the type name and puts these bytes into the
    // path.
    dev.device_type_ = "odd\ntype\x01\xff";
    write(std::string("ini/") + dev.device_type_ + ".yaml", "AI: {Ua: [1,\n");
    const Lines log = init("{\"appSetting\":{\"b_mode\":1}}");
    const Lines rejected = with_prefix(log, "rule file rejected");
    ASSERT_EQ(rejected.size(), 1u);
    // The doubled backslashes stand for single ones in the log, so the newline must appear as the
    // four characters \x0a. Left unescaped, it would end the line after "odd" and this prefix
    // would not match.
    EXPECT_EQ(rejected[0].rfind("rule file rejected: ./ini/odd\\x0atype\\x01\\xff.yaml: ", 0), 0u)
        << rejected[0];
}

}  // namespace
