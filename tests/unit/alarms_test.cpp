// Alarm reports in the unit's terms: alarm and switch registers on the unit, alarm ids
// in the rule map, CheckThresholdBool calls after the round.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/device_fixture.h"

using testing_unit::put;
using testing_unit::put_u32;

namespace {

// The unit's alarm registers.
constexpr int kMainStatus = 0x01B0;  // 32-bit bit word, high register first
// The word takes two registers: this address holds bits 16 to 31 and the next one bits 0 to 15.
constexpr int kInAAlarm = 0x01B2;
constexpr int kInBAlarm = 0x01B4;
constexpr int kOutAOf = 0x5200;  // one register per circuit, circuit 1 first
constexpr int kOutBOf = 0x5300;
constexpr int kOutASd = 0x5400;
constexpr int kOutBSd = 0x5500;

// Incoming-line alarm bits 0..31 as the unit's register map words them.
const char* const kConditions[32] = {
    "C相缺相",       "B相缺相",       "A相缺相",       "C相欠压",       "B相欠压",
    "A相欠压",       "C相过压",       "B相过压",       "A相过压",       "C相欠电流二级",
    "B相欠电流二级", "A相欠电流二级", "C相欠电流一级", "B相欠电流一级", "A相欠电流一级",
    "C相过电流一级", "B相过电流一级", "A相过电流一级", "C相过电流二级", "B相过电流二级",
    "A相过电流二级", "C相功率过载",   "B相功率过载",   "A相功率过载",   "电压不平衡",
    "电流不平衡",    "欠频率",        "过频率",        "零地电压高",    "零序电流高",
    "漏电流高",      "接线错误",
};

// The bit indexes kConditions directly and must be 0 to 31. Side "A" with bit 0 gives
// "A面进线报警状态C相缺相".
std::string inline_alarm(const char* side, int bit) {
    return std::string(side) + "面进线报警状态" + kConditions[bit];
}
// Circuits count from 1 and are written without a leading zero, as in "B面出线第7路OF开关状态". A padded
// number is a different name and matches no point.
std::string circuit_switch(const char* side, const char* contact, int circuit) {
    return std::string(side) + "面出线第" + std::to_string(circuit) + "路" + contact + "开关状态";
}

// Every alarm point in the order the unit's alarms are reported.
std::vector<std::string> all_points() {
    // The list has 3 main points, 2 * 32 incoming-line points and 4 * 24 contact points, 163 in
    // all.
    std::vector<std::string> names = {"主路开关状态", "主路开关告警", "主路防雷告警"};
    for (const char* side : {"A", "B"})
        for (int bit = 0; bit < 32; ++bit) names.push_back(inline_alarm(side, bit));
    // The contact is the outer loop, so OF of sides A and B comes before SD of either side.
    // Swapping the loops would break the order check.
    for (const char* contact : {"OF", "SD"})
        for (const char* side : {"A", "B"})
            for (int n = 1; n <= 24; ++n) names.push_back(circuit_switch(side, contact, n));
    return names;
}

// Holds the parts of a rule_value that differ from one report to the next; reports_of checks the
// rest as it copies.
struct Report {
    std::string name;
    std::string id;
    bool active;
    unsigned short seq;

    bool operator==(const Report& o) const {
        return name == o.name && id == o.id && active == o.active && seq == o.seq;
    }
};

// Lets gtest print a readable report when a comparison of report lists fails.
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.name << ", " << r.id << ", " << (r.active ? "active" : "clear")
              << ", seq " << r.seq << "}";
}

class AlarmsTest : public DeviceTest {
protected:
    // An OF contact raises its alarm at any value but 1, so the 48 OF registers must be set to 1
    // for a quiet start. SD contacts are quiet at 0.
    void SetUp() override {
        DeviceTest::SetUp();
        // A quiet unit: main switch closed, OF contacts closed, nothing else set.
        put(unit, kMainStatus + 1, 0x0001);
        for (int n = 0; n < 24; ++n) {
            put(unit, kOutAOf + n, 1);
            put(unit, kOutBOf + n, 1);
        }
    }

    // The alarm reports of the last round, checking the fields that are fixed per point.
    std::vector<Report> reports() const { return reports_of(host); }
    // Takes the host as an argument so that a second device with its own recorder can be checked
    // too. The key must repeat the id and the description must repeat the point's name.
    static std::vector<Report> reports_of(const runtime::RecordingHost& h) {
        std::vector<Report> out;
        for (const auto* c : h.named("CheckThresholdBool")) {
            const rule_value& r = c->rule;
            EXPECT_EQ(r.level, 2);
            EXPECT_EQ(r.key, r.id);
            EXPECT_EQ(r.value_text, r.description);
            out.push_back({r.value_text, r.id, r.active, r.seq});
        }
        return out;
    }

    // Rounds and reports for exactly one configured point.
    bool active_after_round(const std::string& name) {
        // The rule map is replaced, so ids a test configured earlier are gone after this call.
        dev.alarm_rules_ = {{name, "9"}};
        host.clear();
        run_round();
        const auto r = reports();
        EXPECT_EQ(r.size(), 1u) << name;
        // A round without a report returns false after recording a failure, which keeps r[0] from
        // being read in an empty list.
        return !r.empty() && r[0].active;
    }
};

}  // namespace

TEST_F(AlarmsTest, EveryPointReportedInOrderWithConsecutiveSequenceNumbers) {
    const auto names = all_points();
    ASSERT_EQ(names.size(), 163u);
    // Each id carries the position of its point, so a report with the right name but another
    // point's id is noticed.
    for (std::size_t i = 0; i < names.size(); ++i)
        dev.alarm_rules_[names[i]] = "id" + std::to_string(i);

    // 0x0006 sets bits 1 and 2 and leaves bit 0 clear. Bit 0 means closed, so its absence raises
    // the switch state point.
    put(unit, kMainStatus + 1, 0x0006);     // switch open, switch alarm, surge alarm
    put_u32(unit, kInAAlarm, 0x80000001u);  // side A: C相缺相 and 接线错误
    put_u32(unit, kInBAlarm, 0x00010000u);  // side B: B相过电流一级
    put(unit, kOutAOf + 2, 0);              // side A circuit 3 OF open
    put(unit, kOutBSd + 23, 1);             // side B circuit 24 tripped
    run_round();

    const auto r = reports();
    ASSERT_EQ(r.size(), 163u);
    std::vector<std::string> active;
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].name, names[i]);
        EXPECT_EQ(r[i].id, "id" + std::to_string(i));
        // Numbering starts at 1, so the report at index i carries i + 1.
        EXPECT_EQ(r[i].seq, i + 1);
        if (r[i].active) active.push_back(r[i].name);
    }
    EXPECT_EQ(active, (std::vector<std::string>{
                          "主路开关状态", "主路开关告警", "主路防雷告警", "A面进线报警状态C相缺相",
                          "A面进线报警状态接线错误", "B面进线报警状态B相过电流一级",
                          "A面出线第3路OF开关状态", "B面出线第24路SD开关状态"}));
    // check_seq_ holds the next number to hand out, one past the 163 used.
    EXPECT_EQ(dev.check_seq_, 164);
    // The reports are part of the round's batch.
    const auto batch = host.named("DoBatchCheckThreshold");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->batch.size(), 163u);
}

TEST_F(AlarmsTest, SequenceNumbersCountReportsOnly) {
    // Listed in the map's own (name) order, reported in the unit's order.
    dev.alarm_rules_ = {{"B面出线第24路SD开关状态", "502"}, {"主路防雷告警", "501"}};
    put(unit, kOutBSd + 23, 2);
    run_round();
    // The second report is the 163rd point of the unit but carries number 2, because points
    // without an id use up no number.
    EXPECT_EQ(reports(), (std::vector<Report>{{"主路防雷告警", "501", false, 1},
                                              {"B面出线第24路SD开关状态", "502", true, 2}}));
    EXPECT_EQ(dev.check_seq_, 3);
}

TEST_F(AlarmsTest, EmptyAlarmIdIsSkippedWithoutUsingASequenceNumber) {
    // An "ALARM" value that begins with a comma leaves an empty id.
    dev.alarm_rules_ = {
        {"主路开关告警", "11"}, {"A面进线报警状态A相缺相", ""}, {"A面进线报警状态C相欠压", "13"}};
    // 0x0C sets bits 2 and 3. The point of bit 2 is active but has an empty id, so it is dropped,
    // and bit 3 takes number 2 rather than 3.
    put_u32(unit, kInAAlarm, 0x0000000Cu);  // A相缺相 and C相欠压
    run_round();
    EXPECT_EQ(reports(), (std::vector<Report>{{"主路开关告警", "11", false, 1},
                                              {"A面进线报警状态C相欠压", "13", true, 2}}));
}

TEST_F(AlarmsTest, UnconfiguredOrUnknownNamesAreNeverReported) {
    // Set bits without an id, and ids for names the unit has no point for.
    dev.alarm_rules_ = {{"A面进线报警状态", "1"},
                        {"A面出线第25路OF开关状态", "2"},
                        {"A面出线第01路OF开关状态", "3"},
                        {"C面进线报警状态C相缺相", "4"},
                        {"A面进线A相电压", "5"}};
    // The unit raises as much as it can here, so the empty result comes from the names alone: no
    // condition after the prefix, circuit 25, a padded 01, a side C and a measured value.
    put(unit, kMainStatus + 1, 0x0006);
    put_u32(unit, kInAAlarm, 0xFFFFFFFFu);
    put_u32(unit, kInBAlarm, 0xFFFFFFFFu);
    for (int n = 0; n < 24; ++n) put(unit, kOutASd + n, 1);
    run_round();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(dev.check_seq_, 1);
    // operator[] on a std::map would insert an empty id for each name it fails to find, and the
    // map would grow with the first round.
    EXPECT_EQ(dev.alarm_rules_.size(), 5u) << "lookups add no entries";
}

TEST_F(AlarmsTest, EmptyRuleMapGivesNoReports) {
    put_u32(unit, kInAAlarm, 0xFFFFFFFFu);
    run_round();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(dev.check_seq_, 1);
    EXPECT_TRUE(dev.alarm_rules_.empty());
}

TEST_F(AlarmsTest, OnlyProfileOneDerivesAlarms) {
    for (const int profile : {0, 2, 3, 5, 7, -1}) {
        SCOPED_TRACE(profile);
        dev.b_mode_ = profile;
        dev.alarm_rules_.clear();
        // All 163 points get an id, so the silence under these profiles cannot come from a lack of
        // rules.
        for (const auto& name : all_points()) dev.alarm_rules_[name] = "77";
        put_u32(unit, kInAAlarm, 0xFFFFFFFFu);
        host.clear();
        testing::internal::CaptureStdout();  // profile 3 logs each rule it looks at
        run_round();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(host.named("CheckThresholdBool").empty());
        EXPECT_EQ(dev.check_seq_, 1);
    }
}

TEST_F(AlarmsTest, MainCircuitBits) {
    struct Case {
        std::uint16_t low_register;
        bool switch_state, switch_alarm, surge_alarm;
    };
    // Bit 0 is inverted and bits 1 and 2 are taken as they are. With 0x0007 the switch is closed,
    // so its point is clear while both alarms are active; 0xFFF9 sets bit 0 and only unused bits
    // besides.
    const Case cases[] = {
        {0x0000, true, false, false}, {0x0001, false, false, false},
        {0x0002, true, true, false},  {0x0004, true, false, true},
        {0x0007, false, true, true},  {0xFFF9, false, false, false},  // bits 3..15 unused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.low_register);
        put(unit, kMainStatus, 0xFFFF);  // bits 16..31 unused
        put(unit, kMainStatus + 1, c.low_register);
        // Each of these calls runs its own round with one configured point, so a row takes three
        // rounds over the same registers.
        EXPECT_EQ(active_after_round("主路开关状态"), c.switch_state);
        EXPECT_EQ(active_after_round("主路开关告警"), c.switch_alarm);
        EXPECT_EQ(active_after_round("主路防雷告警"), c.surge_alarm);
    }
}

TEST_F(AlarmsTest, IncomingLineBitsSpanBothRegisters) {
    struct Case {
        int address;
        std::uint16_t value;
        const char* active;  // the one point it raises
    };
    // Bits below 16 are written at the second register of the word. The value 0x0001 therefore
    // means bit 0 at kInAAlarm + 1 but bit 16 at kInAAlarm.
    const Case cases[] = {
        {kInAAlarm + 1, 0x8000, "A面进线报警状态C相过电流一级"},  // bit 15
        {kInAAlarm, 0x0001, "A面进线报警状态B相过电流一级"},      // bit 16
        {kInAAlarm + 1, 0x0001, "A面进线报警状态C相缺相"},        // bit 0
        {kInAAlarm, 0x8000, "A面进线报警状态接线错误"},           // bit 31
        {kInBAlarm, 0x8000, "B面进线报警状态接线错误"},
        {kInBAlarm + 1, 0x0400, "B面进线报警状态B相欠电流二级"},  // bit 10
    };
    std::vector<std::string> side_points;
    for (const char* side : {"A", "B"})
        for (int bit = 0; bit < 32; ++bit) side_points.push_back(inline_alarm(side, bit));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        // Both words are cleared first so that the bit of the previous row does not stay set.
        put_u32(unit, kInAAlarm, 0);
        put_u32(unit, kInBAlarm, 0);
        put(unit, c.address, c.value);
        dev.alarm_rules_.clear();
        // All 64 points of both sides are configured, so a bit that also raised a neighbour or the
        // other side would show in the list.
        for (const auto& name : side_points) dev.alarm_rules_[name] = "1";
        host.clear();
        run_round();
        std::vector<std::string> active;
        for (const auto& r : reports())
            if (r.active) active.push_back(r.name);
        EXPECT_EQ(active, std::vector<std::string>{c.active});
    }
}

TEST_F(AlarmsTest, SwitchContactStates) {
    struct Case {
        const char* contact;
        int base;
        std::uint16_t state;
        bool active;
    };
    // OF is normal only at 1 and SD only at 0; any other value is active. The 0x8000 row shows
    // that the whole register counts and not just its low bits.
    const Case cases[] = {
        {"OF", kOutAOf, 0, true},      {"OF", kOutAOf, 1, false},     {"OF", kOutAOf, 2, true},
        {"OF", kOutAOf, 0xFFFF, true}, {"SD", kOutASd, 0, false},     {"SD", kOutASd, 1, true},
        {"SD", kOutASd, 2, true},      {"SD", kOutASd, 0x8000, true},
    };
    for (const auto& c : cases) {
        // The first, a middle and the last circuit cover both ends of the 24 registers; circuit 13
        // is at base + 12.
        for (const int circuit : {1, 13, 24}) {
            SCOPED_TRACE(std::string(c.contact) + " state " + std::to_string(c.state) +
                         " circuit " + std::to_string(circuit));
            put(unit, c.base + circuit - 1, c.state);
            EXPECT_EQ(active_after_round(circuit_switch("A", c.contact, circuit)), c.active);
            // Side B reads its own registers, still in their quiet state.
            EXPECT_FALSE(active_after_round(circuit_switch("B", c.contact, circuit)));
            // Restores the quiet value, 1 for OF and 0 for SD, before the next circuit is tried.
            put(unit, c.base + circuit - 1, std::string(c.contact) == "OF" ? 1 : 0);
        }
    }
}

TEST_F(AlarmsTest, ConfiguredPointIsReportedEveryRound) {
    dev.alarm_rules_ = {{"B面出线第7路OF开关状态", "700"}};
    // The repeated 1 and 0 show that a point is reported even when its state has not changed since
    // the round before.
    const std::vector<std::uint16_t> states = {1, 1, 0, 0, 1};
    std::vector<Report> seen;
    for (const auto state : states) {
        put(unit, kOutBOf + 6, state);
        host.clear();
        run_round();
        const auto r = reports();
        ASSERT_EQ(r.size(), 1u);
        seen.push_back(r[0]);
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(i);
        // The number is 1 in every round, so numbering starts again with each round instead of
        // running on.
        EXPECT_EQ(seen[i], (Report{"B面出线第7路OF开关状态", "700", states[i] != 1, 1}));
    }
}

TEST_F(AlarmsTest, CachedRecordIsReportedLikeAPolledOne) {
    dev.alarm_rules_ = {{"A面进线报警状态漏电流高", "30"}, {"主路开关状态", "1"}};
    // Bit 30 is the leakage current condition, "漏电流高", and it lies in the high register as 0x4000.
    put_u32(unit, kInAAlarm, 1u << 30);
    run_round();
    const auto polled = reports();
    const std::string record = last_published();

    // The second device never polls. What it reports can only come from the record handed to
    // LoadFromCache.
    TestDevice restored;
    runtime::RecordingHost restored_host;
    runtime::bind_device(restored, &restored_host, &unit);
    // Alarm ids are not part of the record, so they have to be copied before the load, which
    // reports at once.
    restored.alarm_rules_ = dev.alarm_rules_;
    ASSERT_TRUE(restored.LoadFromCache(record));
    EXPECT_EQ(reports_of(restored_host), polled);
    EXPECT_EQ(polled, (std::vector<Report>{{"主路开关状态", "1", false, 1},
                                           {"A面进线报警状态漏电流高", "30", true, 2}}));
}

TEST_F(AlarmsTest, SequenceNumberWrapsAtSixteenBits) {
    dev.alarm_rules_ = {{"主路开关状态", "1"}, {"主路开关告警", "2"}, {"主路防雷告警", "3"}};
    // RunCheckThreshold is called directly because a round would start the numbering at 1 again.
    // The 16-bit counter then gives 65535, 0 and 1 and is left at 2.
    dev.check_seq_ = 0xFFFF;
    dev.RunCheckThreshold();
    const auto r = reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].seq, 0xFFFF);
    EXPECT_EQ(r[1].seq, 0);
    EXPECT_EQ(r[2].seq, 1);
    EXPECT_EQ(dev.check_seq_, 2);
}
