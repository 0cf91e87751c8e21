// The MQTT output end to end: tarvex-host polling the simulator over Modbus TCP and
// publishing to a real broker (Debian's mosquitto on a free loopback port), as a hub sees
// it: the round's document, the last will when the host dies, writes from the broker.

#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <json/writer.h>

#include <httplib.h>

#include "e2e_support.h"
#include "servers.h"

namespace {

using namespace std::chrono_literals;
using outputs_test::Broker;
using outputs_test::Listener;
using outputs_test::Process;

// The condition is tested before the clock, so it gets at least one try even with a limit of zero,
// and one more after the last sleep. The limit isn't a hard bound: a condition that blocks runs
// past it. The steady clock keeps changes to the system time from cutting a wait short or
// stretching it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Each test gets its own directory, broker and simulator, so messages retained by one test can't
// reach another. The directory is declared first and thus destroyed last, after the two servers
// that were started in it.
class MqttBenchHost : public ::testing::Test {
protected:
    // A fatal failure here keeps GoogleTest from running the test body, so no test starts against
    // a server that isn't up.
    void SetUp() override {
        std::string why = outputs_test::missing_program("mosquitto", "mosquitto");
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_TRUE(broker.start(scratch.path() / "broker", {}, why)) << why;
        // Port 0 lets the system pick a free one; poll() then asks the simulator for what it got.
        ASSERT_TRUE(sim.start(
            scratch.path(),
            {"--tcp", "127.0.0.1:0", "--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"},
            why))
            << why;
    }
    // Builds the host's full argument list, program first. The extra options go at the end, so a
    // single-valued option repeated there replaces the one given here.
    std::vector<std::string> poll(const std::vector<std::string>& extra) const {
        std::vector<std::string> argv{
            e2e::host_program(), "poll",  "--plugin",     e2e::plugin_path(), "--tcp",
            sim.port(),          "--out", out().string(), "--mqtt",           broker.url()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    e2e::fs::path out() const { return scratch.path() / "out"; }
    std::string host_log() const { return e2e::read_text(scratch.path() / "host.log"); }

    e2e::Scratch scratch;
    Broker broker;
    e2e::Simulator sim;
};

TEST_F(MqttBenchHost, AHubFindsTheRoundsDocument) {
    // A single round that has ended before the hub connects: whatever the hub sees must have been
    // kept by the broker.
    const e2e::RunResult r = e2e::run(poll({"--rounds", "1"}), scratch.path(), 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" message(s) published, 0 dropped"), std::string::npos) << r.out;
    // A hub that starts now: everything it needs is retained on the broker.
    Listener hub;
    std::string why;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
    // 154 configs, the state, the availability and the alarms standing.
    ASSERT_TRUE(hub.wait([](const auto& m) { return m.size() >= 157; }, 5s))
        << hub.messages().size();
    // Holds the latest payload for each topic, so the checks below don't depend on the order in
    // which the messages arrived.
    const auto last = hub.last();
    ASSERT_EQ(last.count("tarvex/1001/state"), 1u);
    ASSERT_EQ(last.count("tarvex/1001/alarms"), 1u);
    EXPECT_TRUE(e2e::parse_json(last.at("tarvex/1001/alarms"))["known"].asBool());
    const Json::Value document = e2e::parse_json(e2e::read_text(out() / "document-1001.json"));
    // The compact state: the announced entities' values at their resolution, in UTF-8.
    const std::string& text = last.at("tarvex/1001/state");
    EXPECT_LE(text.size(), 8192u);
    // Names and texts must arrive as UTF-8 characters, not as JSON escapes, which take six bytes
    // each.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    const Json::Value state = e2e::parse_json(text);
    EXPECT_EQ(state.size(), 154u);
    for (const auto& name : state.getMemberNames()) {
        ASSERT_TRUE(document.isMember(name)) << name;
        if (document[name].isNumeric()) {
            // The state is rounded and the document isn't. Rounding to one decimal moves a value
            // by at most 0.05, and the remaining 0.001 absorbs floating-point error.
            EXPECT_NEAR(state[name].asDouble(), document[name].asDouble(), 0.051) << name;
        } else if (name != "更新时间") {
            // Everything that isn't a number must match exactly, apart from the update time, which
            // is left out of the comparison.
            EXPECT_EQ(state[name], document[name]) << name;
        }
    }
    EXPECT_EQ(last.at("tarvex/1001/availability"), "offline");  // a clean stop
    std::size_t configs = 0;
    for (const auto& [topic, payload] : last) {
        // Compares at position 0 only, so this is a prefix test that leaves the host's own tarvex
        // topics out of the count.
        if (topic.rfind("homeassistant/", 0) != 0) continue;
        ++configs;
        const Json::Value c = e2e::parse_json(payload);
        EXPECT_EQ(c["state_topic"].asString(), "tarvex/1001/state") << topic;
        EXPECT_TRUE(document.isMember(c["name"].asString())) << topic;
    }
    EXPECT_EQ(configs, 154u);
}

// The hub subscribes before the host starts, so it sees the change to online and then to offline.
// SIGKILL can't be caught, which leaves the host no chance to publish anything itself.
TEST_F(MqttBenchHost, TheLastWillWhenTheHostIsKilled) {
    Listener hub;
    std::string why;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/availability", why)) << why;
    Process host;
    ASSERT_TRUE(host.start(poll({"--rounds", "0"}), scratch.path() / "host.log"));
    // Indexing a topic that hasn't arrived gives an empty string, so the comparison is simply
    // false until the message comes.
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 20s))
        << host_log();
    host.signal(SIGKILL);
    host.wait(5s);
    // No clean stop: the broker publishes the connection's will.
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 10s))
        << host_log();
    // The first hub was connected when the will went out and got it live. Only a subscriber that
    // comes afterwards shows that the broker kept the will, which the retained mark on its first
    // message confirms.
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "tarvex/1001/availability", why, false, "late")) << why;
    ASSERT_TRUE(late.wait([](const auto& m) { return !m.empty(); }, 5s));
    EXPECT_EQ(late.messages()[0].payload, "offline");
    EXPECT_TRUE(late.messages()[0].retained);
}

// Even without the option the host answers a write on the result topic, with an error that names
// the option to give. The second pass repeats the same write with it and follows the value from
// the result to the next state and the log.
TEST_F(MqttBenchHost, WritesOnlyWithTheOptionAndTheirOutcome) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "with --mqtt-allow-writes" : "without it");
        Listener hub;
        std::string why;
        ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/#", why, false,
                                allowed ? "hub-allowed" : "hub"))
            << why;
        std::vector<std::string> extra{"--rounds", "0", "--mqtt-discovery", "none"};
        if (allowed) extra.push_back("--mqtt-allow-writes");
        Process host;
        ASSERT_TRUE(host.start(poll(extra), scratch.path() / "host.log"));
        // The write must wait for this: the broker doesn't hold an ordinary message for a host
        // that has yet to subscribe. Waiting for "online" rather than for any message matters in
        // the second pass, where "offline" is still retained from the first.
        ASSERT_TRUE(
            wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 20s))
            << host_log();
        // Cabinet temperature: one register word.
        ASSERT_TRUE(hub.publish("tarvex/1001/write", R"({"address":424,"value":31})"));
        ASSERT_TRUE(
            wait_until([&] { return hub.last().count("tarvex/1001/write/result") == 1; }, 15s))
            << host_log();
        const Json::Value result = e2e::parse_json(hub.last()["tarvex/1001/write/result"]);
        if (!allowed) {
            EXPECT_NE(result["error"].asString().find("--mqtt-allow-writes"), std::string::npos)
                << result;
        } else {
            EXPECT_EQ(result["outcome"].asInt(), 1) << result;
            EXPECT_EQ(result["result"].asString(), "confirmed") << result;
            EXPECT_EQ(result["code"].asInt(), 206) << result;
            // The next round's state shows it.
            EXPECT_TRUE(wait_until(
                [&] {
                    // The state may not have arrived yet, and an empty text isn't JSON, so it is
                    // tested before parsing.
                    const auto s = hub.last()["tarvex/1001/state"];
                    return !s.empty() && e2e::parse_json(s)["柜内温度"].asDouble() == 31.0;
                },
                10s));
            EXPECT_NE(
                host_log().find("mqtt: write of 1 register(s) from 424 (code 206) for data id "
                                "1001: outcome 1, confirmed"),
                std::string::npos)
                << host_log();
        }
        // Unlike SIGKILL above, SIGTERM must lead to an orderly end with status 0.
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait(15s), 0) << host_log();
        std::error_code ec;
        // Removed so that the second pass reads only its own host's lines. The form with an error
        // code doesn't throw.
        e2e::fs::remove(scratch.path() / "host.log", ec);
    }
}

// A second broker that demands a login runs next to the fixture's. The host must give up before
// the first round, with one line on the error stream, instead of polling on without the output it
// was asked for.
TEST_F(MqttBenchHost, AWrongPasswordStopsTheHostWithOneLine) {
    outputs_test::Broker guarded;
    outputs_test::BrokerOptions login;
    login.user = "bench";
    login.password = "right horse";
    std::string why;
    ASSERT_TRUE(guarded.start(scratch.path() / "guarded", login, why)) << why;
    // The right and the wrong password share the word "horse", so one search through both streams
    // below would find either of them.
    outputs_test::write_text(scratch.path() / "password", "wrong horse\n");
    // poll() fills in the URL of the fixture's open broker, which is then overwritten in place
    // with that of the guarded one.
    auto argv = poll({"--rounds", "1", "--mqtt-user", "bench", "--mqtt-password-file",
                      (scratch.path() / "password").string()});
    *std::find(argv.begin(), argv.end(), broker.url()) = guarded.url();
    const e2e::RunResult r = e2e::run(argv, scratch.path(), 30s);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("refused the connection"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("horse"), std::string::npos) << "the password shown";
    EXPECT_EQ(r.out.find("round 1"), std::string::npos) << "polled without its output";
    EXPECT_EQ(r.out.find("mqtt"), std::string::npos) << r.out;
}

#if TARVEX_VIEW_SERVES_ROUTES
// A real Prometheus scrapes the live view's /metrics while the host polls the simulator.
TEST(MetricsBenchHost, PrometheusHasTheRoundsValue) {
    const std::string missing = outputs_test::missing_program("prometheus", "prometheus");
    ASSERT_TRUE(missing.empty()) << missing;
    e2e::Scratch scratch;
    e2e::Simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(
        scratch.path(),
        {"--tcp", "127.0.0.1:0", "--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"},
        why))
        << why;
    // Chosen here rather than by the host, because the HTTP client and Prometheus both have to be
    // told the port.
    const int port = outputs_test::free_port();
    const auto out = scratch.path() / "out";
    Process host;
    ASSERT_TRUE(host.start(
        {e2e::host_program(), "poll", "--plugin", e2e::plugin_path(), "--tcp", sim.port(), "--out",
         out.string(), "--http", "127.0.0.1:" + std::to_string(port)},
        scratch.path() / "host.log"));
    const auto log = [&] { return e2e::read_text(scratch.path() / "host.log"); };
    httplib::Client client("127.0.0.1", port);
    std::string text;
    // A failed request only means the server isn't listening yet, so it counts as not done. The
    // text keeps the last good page, which the checks below read.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto res = client.Get("/metrics");
            if (!res || res->status != 200) return false;
            text = res->body;
            // The history sink saves on a thread of its own, a moment after the round.
            return text.find("tarvex_voltage_volts") != std::string::npos &&
                   text.find("tarvex_history_rows_saved_total") != std::string::npos;
        },
        20s))
        << log();
    EXPECT_NE(text.find("tarvex_device_up{data_id=\"1001\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tarvex_history_rows_saved_total{data_id=\"1001\"} "), std::string::npos)
        << text;

    outputs_test::Prometheus prometheus;
    ASSERT_TRUE(prometheus.start(scratch.path() / "prometheus", port, why)) << why;
    std::string value;
    // The result isn't used: the value itself tells whether the wait succeeded. Prometheus scrapes
    // at its own pace, so the query stays empty until the first scrape is stored.
    wait_until(
        [&] {
            value = prometheus.query(
                "tarvex_voltage_volts{data_id=\"1001\",signal=\"A面进线A相电压\"}", why);
            return !value.empty();
        },
        30s);
    ASSERT_FALSE(value.empty()) << why;
    const Json::Value document = e2e::parse_json(e2e::read_text(out / "document-1001.json"));
    // The reading in the single precision the unit gives it.
    EXPECT_EQ(static_cast<float>(std::stod(value)), document["A面进线A相电压"].asFloat());
    // In PromQL a comparison drops the series that don't satisfy it, so an answer that isn't empty
    // already proves the counter is above zero.
    EXPECT_EQ(prometheus.query("tarvex_rounds_completed_total{data_id=\"1001\"} > 0", why).empty(),
              false)
        << why;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(15s), 0) << log();
}
#endif

}  // namespace
