// The example rule files and settings that are installed with the plug-in, loaded by
// the ARM plug-in from "./ini/" as on a controller. Every entry must name a real alarm
// point or signal: an entry with a misspelt name is silently never reported.

#include <stdlib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include "plugin_loader.h"
#include "support/recording.h"

namespace {

const std::string kExamples = TARVEX_EXAMPLES_DIR;

// A failed parse is recorded as a test failure but does not stop the test, which goes on with
// whatever `root` holds.
Json::Value settings_file(const std::string& name) {
    std::ifstream in(kExamples + "/settings/" + name);
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(in, root)) << name << ": " << reader.getFormattedErrorMessages();
    return root;
}

// LoadFile throws if the file is missing or malformed, which ends the test as failed.
YAML::Node rule_file(const std::string& profile) {
    return YAML::LoadFile(kExamples + "/ini/" + profile + "/tarvex_ori.yaml");
}

// Both helpers return the whole text when there is no comma, and both split at the first one:
// "a,b,c" gives "a" and "b,c".
std::string before_comma(const std::string& s) { return s.substr(0, s.find(',')); }
std::string after_comma(const std::string& s) {
    const auto comma = s.find(',');
    return comma == std::string::npos ? s : s.substr(comma + 1);
}

// A controller's working directory holding the installed "ini/" folder.
class ControllerFilesTest : public ::testing::Test {
protected:
    // cwd_ and scratch_ are set as soon as each step succeeds, because TearDown runs even after a
    // failed assertion here and cleans up only what they name.
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char scratch[] = "/tmp/tarvex_arm_XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        scratch_ = scratch;
        ASSERT_EQ(symlink((kExamples + "/ini").c_str(), (scratch_ + "/ini").c_str()), 0);
        // The plug-in looks for "./ini/" relative to the working directory, so the move has to
        // come before the device is configured.
        ASSERT_EQ(chdir(scratch_.c_str()), 0);

        dev_ = arm_target::make_device();
        ASSERT_NE(dev_, nullptr);
        ASSERT_TRUE(runtime::bind_device(*dev_, &host_, &unit_));
        dev_->data_id_ = 7;  // no file of its own: the profile's folder is used
    }

    // The device goes first, while the host and unit it was bound to still exist. The link is
    // removed before the directory because rmdir takes only an empty one; unlink leaves the
    // installed files alone.
    void TearDown() override {
        dev_.reset();
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
        if (!scratch_.empty()) {
            unlink((scratch_ + "/ini").c_str());
            rmdir(scratch_.c_str());
        }
    }

    // One poll round over an all-zero unit.
    void configure_and_poll(const Json::Value& settings) {
        dev_->InitSetting(settings);
        // Drops the calls recorded during configuration, so the counts in the tests cover the poll
        // round alone.
        host_.clear();
        dev_->RefreshStatus();
        unit_.pump();
        // A failed assertion here leaves only this helper; the calling test carries on and its own
        // checks fail or pass separately.
        ASSERT_EQ(host_.named("SendSP").size(), 1u);
    }

    std::vector<const runtime::HostCall*> reports_with_key(const std::string& key) const {
        std::vector<const runtime::HostCall*> found;
        for (const auto* c : host_.named("CheckThresholdBool"))
            if (c->rule.key == key) found.push_back(c);
        return found;
    }

    std::string cwd_, scratch_;
    runtime::RecordingHost host_;
    runtime::FakeUnit unit_;
    std::unique_ptr<SPModbus> dev_;
};

}  // namespace

TEST_F(ControllerFilesTest, Profile1RulesNameRealAlarmPointsAndSignals) {
    const YAML::Node rules = rule_file("orvane");
    ASSERT_TRUE(rules["ALARM"].IsMap());
    ASSERT_TRUE(rules["AI"].IsMap());
    configure_and_poll(settings_file("profile1.json"));

    // The text before the comma is the key the report must carry, and the entry's own name must
    // come back as its value text. No report means the name was not recognised; more than one
    // means the key is not unique.
    for (const auto& entry : rules["ALARM"]) {
        const auto name = entry.first.as<std::string>();
        const auto reports = reports_with_key(before_comma(entry.second.as<std::string>()));
        EXPECT_EQ(reports.size(), 1u) << "alarm point " << name;
        // Skips the index below, which would read past the end of an empty list.
        if (reports.size() != 1) continue;
        EXPECT_EQ(reports[0]->rule.value_text, name);
    }
    // The reverse check: with one report found for each entry, an equal total leaves no room for a
    // report that no rule asked for.
    EXPECT_EQ(host_.named("CheckThresholdBool").size(), rules["ALARM"].size());

    const auto analog = host_.named("CheckThreshold");
    // Analog signals are matched by the report name after the comma, not by key. Each comparison
    // adds 0 or 1, so `seen` counts the matching reports.
    for (const auto& entry : rules["AI"]) {
        const auto report_name = after_comma(entry.second.as<std::string>());
        int seen = 0;
        for (const auto* c : analog) seen += c->rule.value_text == report_name;
        EXPECT_EQ(seen, 1) << "signal " << entry.first.as<std::string>();
    }
    EXPECT_EQ(analog.size(), rules["AI"].size());
}

TEST_F(ControllerFilesTest, Profile3RulesCompareSignalsOfTheDocument) {
    const YAML::Node rules = rule_file("keddin");
    ASSERT_TRUE(rules["ALARM"].IsMap());
    const Json::Value settings = settings_file("profile3.json");
    // Every id in the settings gets a level and a threshold before the poll, so that no rule lacks
    // them when the round is evaluated.
    for (const auto& id : settings["thresholdSetting"].getMemberNames()) {
        dev_->alarm_levels_[id] = 2;
        dev_->alarm_thresholds_[id] = 1.0f;
    }
    configure_and_poll(settings);

    for (const auto& entry : rules["ALARM"]) {
        const auto key = entry.first.as<std::string>();
        // Here the value starts with an id from "thresholdSetting", which is also the report's
        // key; the entry's name serves only in failure messages.
        const auto id = before_comma(entry.second.as<std::string>());
        // Stops the whole test, since the lookups below would otherwise compare against the empty
        // text of a missing member.
        ASSERT_TRUE(settings["thresholdSetting"].isMember(id)) << key << ": id " << id;
        const auto reports = reports_with_key(id);
        EXPECT_EQ(reports.size(), 1u) << key;
        if (reports.size() != 1) continue;
        EXPECT_EQ(reports[0]->rule.value_text,
                  settings["thresholdSetting"][id]["SignalName"].asString());
        // The description ends with the signal's value; a name the document lacks
        // would read as null.
        const auto& description = reports[0]->rule.description;
        EXPECT_EQ(description.find("null"), std::string::npos) << key << ": " << description;
        // rfind with position 0 can match only at the start, so this checks that the description
        // begins with the alarm id.
        EXPECT_EQ(description.rfind(settings["thresholdSetting"][id]["NMAlarmID"].asString(), 0),
                  0u)
            << description;
    }
    EXPECT_EQ(host_.named("CheckThresholdBool").size(), rules["ALARM"].size());
}

TEST_F(ControllerFilesTest, Profile5SettingsNameSignalsOfTheDocument) {
    const Json::Value settings = settings_file("profile5.json");
    ASSERT_TRUE(settings["thresholdSetting"].isObject());
    configure_and_poll(settings);

    // Ties each limit's field to the ending of its rule id: an entry with ID "12" and a
    // "Low2Value" must yield rule "12004".
    const struct {
        const char* prefix;
        const char* suffix;
    } groups[] = {{"Up", "001"}, {"Up2", "002"}, {"Low", "003"}, {"Low2", "004"}};
    std::size_t expected = 0;
    for (const auto& entry : settings["thresholdSetting"]) {
        const auto signal = entry["SignalName"].asString();
        for (const auto& g : groups) {
            // A limit the entry does not set is not looked up; a report made for it anyway shows
            // only in the total at the end.
            if (!entry.isMember(std::string(g.prefix) + "Value")) continue;
            ++expected;
            // The limits of one signal share its name as key, so the rule id has to tell them
            // apart.
            const auto reports = reports_with_key(signal);
            const std::string id = entry["ID"].asString() + g.suffix;
            int seen = 0;
            for (const auto* c : reports) seen += c->rule.id == id;
            EXPECT_EQ(seen, 1) << signal << " rule " << id;
        }
    }
    // `expected` counts limits, not entries: one with "UpValue" and "LowValue" adds 2.
    EXPECT_EQ(host_.named("CheckThresholdBool").size(), expected);
}
