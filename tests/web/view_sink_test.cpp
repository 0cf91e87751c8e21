// The live view as a sink of the poll session: reports in, writes out through the
// session's queue, other outputs' resources served beside the page.

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "runtime/plugin_loader.h"
#include "sinks/view_sink.h"

namespace {

using namespace std::chrono_literals;

// Takes one view sink through a poll session's life in a single test: start, a cached and a live
// report, a write, the pause between rounds, stop. The context is built by hand, so the test plays
// the session: it collects the printed address, holds the queued writes and answers them from a
// second thread. An HTTP client looks at the result after each step. The steps depend on their
// order, since the port comes from the printed line and the write needs the token served with the
// device list.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &why)) << text;
    return v;
}

// Builds the same document twice, as a JSON tree and as text, and the two must agree. The text has
// six decimals, so 230.5 becomes 230.500000 and still parses back to exactly 230.5. Only a live
// round gets round number 1; a cached one keeps 0.
bench::RoundReport completed(bench::ReportKind kind, const std::string& time, double volts) {
    bench::RoundReport r;
    r.kind = kind;
    r.round = kind == bench::ReportKind::Round ? 1 : 0;
    r.data_id = 1001;
    r.outcome = runtime::DeviceOutcome::Completed;
    auto doc = std::make_shared<Json::Value>(Json::objectValue);
    (*doc)["A面进线A相电压"] = volts;
    (*doc)["A面出线第1路SD开关状态"] = 1.0;
    (*doc)["更新时间"] = time;
    r.document = doc;
    r.text = std::make_shared<const std::string>("{\"A面进线A相电压\":" + std::to_string(volts) +
                                                 ",\"A面出线第1路SD开关状态\":1.0,\"更新时间\":\"" +
                                                 time + "\"}");
    return r;
}

TEST(ViewSink, ReportsWritesAndOtherRoutes) {
    runtime::Plugin no_plugin;  // no history: nothing to decode
    web::ViewOptions o;
    o.allow_writes = true;
    web::ViewSink sink(o, no_plugin);

    // The context holds plain pointers to these locals, so they have to stay alive for as long as
    // the sink runs.
    bench::SinkFaults faults;
    bench::HostFigures figures;
    bench::HttpRoutes routes;
    bench::SinkContext context;
    context.faults = &faults;
    context.figures = &figures;
    context.routes = &routes;
    std::string printed;
    // The address is learned only from what the sink prints, so the lines are collected here.
    context.print = [&](const std::string& line) { printed += line; };
    std::vector<std::pair<bench::WriteRequest, std::function<void(const bench::WriteAnswer&)>>>
        queued;
    std::mutex queue_mutex;
    // Runs while the client waits in its post, and the session thread empties the same list, hence
    // the lock. Returning true accepts the write; the outcome follows later through the stored
    // callback.
    context.queue_write = [&](bench::WriteRequest w,
                              std::function<void(const bench::WriteAnswer&)> done) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queued.emplace_back(std::move(w), std::move(done));
        return true;
    };
    bench::SinkDevice device;
    device.data_id = 1001;
    device.line = "/dev/ttyUSB0";
    device.unit = 1;
    std::string error;
    ASSERT_TRUE(sink.start({device}, context, error)) << error;
    // The metrics output registers its page after the view has started.
    routes.get("/metrics", [] { return bench::HttpAnswer{200, "text/plain", "tarvex_up 1\n"}; });
    const auto at = printed.find("http://");
    ASSERT_NE(at, std::string::npos) << printed;
    // Cuts the address at the end of its line, so that text printed after it does not reach the
    // port number.
    const std::string url = printed.substr(at, printed.find('\n', at) - at);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);

    // The history's last record handed back at start: shown, but not current.
    sink.report(completed(bench::ReportKind::Cache, "2026-12-21 9:39:13", 229.5));
    Json::Value d = parse(c.Get("/api/devices")->body)["devices"][0];
    EXPECT_EQ(d["state"].asString(), "cached");
    EXPECT_TRUE(d["stale"].asBool());
    // A cached record does not count as a round.
    EXPECT_EQ(d["rounds"].asUInt(), 0u);
    sink.report(completed(bench::ReportKind::Round, "2026-12-21 9:40:01", 230.5));
    d = parse(c.Get("/api/devices")->body)["devices"][0];
    EXPECT_EQ(d["state"].asString(), "completed");
    EXPECT_FALSE(d["stale"].asBool());
    EXPECT_EQ(parse(c.Get("/api/devices/1001/document")->body)["A面进线A相电压"].asDouble(), 230.5);
    // Each signal maps to an array with its kind first and its unit second.
    const Json::Value signals = parse(c.Get("/api/devices/1001/signals")->body);
    EXPECT_EQ(signals["A面进线A相电压"][1].asString(), "V");
    EXPECT_EQ(signals["A面出线第1路SD开关状态"][0].asString(), "switch");

    // Answered on the view's own port, although the route was added after the start.
    auto metrics = c.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->body, "tarvex_up 1\n");

    // A write goes to the session's queue; one that could not be sent says so.
    const std::string token = parse(c.Get("/api/devices")->body)["token"].asString();
    // The post below blocks until its callback is called, so the answer must come from another
    // thread. The loop gives up after 500 waits of 10 ms, about 5 seconds and within the client's
    // 10, so the join cannot hang if no write arrives.
    std::thread session([&] {
        for (int i = 0; i < 500; ++i) {
            std::function<void(const bench::WriteAnswer&)> done;
            {
                std::lock_guard<std::mutex> lock(queue_mutex);
                if (!queued.empty()) {
                    EXPECT_EQ(queued[0].first.origin, "web view");
                    EXPECT_EQ(queued[0].first.address, 424);
                    // The callback is copied out before the list is cleared, and called only after
                    // the lock is released.
                    done = queued[0].second;
                    queued.clear();
                }
            }
            if (done) {
                bench::WriteAnswer a;
                a.sent = false;
                a.error = "line /dev/ttyUSB0 is down: reopening";
                // Lets the waiting request finish; the thread then ends, having answered one
                // write.
                done(a);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    auto w = c.Post("/api/devices/1001/write", {{"X-Tarvex-Token", token}},
                    R"({"address":424,"values":[31]})", "application/json");
    // Joined before any fatal assertion: leaving the test with a joinable thread would terminate
    // the program.
    session.join();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 503) << w->body;
    const Json::Value answer = parse(w->body);
    EXPECT_FALSE(answer["sent"].asBool());
    // The view puts its own words in front of the session's reason, so both are looked for
    // together.
    EXPECT_NE(answer["error"].asString().find("not sent: line /dev/ttyUSB0 is down"),
              std::string::npos);

    // Between rounds the view's own figures reach the host's, for the metrics output.
    struct Idle : bench::QuietTime {
        // Only needed to complete the interface; it hands back a default answer.
        bench::WriteAnswer write(const bench::WriteRequest&) override { return {}; }
        std::chrono::steady_clock::time_point next_round() const override {
            // Counted from the moment of the call, so the next round is always a second away.
            return std::chrono::steady_clock::now() + 1s;
        }
    } idle;
    sink.between_rounds(idle);
    // Flags gathered over the whole snapshot, so neither the order of the figures nor others among
    // them matter. The refusals must also be typed as a counter.
    bool streams = false, refused = false;
    for (const auto& f : figures.snapshot()) {
        streams = streams || f.name == "tarvex_view_event_streams";
        refused = refused || (f.name == "tarvex_view_event_streams_refused_total" &&
                              f.type == bench::HostFigures::Type::Counter);
    }
    EXPECT_TRUE(streams);
    EXPECT_TRUE(refused);
    sink.stop();
}

}  // namespace
