// Round completion: what a completed round hands the host, and the profile rules
// evaluated against the signal document.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/reader.h>

#include "support/device_fixture.h"

namespace {

std::vector<std::string> call_names(const runtime::RecordingHost& host) {
    std::vector<std::string> names;
    for (const auto& c : host.calls) names.push_back(c.name);
    return names;
}

// The first four bytes carry the data id in the machine's own byte order, and the fill runs
// through to the last byte. That includes the seven stamp bytes at offset 4872, which a successful
// load replaces.
std::string cached_record(std::uint32_t data_id, unsigned char fill) {
    std::string bytes(4879, static_cast<char>(fill));
    std::memcpy(bytes.data(), &data_id, 4);
    return bytes;
}

// A signal that the driver's own document never writes, so the rules see what the test put.
const std::string kSignal = "测试信号";

class RoundTest : public DeviceTest {
protected:
    // Holds the document's mutex only for the write, so it is free again before the test runs the
    // round. Assigning by key turns a still null document into an object.
    void put_value(const Json::Value& v) {
        std::lock_guard<std::mutex> lock(dev.data_mutex_);
        dev.json_data_[kSignal] = v;
    }
    // Returns pointers to recorded calls, not copies, so fetch the list again after host.clear()
    // or another round.
    std::vector<const runtime::HostCall*> reports(const char* name = "CheckThresholdBool") {
        return host.named(name);
    }
};

}  // namespace

TEST_F(RoundTest, CacheOfWrongLengthIsRejectedWithoutChange) {
    // Lengths one short and one over pin the check to exactly 4879; zero covers the empty string.
    for (int len : {0, 4878, 4880}) {
        SCOPED_TRACE(len);
        // A non-zero fill makes even a partial copy show up when the record is compared with zeros
        // below.
        const std::string bytes(static_cast<std::size_t>(len), '\x11');
        EXPECT_FALSE(dev.LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()), len));
        EXPECT_FALSE(dev.LoadFromCache(bytes));
    }
    // The length is right here, so only the null pointer can cause the refusal.
    EXPECT_FALSE(dev.LoadFromCache(nullptr, 4879));
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_EQ(dev.record(), std::string(4879, '\0'));
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(RoundTest, CacheCompletesOneRoundWithFreshStamp) {
    // Differs from the id inside the cached record, so the comparison below can tell which of the
    // two was published.
    dev.data_id_ = 7;
    std::string cached = cached_record(0xDEADBEEF, 0x00);
    cached[100] = '\x42';  // zero bytes around it: the string form keeps them
    ASSERT_TRUE(dev.LoadFromCache(cached));
    EXPECT_TRUE(dev.data_ready_);
    ASSERT_EQ(host.named("SendSP").size(), 1u);
    ASSERT_EQ(host.named("SaveDeviceHistory").size(), 1u);

    const std::string published = last_published();
    EXPECT_EQ(published.substr(0, 4872), cached.substr(0, 4872));  // cached data id kept
    // The stamp is rebuilt from the round time that the load set, then compared with the last
    // seven bytes: 4872 + 7 = 4879. The stamp from the cache must not survive.
    const ttime_t stamp = get_ttime(dev.round_time_);
    EXPECT_EQ(published.substr(4872), std::string(reinterpret_cast<const char*>(&stamp), 7));
    EXPECT_FALSE(dev.round_time_.is_special());
}

// A host decoding saved records one after another (the bench host's live view does)
// gets each record's own document, however many it hands over within one second.
TEST_F(RoundTest, EachCachedRecordGetsItsOwnDocumentWithinOneSecond) {
    // Under profile 2 a round does not build the document, so the text read below has to come from
    // the decoding done for control code 801.
    dev.b_mode_ = 2;
    std::vector<char> text(1 << 20);
    // Three different values in quick succession expose a document reused because its time stamp
    // looks unchanged: the second pass would then still read 10 instead of 20.
    for (const unsigned char temperature : {10, 20, 30}) {
        std::string cached = cached_record(7, 0x00);
        cached[340] = static_cast<char>(temperature);  // cabinet temperature, low byte
        ASSERT_TRUE(dev.LoadFromCache(cached));
        int len = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(
            dev.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), len),
            0);
        testing::internal::GetCapturedStdout();
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(text.data(), text.data() + len, doc));
        // JsonCpp equality compares the type as well as the number, so the document must hold a
        // real value; an integer 10 would not match.
        EXPECT_EQ(doc["柜内温度"], Json::Value(static_cast<double>(temperature)));
    }
}

TEST_F(RoundTest, ProfileTwoPublishesWithoutRebuildingTheDocument) {
    dev.b_mode_ = 2;
    dev.rule_batch_.resize(2);  // rules the host collected during the round
    host.batch_result = true;
    testing::internal::CaptureStdout();
    dev.RoundDone();
    const std::string out = testing::internal::GetCapturedStdout();

    // The order is part of the contract: the record goes out first, the batch is checked after the
    // reset, and history is saved last.
    EXPECT_EQ(call_names(host),
              (std::vector<std::string>{"SendSP", "Reset", "DoBatchCheckThreshold",
                                        "SaveDeviceHistory"}));
    EXPECT_NE(out.find("rvSize is 2\n"), std::string::npos);
    const auto* send = host.named("SendSP").front();
    EXPECT_EQ(send->code, 5156);
    EXPECT_EQ(send->bytes.size(), 4879u);
    EXPECT_FALSE(send->flag);
    EXPECT_EQ(host.named("DoBatchCheckThreshold").front()->batch.size(), 2u);
    // The batch is consumed by the round. The host saw both rules, and none may be left to be
    // checked again next time.
    EXPECT_TRUE(dev.rule_batch_.empty());
    EXPECT_TRUE(dev.alarm_flag_);
    EXPECT_EQ(dev.check_seq_, 1);
    // An unset document time and a null document together show that no rebuild took place.
    EXPECT_TRUE(dev.json_time_.is_not_a_date_time());
    EXPECT_TRUE(dev.json_data_.isNull());
}

TEST_F(RoundTest, AlarmFlagStartsAfreshEachRound) {
    dev.b_mode_ = 2;
    // Starts out true while the host answers false, so a flag merely combined with its old value
    // would stay true and fail.
    dev.alarm_flag_ = true;
    host.batch_result = false;
    dev.RoundDone();
    EXPECT_FALSE(dev.alarm_flag_);
}

TEST_F(RoundTest, ProfileFiveUpperRuleHysteresis) {
    dev.b_mode_ = 5;
    // The fields are id, alarm limit, recovery limit, current state and level. From inactive, 29
    // changes nothing, 30 raises the alarm, 29 and 28.5 hold it, 28 clears it and 31 raises it
    // again. Both limits are inclusive.
    dev.up_rules_[kSignal] = tarvex::ThresholdRule{"T7001", 30.0f, 28.0f, false, 2};
    const double values[] = {29, 30, 29, 28.5, 28, 31};
    const bool expected[] = {false, true, true, true, false, true};
    const char* texts[] = {
        "", "当前值30高于阈值:30", "当前值29高于阈值:30", "当前值28.5高于阈值:30",
        "", "当前值31高于阈值:30"};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        host.clear();
        put_value(values[round]);
        dev.RoundDone();
        const auto r = reports();
        // A report is due every round, even when the state has not changed; an inactive one
        // carries an empty description.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->rule.level, 2);
        EXPECT_EQ(r[0]->rule.key, kSignal);
        EXPECT_EQ(r[0]->rule.id, "T7001");
        EXPECT_EQ(r[0]->rule.active, expected[round]);
        EXPECT_EQ(r[0]->rule.description, texts[round]);
        // The sequence number is 1 in all six rounds, so numbering starts over with each round.
        EXPECT_EQ(r[0]->rule.seq, 1);
        // The state is written back into the rule, which is how the next round knows whether to
        // test the alarm limit or the recovery limit.
        EXPECT_EQ(std::get<3>(dev.up_rules_[kSignal]), expected[round]);
    }
}

TEST_F(RoundTest, ProfileFiveLowerRuleAndValueText) {
    dev.b_mode_ = 5;
    // Mirror image of the upper rule: 10 raises the alarm, 11 holds it between the limits, and 12
    // clears it, again inclusively.
    dev.low_rules_[kSignal] = tarvex::ThresholdRule{"L003", 10.0f, 12.0f, false, 1};
    const double values[] = {10, 11, 12};
    const bool expected[] = {true, true, false};
    for (int round = 0; round < 3; ++round) {
        host.clear();
        put_value(values[round]);
        dev.RoundDone();
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0]->rule.active, expected[round]) << round;
    }
    host.clear();
    // The value passes through single precision and is printed with nine significant digits, so
    // 0.1 shows its float rounding as 0.100000001.
    put_value(0.1);
    dev.RoundDone();
    EXPECT_EQ(reports()[0]->rule.value_text, "0.100000001");
    EXPECT_EQ(reports()[0]->rule.description, "当前值0.100000001低于阈值:10");
}

TEST_F(RoundTest, ProfileFiveSkipsNonNumericSignalsAndKeepsState) {
    dev.b_mode_ = 5;
    // The state begins as active, so a skipped value that was treated as zero or as recovered
    // would visibly clear it.
    dev.up_rules_[kSignal] = tarvex::ThresholdRule{"T1001", 30.0f, 28.0f, true, 2};
    dev.up_rules_["不存在的信号"] = tarvex::ThresholdRule{"T2001", 30.0f, 28.0f, false, 2};
    // The text "31" lies above the limit, yet it is skipped because the type decides, not whether
    // the text could be read as a number.
    for (const Json::Value& v : {Json::Value(true), Json::Value("31"), Json::Value()}) {
        host.clear();
        put_value(v);
        dev.RoundDone();
        EXPECT_TRUE(reports().empty());
        EXPECT_TRUE(std::get<3>(dev.up_rules_[kSignal]));
    }
    // Non-const operator[] in JsonCpp inserts a null member for an unknown name, so the rule
    // lookup must not go through it.
    EXPECT_FALSE(dev.json_data_.isMember("不存在的信号"));
    put_value(Json::Value(Json::Int(31)));  // an integer value is a number too
    host.clear();
    dev.RoundDone();
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(RoundTest, ProfileOneRewritesIdAndReportsAnalogs) {
    dev.b_mode_ = 1;
    // The threshold check receives the id rewritten to S01602B01C: the A becomes 6 and 03 becomes
    // 01. The analog report keeps the original id.
    dev.ai_rules_[kSignal] = {"S01A02B03C", "Ua"};
    dev.ao_settings_["S01602B01C"].abs_enable = true;  // the template setting
    dev.ao_settings_["S01602B01C"].abs_delta = 1.0f;
    put_value(230.5);
    dev.RoundDone();
    const auto thresholds = host.named("CheckThreshold");
    ASSERT_EQ(thresholds.size(), 1u);
    EXPECT_EQ(thresholds[0]->rule.id, "S01602B01C");
    EXPECT_EQ(thresholds[0]->rule.value_text, "Ua");
    EXPECT_FLOAT_EQ(thresholds[0]->rule.value, 230.5f);
    EXPECT_EQ(thresholds[0]->code, 1);
    // The template setting is copied to the signal id, which reports under its own id.
    const auto ao = host.named("CheckAOReport");
    ASSERT_EQ(ao.size(), 1u);
    EXPECT_EQ(ao[0]->rule.id, "S01A02B03C");
    ASSERT_EQ(dev.ao_settings_.count("S01A02B03C"), 1u);
    EXPECT_FLOAT_EQ(dev.ao_settings_["S01A02B03C"].last_value, 230.5f);
    // The copy has its own last value. If the template's moved too, signals sharing it would start
    // from each other's readings.
    EXPECT_FLOAT_EQ(dev.ao_settings_["S01602B01C"].last_value, 0.0f);
}

TEST_F(RoundTest, ProfileOneSkipsBadRulesWithoutLosingTheRound) {
    dev.b_mode_ = 1;
    dev.ai_rules_["短"] = {"S01A", "x"};              // id too short to rewrite
    dev.ai_rules_[kSignal] = {"S01A02B03C", "y"};     // a text value
    dev.ai_rules_["缺失信号"] = {"S01A02B03D", "z"};  // not in the document
    put_value("230");
    {
        // This signal gets a valid number, so the short id is the only reason left for skipping
        // its rule.
        std::lock_guard<std::mutex> lock(dev.data_mutex_);
        dev.json_data_["短"] = 1.0;
    }
    testing::internal::CaptureStdout();
    dev.RoundDone();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(host.named("CheckThreshold").empty());
    EXPECT_NE(out.find("S01A"), std::string::npos);
    EXPECT_FALSE(dev.json_data_.isMember("缺失信号"));
    // A bad rule costs only itself; the batch check and the history save still run.
    EXPECT_EQ(host.named("DoBatchCheckThreshold").size(), 1u);
    EXPECT_EQ(host.named("SaveDeviceHistory").size(), 1u);
}

TEST_F(RoundTest, ProfileThreeComparesDocumentWithHostThreshold) {
    dev.b_mode_ = 3;
    // The rule finds the signal without the "_1" suffix, and its text splits at the comma into
    // alarm id and comparison. As 180 is lower than 200, the alarm is active.
    dev.alarm_rules_[kSignal + "_1"] = "101,lower";
    dev.alarm_codes_["101"] = "1;2;3;";
    dev.alarm_names_["101"] = "A相电压";
    dev.alarm_levels_["101"] = 2;
    dev.alarm_thresholds_["101"] = 200.0f;
    put_value(180.0);
    testing::internal::CaptureStdout();
    dev.RoundDone();
    const std::string out = testing::internal::GetCapturedStdout();
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->rule.level, 2);
    EXPECT_EQ(r[0]->rule.key, "101");
    EXPECT_EQ(r[0]->rule.id, "101");
    EXPECT_EQ(r[0]->rule.value_text, "A相电压");
    // The description is the code list followed directly by the value in its JSON text form, hence
    // "180.0" rather than "180".
    EXPECT_EQ(r[0]->rule.description, "1;2;3;180.0");
    EXPECT_TRUE(r[0]->rule.active);
    EXPECT_EQ(r[0]->rule.seq, 1);
    EXPECT_NE(out.find("dataName:" + kSignal +
                       " alarmId:101 alarmComp:lower level:2 realvalue:180.0 vs 200\n"),
              std::string::npos);
}

TEST_F(RoundTest, ProfileThreeComparisons) {
    struct Case {
        const char* what;
        Json::Value value;
        const char* comparison;
        int reports;
        bool active;
    };
    // JsonCpp orders values of different types by type, integer before real before string.
    // Unconverted, integer 250 would rank below 200.0, so numbers need a numeric comparison, while
    // "abc" still ranks above. A known comparison that fails reports inactive; an unknown word
    // reports nothing.
    const Case cases[] = {
        {"upper, above", 250.5, "upper", 1, true},
        {"upper, integer above compares by value", Json::Int(250), "upper", 1, true},
        {"lower, integer below", Json::Int(150), "lower", 1, true},
        {"equal", 200.0, "equal", 1, true},
        {"notequal", 200.0, "notequal", 1, false},
        {"unknown word", 250.0, "above", 0, false},
        {"text keeps the library's ordering", "abc", "upper", 1, true},
    };
    dev.b_mode_ = 3;
    dev.alarm_levels_["7"] = 1;
    dev.alarm_thresholds_["7"] = 200.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        // Overwrites the single rule under this key, so each case runs alone.
        dev.alarm_rules_[kSignal] = std::string("7,") + c.comparison;
        put_value(c.value);
        dev.RoundDone();
        ASSERT_EQ(reports().size(), static_cast<std::size_t>(c.reports));
        if (c.reports) {
            EXPECT_EQ(reports()[0]->rule.active, c.active);
        }
    }
}

TEST_F(RoundTest, ProfileThreeLooksUpWithoutAdding) {
    dev.b_mode_ = 3;
    dev.alarm_rules_["无此信号_1"] = "55,upper";  // no such signal, no host entries
    // 5 is above the threshold of 1, so only level 0 keeps this rule from reporting.
    dev.alarm_rules_[kSignal] = "56,upper";       // level 0
    dev.alarm_thresholds_["56"] = 1.0f;
    dev.alarm_levels_["56"] = 0;
    put_value(5.0);
    dev.alarm_levels_["55"] = 3;
    dev.RoundDone();
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(dev.json_data_.isMember("无此信号"));
    // Indexing a map with an unknown key would create an entry, so these counts show that the
    // rules only look.
    EXPECT_EQ(dev.alarm_thresholds_.count("55"), 0u);
    EXPECT_EQ(dev.alarm_codes_.count("55"), 0u);
    EXPECT_EQ(dev.alarm_names_.count("56"), 0u);
}

TEST_F(RoundTest, AnalogReportAbsoluteBand) {
    auto& s = dev.ao_settings_["SIG"];
    s.abs_enable = true;
    s.abs_delta = 1.0f;
    // The baseline moves only when a report is made. From 10, both 10.9 and 9.1 are 0.9 away; 11.5
    // reports and becomes the baseline, so 12.4 and 10.6 stay inside and 12.6 is 1.1 away.
    const struct {
        float value;
        bool due;
    } cases[] = {{10.9f, false}, {9.1f, false},  {11.5f, true},
                 {12.4f, false}, {10.6f, false}, {12.6f, true}};
    s.last_value = 10.0f;
    for (const auto& c : cases) {
        EXPECT_EQ(dev.CheckAOReport("TPL", "SIG", c.value), c.due) << c.value;
    }
    dev.ao_settings_["SIG"].last_value = 10.0f;
    EXPECT_TRUE(dev.CheckAOReport("TPL", "SIG", 8.5f));
    // Only the reports due reach the host: 11.5, 12.6 and 8.5.
    EXPECT_EQ(host.named("CheckAOReport").size(), 3u);
    EXPECT_FALSE(dev.CheckAOReport("NONE", "OTHER", 1.0f));
    EXPECT_EQ(dev.ao_settings_.count("OTHER"), 0u);
    EXPECT_EQ(dev.ao_settings_.count("NONE"), 0u);
}

TEST_F(RoundTest, AnalogReportPercentBandAroundNegativeValues) {
    auto& s = dev.ao_settings_["T"];
    s.pct_enable = true;
    s.pct_delta = 10.0f;
    // The band is ten percent of the magnitude, here 2, so -21.5 is inside and -22.5 outside.
    // Taken from the signed value it would be -2, and even an unchanged reading would count as
    // outside.
    s.last_value = -20.0f;
    EXPECT_FALSE(dev.CheckAOReport("", "T", -20.0f));  // unchanged: no report
    EXPECT_FALSE(dev.CheckAOReport("", "T", -21.5f));
    EXPECT_TRUE(dev.CheckAOReport("", "T", -22.5f));
    s.last_value = 100.0f;
    EXPECT_FALSE(dev.CheckAOReport("", "T", 109.0f));
    EXPECT_TRUE(dev.CheckAOReport("", "T", 89.0f));
}

TEST_F(RoundTest, AnalogReportPeriodIsExact) {
    auto& s = dev.ao_settings_["P"];
    s.period_enable = true;
    s.period_min = 1.0f;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // The period is in minutes and the clock in seconds: 50 is short of 60 and 70 is past it, with
    // ten seconds to spare for a slow run.
    s.last_time = now - 50;  // single precision would round the clock to 128-second steps
    EXPECT_FALSE(dev.CheckAOReport("", "P", 1.0f));
    s.last_time = now - 70;
    EXPECT_TRUE(dev.CheckAOReport("", "P", 1.0f));
    // The report restarts the period, so the call right after it is not due. The comparison allows
    // for the clock having ticked since it was read.
    EXPECT_GE(dev.ao_settings_["P"].last_time, now);
    EXPECT_FALSE(dev.CheckAOReport("", "P", 1.0f));
}

TEST_F(RoundTest, AnalogReportWithNoEnableNeverReports) {
    // Indexing creates a setting with its defaults, so even a jump from 0 to a billion has no
    // enabled criterion to meet.
    dev.ao_settings_["N"].last_value = 0.0f;
    EXPECT_FALSE(dev.CheckAOReport("", "N", 1e9f));
}
