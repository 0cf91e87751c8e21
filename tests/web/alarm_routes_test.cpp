// The live view's alarm routes on their own: a fake journal behind the real server. The
// log's stretch and size as asked, an acknowledgement only with writes on, this run's
// token and this server's page, and its name kept clean.

#include <httplib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>

#include "alarms/alarm_event.h"
#include "web/web_view.h"

namespace {

// Asks the alarm routes over loopback HTTP, with an in-memory feed standing where the journal
// would be. The fixture hands the feed to the view before starting it, takes the port from the
// view's address and keeps one client for the requests. Each request ends in a call on the feed,
// which keeps the last query and the accepted names; the tests compare the HTTP answer with that
// record. The feed's switches, such as its failure flag, are set between requests.
constexpr unsigned int kDevice = 1001;

// A text that does not parse marks the test failed but still returns, since a fatal assertion
// cannot be used in a function with a return value.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &why)) << text;
    return v;
}

// A journal of `stored` events of which one alarm stands; it records what it is asked.
class FakeFeed final : public alarms::AlarmFeed {
public:
    // The listener is dropped, so nothing is ever pushed: the routes see only what they ask for.
    void subscribe(Listener) override {}
    // Every id is answered as known, but only kDevice has a standing alarm. The failure flag is
    // not looked at here, which keeps this list available when the event log fails.
    alarms::DeviceAlarms standing(unsigned int data_id) const override {
        alarms::DeviceAlarms d;
        d.known = true;
        d.last_seen = "2027-01-03 13:00:00";
        if (data_id == kDevice) {
            alarms::ActiveAlarm a;
            a.raised.data_id = kDevice;
            a.raised.alarm = a.raised.name = "主路防雷告警";
            a.raised.time = d.last_seen;
            d.active.push_back(a);
        }
        return d;
    }
    // Neither the device nor the time range filters the rows; only the limit does. The range is
    // checked through the recorded query instead.
    bool events(unsigned int, const alarms::EventQuery& q, std::vector<alarms::AlarmEvent>& out,
                std::string& error) const override {
        std::lock_guard<std::mutex> lock(mutex);
        asked = q;
        if (fail) {
            error = "the journal is locked";
            return false;
        }
        // Stops at the smaller of the two counts: with 3 stored, a limit of 3 gives three rows and
        // a limit of 2 would give two.
        for (std::size_t i = 0; i < stored && i < q.limit; ++i) {
            alarms::AlarmEvent e;
            // Ids count down from the newest: 3, 2, 1 for three stored events.
            e.id = static_cast<std::int64_t>(stored - i);
            e.data_id = kDevice;
            e.alarm = e.name = "主路防雷告警";
            out.push_back(e);
        }
        return true;
    }
    // Device and alarm text must both match the standing alarm. An accepted alarm is not removed,
    // so the same one can be acknowledged again, as the tests do twice in a row.
    bool acknowledge(unsigned int data_id, const std::string& alarm, const std::string& who,
                     std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (data_id != kDevice || alarm != "主路防雷告警") {
            error = "no standing alarm \"" + alarm + "\"";
            return false;
        }
        acknowledged.push_back(who);
        return true;
    }

    // Mutable because the const query method locks it and records what it was asked.
    mutable std::mutex mutex;
    mutable alarms::EventQuery asked;
    std::size_t stored = 3;
    bool fail = false;
    std::vector<std::string> acknowledged;
};

class AlarmRoutes : public ::testing::Test {
protected:
    // The feed has to be registered before the view starts. A fatal assertion in here leaves only
    // this helper, not the test that called it.
    void start(bool allow_writes, bool with_feed = true) {
        web::ViewOptions o;
        o.allow_writes = allow_writes;
        if (with_feed) view.serve_alarms(&feed);
        std::string error;
        ASSERT_TRUE(view.start(o, {{kDevice, "/dev/ttyS0", 1}, {1002, "/dev/ttyS0", 2}}, error))
            << error;
        const std::string url = view.url();
        // The last colon is the one before the port; the first belongs to the scheme.
        port = std::stoi(url.substr(url.rfind(':') + 1));
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(10, 0);
    }
    void TearDown() override { view.stop(); }
    std::string token() { return parse(client->Get("/api/devices")->body)["token"].asString(); }
    // Gives -1 when no answer came at all, which matches no expected status, so a broken
    // connection fails the check.
    int ack(const std::string& body, httplib::Headers headers, unsigned int device = kDevice) {
        const auto r = client->Post(("/api/devices/" + std::to_string(device) + "/alarms/ack").c_str(),
                                    headers, body, "application/json");
        return r ? r->status : -1;
    }

    // Declared before the view and so destroyed after it, because the view is given this object's
    // address.
    FakeFeed feed;
    web::WebView view;
    int port = 0;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(AlarmRoutes, TheLogIsTheStretchAskedAtMostTheSizeAskedAndSaysWhenThereIsMore) {
    start(false);
    // With a limit of 2 the view asks the feed for 3 and gets 3, so it shows two events and sets
    // the flag for more.
    auto r = client->Get("/api/devices/1001/alarms?since=100&until=200&limit=2");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    Json::Value v = parse(r->body);
    EXPECT_EQ(feed.asked.since, 100);
    EXPECT_EQ(feed.asked.until, 200);
    EXPECT_EQ(feed.asked.limit, 3u) << "one more than asked tells whether there is more";
    EXPECT_EQ(v["events"].size(), 2u);
    EXPECT_TRUE(v["more"].asBool());
    EXPECT_TRUE(v["known"].asBool());
    ASSERT_EQ(v["active"].size(), 1u);
    EXPECT_EQ(v["active"][0]["alarm"].asString(), "主路防雷告警");

    // Without parameters all three stored events fit under the default limit, so nothing more is
    // announced.
    r = client->Get("/api/devices/1001/alarms");
    v = parse(r->body);
    EXPECT_EQ(v["until"].asInt64() - v["since"].asInt64(), 86400) << "the last day by default";
    EXPECT_EQ(v["events"].size(), 3u);
    EXPECT_FALSE(v["more"].asBool());

    // Only the event query fails now; the standing alarms come from another call, so the answer
    // stays 200 with the error beside them.
    feed.fail = true;
    r = client->Get("/api/devices/1001/alarms");
    ASSERT_EQ(r->status, 200) << "what stands is still told";
    v = parse(r->body);
    EXPECT_EQ(v["events_error"].asString(), "the journal is locked");
    EXPECT_EQ(v["active"].size(), 1u);

    // Each path breaks one rule: a reversed range, a negative or exponent time, a limit too small
    // or too large, an unknown device. The id 1001x must not be read as 1001 with its tail
    // ignored.
    const struct {
        const char* path;
        int status;
    } bad[] = {
        {"/api/devices/1001/alarms?since=300&until=200", 400},
        {"/api/devices/1001/alarms?since=-5", 400},
        {"/api/devices/1001/alarms?since=1e3", 400},
        {"/api/devices/1001/alarms?limit=0", 400},
        {"/api/devices/1001/alarms?limit=5001", 400},
        {"/api/devices/9999/alarms", 404},
        {"/api/devices/1001x/alarms", 404},
    };
    for (const auto& b : bad) {
        r = client->Get(b.path);
        ASSERT_TRUE(r) << b.path;
        EXPECT_EQ(r->status, b.status) << b.path << ": " << r->body;
        EXPECT_TRUE(parse(r->body)["error"].isString()) << b.path;
    }
}

TEST_F(AlarmRoutes, AnAcknowledgementNeedsWritesTheTokenAndThisPageAndKeepsItsNameClean) {
    start(true);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The origin must carry the port too, as it names this very server.
    const httplib::Headers good{{"X-Tarvex-Token", token()}, {"Origin", base}};
    // Each case spoils one part of a good request, so the status tells which check refused it: 403
    // for token or origin, 404 for the device, 400 for the body, 409 when the feed finds no such
    // standing alarm.
    const struct {
        const char* what;
        std::string body;
        httplib::Headers headers;
        unsigned int device;
        int status;
    } cases[] = {
        {"no token", R"({"alarm": "主路防雷告警", "who": "a"})", {{"Origin", base}}, kDevice, 403},
        {"a wrong token", R"({"alarm": "主路防雷告警", "who": "a"})",
         {{"X-Tarvex-Token", "0123"}, {"Origin", base}}, kDevice, 403},
        {"another site", R"({"alarm": "主路防雷告警", "who": "a"})",
         {{"X-Tarvex-Token", token()}, {"Origin", "http://evil.example"}}, kDevice, 403},
        {"no such device", R"({"alarm": "主路防雷告警", "who": "a"})", good, 9999, 404},
        {"no JSON", "alarm=1", good, kDevice, 400},
        {"an alarm that is no text", R"({"alarm": 7, "who": "a"})", good, kDevice, 400},
        {"a name that is no text", R"({"alarm": "主路防雷告警", "who": ["a"]})", good, kDevice, 400},
        {"a name too long", R"({"alarm": "主路防雷告警", "who": ")" + std::string(65, 'x') + "\"}",
         good, kDevice, 400},
        {"nothing stands so", R"({"alarm": "主路开关告警", "who": "a"})", good, kDevice, 409},
    };
    for (const auto& c : cases) EXPECT_EQ(ack(c.body, c.headers, c.device), c.status) << c.what;
    EXPECT_TRUE(feed.acknowledged.empty());

    // The escapes are decoded by the JSON parser into a bell, a newline and an escape character.
    // Those three are dropped, while the printable rest of the colour sequence stays as text.
    EXPECT_EQ(ack(R"({"alarm": "主路防雷告警", "who": "王工\u0007\n\u001b[31m"})", good), 200);
    // Leaving the name out is allowed, unlike a name of the wrong type; a default is recorded
    // instead.
    EXPECT_EQ(ack(R"({"alarm": "主路防雷告警"})", good), 200);
    ASSERT_EQ(feed.acknowledged.size(), 2u);
    EXPECT_EQ(feed.acknowledged[0], "王工[31m") << "control characters are not kept";
    EXPECT_EQ(feed.acknowledged[1], "web view");
}

TEST_F(AlarmRoutes, WithoutWritesOrAJournalThereIsNothingToAcknowledge) {
    start(false);
    EXPECT_EQ(ack(R"({"alarm": "主路防雷告警", "who": "a"})", {}), 403);
    view.stop();
    // This view never gets a feed, so the alarm route answers 404 even for a device it has. It is
    // local to the test, so the fixture's teardown does not stop it.
    web::WebView bare;
    web::ViewOptions o;
    std::string error;
    ASSERT_TRUE(bare.start(o, {{kDevice, "/dev/ttyS0", 1}}, error)) << error;
    const std::string url = bare.url();
    httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    const auto r = c.Get("/api/devices/1001/alarms");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    bare.stop();
    EXPECT_TRUE(feed.acknowledged.empty());
}

}  // namespace
