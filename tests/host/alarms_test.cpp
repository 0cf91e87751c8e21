// The alarm journal in process: events from rounds (raised, standing, cleared, unknown
// while rounds fail, continued across a restart), the rule reports of each profile, the
// table in a history database (bound parameters, retention that keeps what stands), the
// sink as the session drives it, and the `alarms` command's lines.

#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "alarms/alarm_event.h"
#include "alarms/alarms_command.h"
#include "alarms/journal_sink.h"
#include "alarms/journal_store.h"
#include "alarms/journal_time.h"
#include "alarms/observe.h"
#include "alarms/tracker.h"
#include "history.h"
#include "support/scratch.h"

namespace {

using alarms::AlarmEvent;
using alarms::EventKind;
using alarms::Observation;

// The device that the tests work on. Where a test must show that alarms are kept apart by device
// it uses 2002 as the other one, so the two numbers have to stay different.
constexpr unsigned int kId = 1001;

// A point is handed to the tracker only while it is in alarm. Leaving it out of a measured round
// is what clears it, so there is no inactive variant of this helper.
Observation point(const std::string& name) {
    Observation o;
    o.alarm = name;
    o.name = name;
    o.active = true;
    return o;
}

// A rule has to be reported with active false to clear; leaving it out of a round keeps its state.
// The name is the key up to '#', so "B面进线A相电压#r1" gives "B面进线A相电压", and a key without '#' is taken
// whole because substr then runs to the end.
Observation rule(const std::string& alarm, bool active, const std::string& value = "",
                 const std::string& threshold = "") {
    Observation o;
    o.alarm = alarm;
    o.name = alarm.substr(0, alarm.find('#'));
    o.rule = true;
    o.active = active;
    o.value = value;
    o.threshold = threshold;
    return o;
}

// Flattens a batch to "raised X, cleared Y" so that one comparison checks count, order, kind and
// key together. No events give an empty string. It prints the alarm key, not the name, so a rule
// shows its '#' part.
std::string kinds(const std::vector<AlarmEvent>& events) {
    std::string s;
    for (const auto& e : events)
        s += std::string(s.empty() ? "" : ", ") + alarms::kind_word(e.kind) + " " + e.alarm;
    return s;
}

// Round times a minute apart, from a fixed local time.
struct Clocked {
    std::int64_t t0 = 0;
    // The start is read as local time and written back through the same conversion, so the
    // expected texts do not depend on the machine's time zone. at(62) is t0 + 3720, which time(62)
    // shows as 09:02:00.
    Clocked() { alarms::local_seconds("2027-01-02 08:00:00", t0); }
    std::int64_t at(int minute) const { return t0 + 60 * minute; }
    std::string time(int minute) const { return alarms::local_text(at(minute)); }
};

TEST(AlarmTracker, RoundsRaiseOnceClearWithDurationAndFailuresLeaveThemUnknown) {
    alarms::AlarmTracker tracker;
    const Clocked c;
    // The last argument false marks these as measured rounds. With true the tracker treats the
    // observations as the record handed back at a start, which raises alarms but does not make the
    // state known.
    const auto round = [&](int minute, std::vector<Observation> seen) {
        return tracker.round(kId, c.time(minute), c.at(minute), seen, false);
    };
    const Observation ov = point("B面进线报警状态A相过压");
    const Observation surge = point("主路防雷告警");

    auto e = round(0, {ov});
    ASSERT_EQ(kinds(e), "raised B面进线报警状态A相过压");
    EXPECT_EQ(e[0].time, c.time(0));
    EXPECT_TRUE(tracker.standing(kId).known);
    EXPECT_EQ(kinds(round(1, {ov, surge})), "raised 主路防雷告警") << "a standing alarm is not raised again";

    // From here the tracker holds both alarms but no longer vouches for them: known turns false,
    // while last_seen stays at minute 1, the last round that delivered anything.
    tracker.failed(kId);
    const auto unknown = tracker.standing(kId);
    EXPECT_FALSE(unknown.known);
    EXPECT_EQ(unknown.active.size(), 2u) << "a failed round clears nothing";
    EXPECT_EQ(unknown.last_seen, c.time(1));

    // The alarm went away somewhere between minute 1 and minute 5. The clear is dated to the round
    // that noticed it, so the duration is 5 * 60 = 300, and the note has to carry the last time it
    // was seen because the true length is uncertain.
    e = round(5, {surge});
    ASSERT_EQ(kinds(e), "cleared B面进线报警状态A相过压");
    EXPECT_EQ(e[0].duration, 300);
    EXPECT_EQ(e[0].raised_id, 1);
    EXPECT_NE(e[0].note.find("cleared while its rounds failed"), std::string::npos) << e[0].note;
    EXPECT_NE(e[0].note.find(c.time(1)), std::string::npos) << e[0].note;

    // Raised at minute 1 and cleared at minute 6, again 300 seconds. The round at minute 5 still
    // saw it, so no note is due. The ids run 1 and 2 for the raises, then 3 and 4 for the clears.
    e = round(6, {});
    ASSERT_EQ(kinds(e), "cleared 主路防雷告警");
    EXPECT_EQ(e[0].duration, 300);
    EXPECT_TRUE(e[0].note.empty()) << "seen by the round before: " << e[0].note;
    EXPECT_EQ(e[0].id, 4) << "ids count every event";
    EXPECT_TRUE(tracker.standing(kId).active.empty());
}

TEST(AlarmTracker, ARestartContinuesFromTheOpenRaisesAndTheRecordHandedBack) {
    const Clocked c;
    AlarmEvent raised;
    raised.id = 7;
    raised.data_id = kId;
    raised.alarm = raised.name = "A面进线报警状态C相缺相";
    raised.time = c.time(0);
    raised.t = c.at(0);
    alarms::ActiveAlarm open;
    open.raised = raised;
    alarms::ActiveAlarm open_rule;
    open_rule.raised = raised;
    open_rule.raised.id = 8;
    open_rule.raised.alarm = "B面进线A相电压#r1";
    open_rule.raised.rule = true;

    alarms::AlarmTracker tracker;
    // The second argument is the next id to give out, not the last one used. The open raises hold
    // 7 and 8, so the clear in the first measured round takes 9 and the raise beside it takes 10.
    tracker.restore({open, open_rule}, 9);
    EXPECT_FALSE(tracker.standing(kId).known);
    // The record handed back shows both still standing, the point among the points, the
    // rule reported active: nothing new.
    auto e = tracker.round(kId, c.time(10), c.at(10),
                           {point(raised.alarm), rule("B面进线A相电压#r1", true)}, true);
    EXPECT_EQ(kinds(e), "");
    EXPECT_FALSE(tracker.standing(kId).known) << "the record handed back is not a measurement";
    // The first round: the point is gone (cleared in between), the rule is not reported
    // at all (its signal missing) and keeps its state; a new point is raised.
    e = tracker.round(kId, c.time(20), c.at(20), {point("主路开关告警")}, false);
    ASSERT_EQ(kinds(e), "cleared A面进线报警状态C相缺相, raised 主路开关告警");
    EXPECT_EQ(e[0].raised_id, 7);
    EXPECT_EQ(e[0].duration, 20 * 60);
    EXPECT_NE(e[0].note.find("not polled"), std::string::npos);
    EXPECT_EQ(e[1].id, 10) << "after the journal's last row";
    EXPECT_TRUE(tracker.standing(kId).known);
    // The point has to be listed again, or this round would clear it as well. The clear of the
    // rule carries the reading that came with the inactive report, not the one from its raise.
    e = tracker.round(kId, c.time(21), c.at(21),
                      {point("主路开关告警"), rule("B面进线A相电压#r1", false, "229.50", "")},
                      false);
    ASSERT_EQ(kinds(e), "cleared B面进线A相电压#r1");
    EXPECT_EQ(e[0].value, "229.50");
}

TEST(AlarmTracker, AnAlarmInTheRecordHandedBackButNotInTheJournalIsRaisedAtItsTime) {
    const Clocked c;
    alarms::AlarmTracker tracker;
    // Nothing was restored, so the tracker has no open raise to match this point with. It raises
    // the alarm at the record's own time and says in the note where it came from, since no
    // measured round saw it begin.
    const auto e = tracker.round(kId, c.time(3), c.at(3), {point("主路防雷告警")}, true);
    ASSERT_EQ(kinds(e), "raised 主路防雷告警");
    EXPECT_EQ(e[0].time, c.time(3));
    EXPECT_NE(e[0].note.find("handed back"), std::string::npos);
}

TEST(AlarmTracker, AcknowledgingNeedsAStandingAlarmAndNamesItsRaise) {
    const Clocked c;
    alarms::AlarmTracker tracker;
    tracker.round(kId, c.time(0), c.at(0), {point("主路防雷告警")}, false);
    AlarmEvent ack;
    // Two refusals: an alarm that does not stand on this device, and one that stands, but on
    // another device. Both key and data id must match before the acknowledgement is made.
    EXPECT_FALSE(tracker.acknowledge(kId, "主路开关告警", "web view", c.time(1), c.at(1), ack));
    EXPECT_FALSE(tracker.acknowledge(2002, "主路防雷告警", "web view", c.time(1), c.at(1), ack));
    // An acknowledgement is an event of its own that points back to raise 1 and gives the time
    // since it, two minutes or 120 seconds. The alarm goes on standing and now also carries who
    // acknowledged it and when.
    ASSERT_TRUE(tracker.acknowledge(kId, "主路防雷告警", "web view", c.time(2), c.at(2), ack));
    EXPECT_EQ(ack.kind, EventKind::Acknowledged);
    EXPECT_EQ(ack.raised_id, 1);
    EXPECT_EQ(ack.duration, 120);
    const auto s = tracker.standing(kId);
    ASSERT_EQ(s.active.size(), 1u);
    EXPECT_EQ(s.active[0].acknowledged_by, "web view");
    EXPECT_EQ(s.active[0].acknowledged_time, c.time(2));
}

// The signal keeps the side and the phase of the point and swaps the condition for the quantity it
// concerns: a lost phase (缺相) leads to that phase's voltage, a zero-sequence current (零序电流) to the
// neutral's current. An empty result means there is no single value to show, as for a wiring
// fault, the surge arrester, or a phase other than A, B and C.
TEST(AlarmObserve, EveryIncomingLinePointNamesTheValueItIsAbout) {
    const struct {
        const char* point;
        const char* signal;
    } cases[] = {
        {"B面进线报警状态A相过压", "B面进线A相电压"},
        {"A面进线报警状态C相缺相", "A面进线C相电压"},
        {"A面进线报警状态B相欠电流二级", "A面进线B相电流"},
        {"B面进线报警状态C相功率过载", "B面进线C相有功功率"},
        {"A面进线报警状态过频率", "A面进线频率"},
        {"B面进线报警状态零序电流高", "B面进线零线电流"},
        {"A面进线报警状态漏电流高", "A面进线漏电"},
        {"A面进线报警状态接线错误", ""},
        {"主路防雷告警", ""},
        {"A面进线报警状态D相过压", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(alarms::point_signal(c.point), c.signal) << c.point;
}

TEST(AlarmObserve, RuleReportsOfEachProfileBecomeAlarmsOfTheirOwn) {
    Json::Value doc(Json::objectValue);
    doc["B面进线报警状态A相过压"] = "告警";
    doc["A面进线报警状态A相过压"] = "正常";
    doc["B面进线A相电压"] = 253.5;
    doc["A面出线第7路OF开关状态"] = 0;
    const auto args = [](const char* key, const char* id, const char* text, const char* desc,
                         bool active) {
        Json::Value a(Json::objectValue);
        a["key"] = key;
        a["id"] = id;
        a["value_text"] = text;
        a["description"] = desc;
        a["active"] = active;
        return a;
    };
    Observation o;
    // Profile 1: a point the document shows is that point's, active or not.
    EXPECT_FALSE(alarms::rule_observation(
        1, args("3", "3", "A面进线报警状态A相过压", "A面进线报警状态A相过压", false), doc, o));
    ASSERT_TRUE(alarms::rule_observation(
        1, args("9", "9", "A面出线第7路OF开关状态", "A面出线第7路OF开关状态", true), doc, o));
    EXPECT_EQ(o.alarm, "A面出线第7路OF开关状态");
    EXPECT_EQ(o.signal, "A面出线第7路OF开关状态");
    EXPECT_EQ(o.value, "0");
    EXPECT_TRUE(o.active && o.rule);
    // Profile 3: the alarm id's name, the code text with the value said with it.
    ASSERT_TRUE(alarms::rule_observation(3, args("101", "101", "B路A相过压", "过压253.5", true),
                                         doc, o));
    EXPECT_EQ(o.alarm, "#101");
    EXPECT_EQ(o.name, "B路A相过压");
    EXPECT_EQ(o.detail, "过压253.5");
    // Profile 5: the signal, its value and the threshold it went past.
    ASSERT_TRUE(alarms::rule_observation(
        5, args("B面进线A相电压", "r7", "253.5", "当前值253.5高于阈值:250", true), doc, o));
    EXPECT_EQ(o.alarm, "B面进线A相电压#r7");
    EXPECT_EQ(o.name, "B面进线A相电压");
    EXPECT_EQ(o.threshold, "250");
    EXPECT_EQ(o.value, "253.5");
    EXPECT_EQ(o.unit, "V");
    // No report is an alarm under a profile that makes none, nor without its names.
    EXPECT_FALSE(alarms::rule_observation(2, args("a", "a", "a", "a", true), doc, o));
    EXPECT_FALSE(alarms::rule_observation(5, args("", "r7", "1", "", true), doc, o));
    EXPECT_FALSE(alarms::rule_observation(5, Json::Value("text"), doc, o));

    // Settings that are null give profile 0 instead of failing, and b_mode is accepted both as
    // text and as a number.
    EXPECT_EQ(alarms::profile_of(Json::Value::nullSingleton()), 0);
    Json::Value settings;
    settings["appSetting"]["b_mode"] = "5";
    EXPECT_EQ(alarms::profile_of(settings), 5);
    settings["appSetting"]["b_mode"] = 3;
    EXPECT_EQ(alarms::profile_of(settings), 3);
}

TEST(AlarmTime, TheFormsOfSinceAndUntilAndNothingElse) {
    std::int64_t day = 0, t = 0;
    std::string error;
    ASSERT_TRUE(alarms::local_seconds("2027-01-02 00:00:00", day));
    // A full day after the date under test, so a relative form cannot give the same result as an
    // absolute one by accident: "12h" lands on noon of that day, "2027-01-02" on its midnight. The
    // absolute cases add plain seconds to local midnight, which holds as long as the clock does
    // not shift that morning.
    const std::int64_t now = day + 86400;
    const struct {
        const char* text;
        std::int64_t expected;
    } good[] = {
        {"2027-01-02", day},          {"2027-01-02 08:30", day + 8 * 3600 + 1800},
        {"2027-01-02 08:30:15", day + 8 * 3600 + 1815},
        {"90s", now - 90},            {"30m", now - 1800},
        {"12h", now - 12 * 3600},     {"7d", now - 7 * 86400},
    };
    for (const auto& g : good) {
        ASSERT_TRUE(alarms::parse_when(g.text, now, t, error)) << g.text << ": " << error;
        EXPECT_EQ(t, g.expected) << g.text;
    }
    // Each entry fails for a different reason: nothing given, a word, an unknown unit, a sign, a
    // month out of range, text after a complete date, SQL, and two units in one. Parsing must use
    // up the whole text; a valid beginning is not enough.
    for (const char* bad : {"", "yesterday", "7w", "-3h", "2027-13-01", "2027-01-02x",
                            "1001' OR 1=1 --", "12h30m"})
        EXPECT_FALSE(alarms::parse_when(bad, now, t, error)) << bad;
    // At most two units are shown, the second padded to two digits, and what is smaller is
    // dropped: 3 * 3600 + 125 seconds is 3 h 2 min 5 s and prints as "3h 02m".
    EXPECT_EQ(alarms::duration_text(45), "45s");
    EXPECT_EQ(alarms::duration_text(725), "12m 05s");
    EXPECT_EQ(alarms::duration_text(3 * 3600 + 125), "3h 02m");
    EXPECT_EQ(alarms::duration_text(2 * 86400 + 4 * 3600), "2d 04h");
}

// A history database as poll leaves it, with the journal's table.
class JournalDb : public ::testing::Test {
protected:
    // Creates the history file, which a JournalStore does not do for itself, and closes it again
    // when h goes out of scope. The journal's table is not in it yet; the test of a history
    // without a journal depends on that.
    void SetUp() override {
        bench::History h;
        std::string error;
        ASSERT_TRUE(h.open(path(), true, error)) << error;
    }
    std::string path() const { return (scratch / "history.db").string(); }

    // A raised_id of 0 means the event refers to no earlier raise. Any other value also sets a
    // fixed duration of 60, whatever t says, so a test that checks durations has to set its own.
    AlarmEvent event(std::int64_t id, EventKind kind, const std::string& alarm, std::int64_t t,
                     std::int64_t raised_id = 0, unsigned int data_id = kId) const {
        AlarmEvent e;
        e.id = id;
        e.data_id = data_id;
        e.alarm = e.name = alarm;
        e.kind = kind;
        e.t = t;
        e.time = alarms::local_text(t);
        e.raised_id = raised_id;
        e.duration = raised_id != 0 ? 60 : 0;
        return e;
    }

    // googletest builds a new fixture for every test, so each one has its own Scratch and no rows
    // carry over.
    tarvex_test::Scratch scratch;
};

TEST_F(JournalDb, EventsGoInWholeAndComeBackBoundToTheirFilter) {
    alarms::JournalStore store;
    std::string error;
    ASSERT_TRUE(store.open(path(), true, error)) << error;
    const Clocked c;
    // Names that would be SQL if pasted into a statement are only names.
    const std::string hostile = "主路'); DROP TABLE alarm_events; --";
    ASSERT_TRUE(store.append({event(1, EventKind::Raised, hostile, c.at(0)),
                              event(2, EventKind::Raised, "主路防雷告警", c.at(1), 0, 2002),
                              event(3, EventKind::Cleared, hostile, c.at(2), 1)},
                             error))
        << error;
    EXPECT_EQ(store.next_id(), 4);
    // A row id given twice makes the whole batch fail and leaves nothing of it.
    EXPECT_FALSE(store.append({event(4, EventKind::Raised, "a", c.at(3)),
                               event(4, EventKind::Raised, "b", c.at(3))},
                              error));
    EXPECT_EQ(store.count(), 3);

    std::vector<AlarmEvent> got;
    alarms::EventFilter f;
    f.data_id = kId;
    ASSERT_TRUE(store.events(f, got, error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].alarm, hostile);
    EXPECT_EQ(got[1].kind, EventKind::Cleared);
    got.clear();
    f = {};
    // Both bounds are inclusive: with since and until at the same second, exactly the event of
    // that second is returned. Resetting the filter also drops the device, which is why the row of
    // 2002 can appear.
    f.since = c.at(1);
    f.until = c.at(1);
    ASSERT_TRUE(store.events(f, got, error));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data_id, 2002u);

    std::vector<alarms::ActiveAlarm> open;
    // No data id means all devices. A raise counts as open until some clear names its id: row 3
    // names row 1, which leaves only row 2.
    ASSERT_TRUE(store.open_alarms(std::nullopt, open, error)) << error;
    ASSERT_EQ(open.size(), 1u) << "the first raise was cleared";
    EXPECT_EQ(open[0].raised.alarm, "主路防雷告警");
}

TEST_F(JournalDb, RetentionNeverDropsTheRaiseOfAnAlarmThatStillStands) {
    alarms::JournalStore store;
    std::string error;
    ASSERT_TRUE(store.open(path(), true, error)) << error;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t old = now_s - 40 * 86400;
    std::vector<AlarmEvent> events{
        event(1, EventKind::Raised, "主路防雷告警", old),          // stands
        event(2, EventKind::Acknowledged, "主路防雷告警", old + 5, 1),
        event(3, EventKind::Raised, "主路开关告警", old),          // cleared long ago
        event(4, EventKind::Cleared, "主路开关告警", old + 60, 3),
    };
    // Thirty pairs with ids 10 to 69, each clear a second after its raise. With the four old rows
    // the table holds 64.
    for (int i = 0; i < 30; ++i) {  // recent, cleared
        events.push_back(event(10 + 2 * i, EventKind::Raised, "A面进线报警状态欠频率", now_s - 100 + i));
        events.push_back(
            event(11 + 2 * i, EventKind::Cleared, "A面进线报警状态欠频率", now_s - 99 + i, 10 + 2 * i));
    }
    ASSERT_TRUE(store.append(events, error)) << error;
    bench::Retention days;
    days.keep_days = 30;
    // Only rows 3 and 4 go. Rows 1 and 2 are just as old, 40 days against the 30 kept, but belong
    // to an alarm that still stands. A row bound of 0 sets no limit, and the argument after it
    // does not cap the total: 1 here still removes two rows.
    EXPECT_EQ(store.prune(days, now, 0, 1, error), 2) << error;
    std::vector<alarms::ActiveAlarm> open;
    ASSERT_TRUE(store.open_alarms(kId, open, error));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].raised.id, 1);
    EXPECT_EQ(open[0].acknowledged_by, "") << "the acknowledgement row has no who here";
    // A row bound: the oldest closed rows go first, still never what stands.
    EXPECT_EQ(store.prune({}, now, 10, 7, error), 62 - 10) << error;
    EXPECT_EQ(store.count(), 10);
    open.clear();
    ASSERT_TRUE(store.open_alarms(kId, open, error));
    ASSERT_EQ(open.size(), 1u) << "a clear whose raise went must not reopen it";
    EXPECT_EQ(open[0].raised.id, 1);
    // The bound gives way to what stands. The eight closed rows go and two remain, although the
    // limit is 1.
    EXPECT_EQ(store.prune({}, now, 1, 7, error), 8) << "the standing raise and its acknowledgement stay";
}

// The sink as the session drives it: host calls on the line's thread, then the report.
class JournalSinkTest : public JournalDb {
protected:
    // The context has to be filled in before start, because start registers the listener through
    // listen_host_calls; host_call works only after that. The context and the faults are fixture
    // members so that they outlive the sink, which the tests hold in a local variable.
    std::unique_ptr<bench::Sink> start_sink(int profile = 1) {
        auto sink = alarms::make_journal_sink(path(), bench::Retention{});
        bench::SinkDevice d;
        d.data_id = kId;
        d.settings["appSetting"]["b_mode"] = profile;
        context.faults = &faults;
        context.listen_host_calls = [this](bench::HostCallListener l) { calls = std::move(l); };
        std::string error;
        EXPECT_TRUE(sink->start({d}, context, error)) << error;
        return sink;
    }
    // The listener gets a pointer to the arguments that is good only during the call, since
    // callers pass temporaries. What the sink wants to keep for the report it must copy.
    void host_call(const char* call, const Json::Value& args, bool cache = false) {
        bench::HostCall c;
        c.data_id = kId;
        c.call = call;
        c.args = &args;
        c.cache_load = cache;
        calls(c);
    }
    // The document is copied into the report, so a test may go on changing its doc for the next
    // round. The text is a bare "{}" that does not match it; values expected in events therefore
    // come from the document.
    static bench::RoundReport report(const Json::Value& doc, const std::string& time,
                                     bench::ReportKind kind = bench::ReportKind::Round) {
        bench::RoundReport r;
        r.kind = kind;
        r.data_id = kId;
        r.outcome = runtime::DeviceOutcome::Completed;
        r.document = std::make_shared<const Json::Value>(doc);
        r.text = std::make_shared<const std::string>("{}");
        r.round_time = time;
        return r;
    }
    // Has no document and no round time, just the outcome and a reason.
    static bench::RoundReport failed_report() {
        bench::RoundReport r;
        r.data_id = kId;
        r.outcome = runtime::DeviceOutcome::Failed;
        r.failure = "line down";
        return r;
    }
    // Reads through a store of its own, so it shows what reached the file and not what the sink
    // holds in memory. A test calls it only after settle or stop, when the writes are through.
    std::vector<AlarmEvent> stored() {
        alarms::JournalStore store;
        std::string error;
        EXPECT_TRUE(store.open(path(), false, error)) << error;
        std::vector<AlarmEvent> out;
        EXPECT_TRUE(store.events({}, out, error)) << error;
        return out;
    }

    bench::SinkFaults faults;
    bench::SinkContext context;
    bench::HostCallListener calls;
};

// The least that between_rounds needs: writes get an empty answer, and the next round is one
// second away each time it is asked.
class NoQuiet final : public bench::QuietTime {
public:
    bench::WriteAnswer write(const bench::WriteRequest&) override { return {}; }
    std::chrono::steady_clock::time_point next_round() const override {
        return std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
};

TEST_F(JournalSinkTest, TheJournalHoldsWhatTheRoundsReportedAndAStartContinuesIt) {
    const Clocked c;
    Json::Value doc(Json::objectValue);
    doc["B面进线报警状态A相过压"] = "告警";
    doc["B面进线A相电压"] = 253.5;
    doc["主路防雷告警"] = "正常";
    Json::Value of(Json::objectValue);
    of["key"] = of["id"] = "9";
    of["value_text"] = of["description"] = "A面出线第7路OF开关状态";
    of["active"] = true;
    doc["A面出线第7路OF开关状态"] = 0;
    std::vector<AlarmEvent> heard;
    {
        auto sink = start_sink();
        ASSERT_NE(context.alarms, nullptr);
        // Subscribed before the first report, so heard collects each event in the order it was
        // made and can be compared row by row with the table at the end.
        context.alarms->subscribe([&](const AlarmEvent& e) { heard.push_back(e); });
        host_call("SendSP", Json::Value(Json::objectValue));
        host_call("CheckThresholdBool", of);
        sink->report(report(doc, c.time(0)));
        EXPECT_EQ(kinds(heard), "raised B面进线报警状态A相过压, raised A面出线第7路OF开关状态");
        EXPECT_EQ(heard[0].value, "253.5");
        EXPECT_EQ(heard[0].signal, "B面进线A相电压");
        // A round that failed: nothing cleared, the alarms unknown.
        sink->report(failed_report());
        EXPECT_FALSE(context.alarms->standing(kId).known);
        EXPECT_EQ(context.alarms->standing(kId).active.size(), 2u);
        // Calls of a round whose document never came are not the next round's.
        host_call("SendSP", Json::Value(Json::objectValue));
        of["active"] = false;
        host_call("CheckThresholdBool", of);
        // SendSP opens a round and discards the calls gathered since the one before, here the
        // report that the switch is fine. If that report survived, the next document would clear
        // the switch alarm too and heard would hold four events, not three.
        host_call("SendSP", Json::Value(Json::objectValue));
        doc["B面进线报警状态A相过压"] = "正常";
        doc["B面进线A相电压"] = 231.0;
        sink->report(report(doc, c.time(2)));
        ASSERT_EQ(heard.size(), 3u);
        EXPECT_EQ(kinds({heard[2]}), "cleared B面进线报警状态A相过压");
        EXPECT_EQ(heard[2].value, "231.0");
        std::string error;
        // The voltage alarm was cleared a moment ago, so there is nothing to acknowledge. The
        // switch alarm had no report in the last round and therefore still stands.
        EXPECT_FALSE(context.alarms->acknowledge(kId, "B面进线报警状态A相过压", "x", error));
        EXPECT_TRUE(context.alarms->acknowledge(kId, "A面出线第7路OF开关状态", "web view", error))
            << error;
        NoQuiet quiet;
        sink->between_rounds(quiet);
        EXPECT_EQ(heard.size(), 4u) << "the acknowledgement reaches the outputs between rounds";
        std::vector<AlarmEvent> recent;
        // Waits until the pending writes have been tried, so that the query after it finds all
        // four events.
        ASSERT_TRUE(sink->settle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        ASSERT_TRUE(context.alarms->events(kId, {}, recent, error)) << error;
        EXPECT_EQ(recent.size(), 4u);
        EXPECT_EQ(recent.front().kind, EventKind::Acknowledged) << "newest first";
        sink->stop();
    }
    const auto rows = stored();
    ASSERT_EQ(rows.size(), heard.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, heard[i].id);
        EXPECT_EQ(rows[i].kind, heard[i].kind);
        EXPECT_EQ(rows[i].alarm, heard[i].alarm);
        EXPECT_EQ(rows[i].time, heard[i].time);
    }
    EXPECT_EQ(faults.total(), 0u);

    // A restart: the record handed back still shows the switch point (its report made
    // during the cache load); it is not raised again, and the first round clears it.
    heard.clear();
    // Drops the pointer to the first sink's alarms, which went with that sink. The second start
    // has to supply its own and rebuild the standing alarm, acknowledgement included, from the
    // table alone.
    context = {};
    auto sink = start_sink();
    context.alarms->subscribe([&](const AlarmEvent& e) { heard.push_back(e); });
    EXPECT_EQ(context.alarms->standing(kId).active.size(), 1u);
    EXPECT_EQ(context.alarms->standing(kId).active[0].acknowledged_by, "web view");
    of["active"] = true;
    host_call("SendSP", Json::Value(Json::objectValue), true);
    host_call("CheckThresholdBool", of, true);
    sink->report(report(doc, c.time(2), bench::ReportKind::Cache));
    EXPECT_TRUE(heard.empty()) << kinds(heard);
    of["active"] = false;
    host_call("SendSP", Json::Value(Json::objectValue));
    host_call("CheckThresholdBool", of);
    // Raised at minute 0 before the restart and cleared at minute 9, so the duration of 540
    // seconds spans both runs, and id 5 follows the four rows already stored.
    sink->report(report(doc, c.time(9)));
    ASSERT_EQ(kinds(heard), "cleared A面出线第7路OF开关状态");
    EXPECT_EQ(heard[0].duration, 9 * 60);
    EXPECT_EQ(heard[0].id, 5);
    sink->stop();
    EXPECT_EQ(stored().size(), 5u);
}

TEST_F(JournalSinkTest, AJournalThatCannotBeOpenedAtTheStartKeepsItsEventsUntilItCan) {
    const Clocked c;
    // Removes the file made by SetUp, so the sink's first attempt to open it fails. That counts as
    // one fault, yet start succeeds and alarms are tracked in memory.
    std::filesystem::remove(path());
    auto sink = start_sink();
    EXPECT_EQ(faults.total(), 1u) << "said, but the rounds go on";
    Json::Value doc(Json::objectValue);
    doc["主路开关告警"] = "告警";
    host_call("SendSP", Json::Value(Json::objectValue));
    sink->report(report(doc, c.time(0)));
    EXPECT_EQ(context.alarms->standing(kId).active.size(), 1u);
    // Its save was tried and found no database.
    ASSERT_TRUE(sink->settle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));

    // The database comes back, holding rows of its own and an alarm open from before.
    {
        bench::History h;
        std::string error;
        ASSERT_TRUE(h.open(path(), true, error)) << error;
        alarms::JournalStore store;
        ASSERT_TRUE(store.open(path(), true, error)) << error;
        // Three rows that the running sink knows nothing of: raise 1 is still open, 2 and 3 are a
        // closed pair. They occupy the ids the sink would otherwise have started with.
        ASSERT_TRUE(store.append({event(1, EventKind::Raised, "主路防雷告警", c.at(-60)),
                                  event(2, EventKind::Raised, "主路开关状态", c.at(-50)),
                                  event(3, EventKind::Cleared, "主路开关状态", c.at(-40), 2)},
                                 error))
            << error;
    }
    NoQuiet quiet;
    sink->between_rounds(quiet);
    ASSERT_TRUE(sink->settle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].id, 4) << "after the rows it holds";
    EXPECT_EQ(rows[3].alarm, "主路开关告警");
    EXPECT_EQ(context.alarms->standing(kId).active.size(), 2u) << "and what it held open stands";

    // The next round clears both, each naming its own raise.
    doc["主路开关告警"] = "正常";
    host_call("SendSP", Json::Value(Json::objectValue));
    sink->report(report(doc, c.time(1)));
    sink->stop();
    rows = stored();
    ASSERT_EQ(rows.size(), 6u);
    std::set<std::int64_t> raises;
    for (std::size_t i = 4; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, EventKind::Cleared);
        raises.insert(rows[i].raised_id);
        EXPECT_GT(rows[i].id, 4);
    }
    // The held raise was stored as 4, so its clear must name 4 and not an id given before the
    // database was back. A set is used because the order of the two clears does not matter.
    EXPECT_EQ(raises, (std::set<std::int64_t>{1, 4}));
}

// The command's output, as a person or a script reads it.
class AlarmsCommand : public JournalDb {
protected:
    int run(std::vector<std::string> args, std::string& out) {
        std::ostringstream captured;
        // Only standard output is captured. The old buffer has to be put back before captured is
        // destroyed, or std::cout would be left writing into a dead object.
        auto* old = std::cout.rdbuf(captured.rdbuf());
        const int rc = alarms::run_command(args);
        std::cout.rdbuf(old);
        out = captured.str();
        return rc;
    }
};

TEST_F(AlarmsCommand, OneLinePerEventInTimeOrderAndWhatStandsWithSinceWhen) {
    const Clocked c;
    {
        alarms::JournalStore store;
        std::string error;
        ASSERT_TRUE(store.open(path(), true, error)) << error;
        AlarmEvent raised = event(1, EventKind::Raised, "B面进线A相电压#r7", c.at(0));
        raised.name = "B面进线A相电压";
        raised.value = "253.5";
        raised.threshold = "250";
        raised.unit = "V";
        raised.rule = true;
        // Copying the raise keeps key, threshold and unit the same for both events; only what a
        // clear changes is set again. Its id 3 comes after the other device's 2, in step with the
        // times.
        AlarmEvent cleared = raised;
        cleared.id = 3;
        cleared.kind = EventKind::Cleared;
        cleared.t = c.at(62);
        cleared.time = c.time(62);
        cleared.value = "249.0";
        cleared.duration = 62 * 60;
        cleared.raised_id = 1;
        AlarmEvent other = event(2, EventKind::Raised, "主路防雷告警", c.at(1), 0, 2002);
        ASSERT_TRUE(store.append({raised, other, cleared}, error)) << error;
    }
    std::string out;
    ASSERT_EQ(run({"--history", path()}, out), 0);
    // A line shows the name, not the key, so "#r7" does not appear. A missing value or duration
    // prints as "-", which keeps the number of columns fixed for scripts, and 62 minutes read "1h
    // 02m".
    EXPECT_EQ(out, c.time(0) + "  data id 1001  raised  B面进线A相电压  253.5/250 V  -\n" +
                       c.time(1) + "  data id 2002  raised  主路防雷告警  -  -\n" + c.time(62) +
                       "  data id 1001  cleared  B面进线A相电压  249.0/250 V  1h 02m\n");
    ASSERT_EQ(run({"--history", path(), "--device", "1001", "--since", c.time(30)}, out), 0);
    EXPECT_EQ(out, c.time(62) + "  data id 1001  cleared  B面进线A相电压  249.0/250 V  1h 02m\n");
    ASSERT_EQ(run({"--history", path(), "--until", c.time(0)}, out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    ASSERT_EQ(run({"--history", path(), "--active"}, out), 0);
    // How long the alarm has stood depends on the clock at the time of the run, so only the start
    // of the line is compared, up to "for ".
    EXPECT_EQ(out.rfind(c.time(1) + "  data id 2002  standing  主路防雷告警  -  for ", 0), 0u) << out;
    ASSERT_EQ(run({"--history", path(), "--active", "--json"}, out), 0);
    EXPECT_NE(out.find("\"standing_for\""), std::string::npos) << out;
    ASSERT_EQ(run({"--history", path(), "--json", "--device", "1001"}, out), 0);
    EXPECT_NE(out.find("\"duration\" : 3720"), std::string::npos) << out;

    // Bad input: one line, status 2; a device id or time never reaches SQL as text.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {},
             {"--history", path(), "--since", "1' OR '1'='1"},
             {"--history", path(), "--device", "1001 OR 1=1"},
             {"--history", path(), "--active", "--since", "1h"}})
        EXPECT_EQ(run(bad, out), 2);
    // A database that is not there gives status 1, distinct from the 2 for bad arguments, so a
    // script can tell the two apart.
    EXPECT_EQ(run({"--history", (scratch / "missing.db").string()}, out), 1);
}

TEST_F(AlarmsCommand, AHistoryWithoutAJournalSaysSo) {
    std::string out;
    // An absent table is a normal state, not an error: the status is 0 and the message explains
    // the empty result.
    ASSERT_EQ(run({"--history", path()}, out), 0);
    EXPECT_NE(out.find("no alarm journal yet"), std::string::npos) << out;
}

}  // namespace
