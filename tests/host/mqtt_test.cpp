// The MQTT output against a real broker (Debian's mosquitto on a free loopback port): what
// a hub reads (discovery configs, state, availability), a broker that goes away and comes
// back, a backlog that overflows, TLS, logins and writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "servers.h"
#include "sinks/mqtt_discovery.h"
#include "sinks/mqtt_options.h"
#include "sinks/mqtt_sink.h"
#include "sinks/mqtt_url.h"

namespace {

using namespace std::chrono_literals;
using outputs_test::Broker;
using outputs_test::BrokerOptions;
using outputs_test::Listener;
using outputs_test::Scratch;

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string why;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &why)) ADD_FAILURE() << "not JSON: " << why;
    return v;
}

// The document a real round gave: the simulator's scenario through the plug-in (code 801).
const std::string& document_text() {
    static const std::string text =
        outputs_test::read_text(std::string(TARVEX_TEST_DATA) + "/document-1001.json");
    return text;
}

const Json::Value& document() {
    static const Json::Value doc = parse(document_text());
    return doc;
}

// The document of round n: the fixture with its round time changed, so rounds differ.
std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const Json::Value>> round_document(
    std::uint64_t n) {
    Json::Value doc = document();
    doc["更新时间"] = "2026-12-21 9:0:" + std::to_string(n);
    Json::FastWriter w;
    return {std::make_shared<const std::string>(w.write(doc)),
            std::make_shared<const Json::Value>(doc)};
}

bench::RoundReport completed(std::uint64_t round, std::size_t device = 0,
                             unsigned int data_id = 1001) {
    bench::RoundReport r;
    r.kind = round == 0 ? bench::ReportKind::Cache : bench::ReportKind::Round;
    r.round = round;
    r.label = round == 0 ? "cache" : "round " + std::to_string(round);
    r.device = device;
    r.data_id = data_id;
    r.outcome = runtime::DeviceOutcome::Completed;
    auto [text, doc] = round_document(round);
    r.text = text;
    r.document = doc;
    r.at = std::chrono::system_clock::now();
    return r;
}

bench::RoundReport failed(std::uint64_t round) {
    bench::RoundReport r;
    r.round = round;
    r.label = "round " + std::to_string(round);
    r.data_id = 1001;
    r.outcome = runtime::DeviceOutcome::Failed;
    r.failure = "read of block 12: timeout";
    return r;
}

// What the session hands a sink, with the console and the write queue recorded.
struct Context {
    bench::SinkFaults faults;
    bench::HostFigures figures;
    bench::SinkContext context;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<bench::WriteRequest> writes;
    bench::WriteAnswer answer{true, 206, 1, ""};

    Context() {
        context.faults = &faults;
        context.figures = &figures;
        context.print = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
        context.queue_write = [this](bench::WriteRequest w,
                                     std::function<void(const bench::WriteAnswer&)> done) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                writes.push_back(w);
            }
            done(answer);
            return true;
        };
    }
    std::string console() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& l : lines) all += l;
        return all;
    }
    double figure(const std::string& name) {
        for (const auto& f : figures.snapshot())
            if (f.name == name) {
                double sum = 0;
                for (const auto& s : f.samples) sum += s.value;
                return sum;
            }
        return -1;
    }
};

std::vector<bench::SinkDevice> devices(std::vector<unsigned int> ids = {1001}) {
    std::vector<bench::SinkDevice> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        bench::SinkDevice d;
        d.index = i;
        d.data_id = ids[i];
        d.line = "tcp 127.0.0.1:1502";
        d.unit = static_cast<int>(i + 1);
        out.push_back(d);
    }
    return out;
}

bench::MqttOptions options_for(const Broker& broker) {
    bench::MqttOptions o;
    std::string error;
    EXPECT_TRUE(bench::parse_mqtt_url(broker.url(), o.connection.url, error)) << error;
    return o;
}

std::set<std::string> config_topics(const std::map<std::string, std::string>& last,
                                    const std::string& node) {
    std::set<std::string> out;
    for (const auto& kv : last)
        if (kv.first.rfind("homeassistant/", 0) == 0 &&
            kv.first.find("/" + node + "/") != std::string::npos)
            out.insert(kv.first);
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// --- Without a broker ---------------------------------------------------------------

TEST(MqttUrl, FormsTakenAndRefused) {
    struct Case {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
        const char* error_part;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", true, false, "127.0.0.1", 1883, ""},
        {"mqtt://broker.local:1884/", true, false, "broker.local", 1884, ""},
        {"mqtts://127.0.0.1", true, true, "127.0.0.1", 8883, ""},
        {"mqtts://[::1]:18883", true, true, "::1", 18883, ""},
        {"mqtt://[::1]", true, false, "::1", 1883, ""},
        {"http://127.0.0.1", false, false, "", 0, "mqtt://HOST"},
        {"mqtt://user:secret@127.0.0.1", false, false, "", 0, "--mqtt-password-file"},
        {"mqtt://127.0.0.1:0", false, false, "", 0, "1 to 65535"},
        {"mqtt://127.0.0.1:65536", false, false, "", 0, "1 to 65535"},
        {"mqtt://127.0.0.1:", false, false, "", 0, "empty"},
        {"mqtt://:1883", false, false, "", 0, "host is missing"},
        {"mqtt://::1:1883", false, false, "", 0, "brackets"},
        {"mqtt://127.0.0.1/tarvex", false, false, "", 0, "no path"},
    };
    for (const Case& c : cases) {
        bench::MqttUrl url;
        std::string error;
        EXPECT_EQ(bench::parse_mqtt_url(c.text, url, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(url.tls, c.tls) << c.text;
            EXPECT_EQ(url.host, c.host) << c.text;
            EXPECT_EQ(url.port, c.port) << c.text;
        } else {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << ": " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << "the password shown: " << error;
        }
    }
    bench::MqttUrl v6;
    std::string error;
    ASSERT_TRUE(bench::parse_mqtt_url("mqtts://[::1]", v6, error));
    EXPECT_EQ(v6.text(), "mqtts://[::1]:8883");
}

TEST(MqttOptions, FromTheCommandLine) {
    Scratch s;
    outputs_test::write_text(s / "pw", "s3cret\n");
    const std::string pw = (s / "pw").string();
    struct Case {
        std::vector<std::string> argv;
        const char* error_part;  // "" for accepted
    };
    const Case cases[] = {
        {{}, ""},
        {{"--mqtt", "mqtt://127.0.0.1"}, ""},
        {{"--mqtt-user", "u"}, "give --mqtt URL too"},
        {{"--mqtt-allow-writes"}, "give --mqtt URL too"},
        {{"--mqtt", "mqtt://h", "--mqtt-ca", "ca.crt"}, "mqtts://"},
        {{"--mqtt", "mqtts://h", "--mqtt-cert", "c.crt"}, "go together"},
        {{"--mqtt", "mqtt://h", "--mqtt-password-file", pw}, "needs --mqtt-user"},
        {{"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", pw + "x"},
         "No such file"},
        {{"--mqtt", "mqtt://h", "--mqtt-discovery", "some"}, "summary, all or none"},
        {{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/+/b"}, "wildcards"},
        {{"--mqtt", "mqtt://h", "--mqtt-backlog", "0"}, "from 1 to 10000000"},
        {{"--mqtt", "mqtt://user:s3cret@h"}, "--mqtt-password-file"},
        {{"--mqtt", "mqtts://h", "--mqtt-ca", "ca.crt", "--mqtt-cert", "c.crt", "--mqtt-key",
          "c.key", "--mqtt-user", "bench", "--mqtt-password-file", pw, "--mqtt-prefix", "site/2",
          "--mqtt-discovery", "all", "--mqtt-backlog", "50", "--mqtt-allow-writes"},
         ""},
    };
    const auto read = [](const std::vector<std::string>& argv, std::optional<bench::MqttOptions>& o,
                         std::string& error) {
        bench::CommandLine line;
        bench::MqttCommandLine given;
        bench::add_mqtt_options(line, given);
        if (!line.parse(argv, error)) return false;
        return bench::mqtt_options_from(given, "/out", o, error);
    };
    for (const Case& k : cases) {
        std::string error;
        std::optional<bench::MqttOptions> o;
        const bool ok = read(k.argv, o, error);
        EXPECT_EQ(ok, *k.error_part == '\0') << k.argv.size() << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(k.error_part), std::string::npos) << error;
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        }
    }
    std::string error;
    std::optional<bench::MqttOptions> o;
    ASSERT_TRUE(read(cases[std::size(cases) - 1].argv, o, error)) << error;
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->connection.url.tls);
    EXPECT_EQ(o->connection.password, "s3cret");
    EXPECT_EQ(o->connection.user, "bench");
    EXPECT_EQ(o->connection.ca_file.front(), '/');
    EXPECT_EQ(o->connection.backlog, 50u);
    EXPECT_EQ(o->prefix, "site/2");
    EXPECT_EQ(o->discovery, bench::DiscoverySet::All);
    EXPECT_TRUE(o->allow_writes);
    EXPECT_EQ(o->announced_path, "/out/mqtt-announced.json");
}

TEST(MqttPasswordFile, FirstLineOnlyAndOnlyARegularFile) {
    Scratch s;
    std::string pw, error;
    outputs_test::write_text(s / "pw", "s3cret\nsecond line\n");
    ASSERT_TRUE(bench::read_password_file((s / "pw").string(), pw, error)) << error;
    EXPECT_EQ(pw, "s3cret");
    outputs_test::write_text(s / "empty", "\n");
    EXPECT_FALSE(bench::read_password_file((s / "empty").string(), pw, error));
    EXPECT_NE(error.find("empty"), std::string::npos);
    EXPECT_FALSE(bench::read_password_file(s.path().string(), pw, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(bench::read_password_file((s / "fifo").string(), pw, error));
    EXPECT_FALSE(bench::read_password_file((s / "missing").string(), pw, error));
}

TEST(MqttWrite, RequestsAsTheViewTakesThem) {
    struct Case {
        const char* body;
        bool ok;
        int address;
        std::vector<std::uint16_t> values;
    };
    const Case cases[] = {
        {R"({"address":16,"value":1})", true, 16, {1}},
        {R"({"address":16,"values":[1,2,3]})", true, 16, {1, 2, 3}},
        {R"({"address":65535,"values":[7]})", true, 65535, {7}},
        {R"({"address":65535,"values":[7,8]})", false, 0, {}},  // past the last register
        {R"({"address":16})", false, 0, {}},
        {R"({"address":16,"value":1,"values":[1]})", false, 0, {}},
        {R"({"address":-1,"value":1})", false, 0, {}},
        {R"({"address":16,"value":65536})", false, 0, {}},
        {R"({"address":16,"value":1.5})", false, 0, {}},
        {R"({"address":"16","value":1})", false, 0, {}},
        {R"({"address":16,"values":[]})", false, 0, {}},
        {R"([16,1])", false, 0, {}},
        {"not json", false, 0, {}},
    };
    for (const Case& c : cases) {
        bench::WriteRequest w;
        std::string error;
        EXPECT_EQ(bench::parse_mqtt_write(c.body, w, error), c.ok) << c.body << ": " << error;
        if (c.ok) {
            EXPECT_EQ(w.address, c.address) << c.body;
            EXPECT_EQ(w.values, c.values) << c.body;
        } else {
            EXPECT_FALSE(error.empty()) << c.body;
        }
    }
}

TEST(MqttDiscovery, SummaryAndAllSets) {
    const bench::DiscoveryDevice d{1001, "tcp 127.0.0.1:1502", 1};
    const auto summary = bench::discovery_configs(document(), d, "tarvex", "homeassistant",
                                                  bench::DiscoverySet::Summary);
    const auto all = bench::discovery_configs(document(), d, "tarvex", "homeassistant",
                                              bench::DiscoverySet::All);
    EXPECT_TRUE(bench::discovery_configs(document(), d, "tarvex", "homeassistant",
                                         bench::DiscoverySet::None)
                    .empty());
    // 2 x 42 incoming-line measurements, 67 alarm points, the cabinet's 2 and the round time.
    EXPECT_EQ(summary.size(), 84u + 67u + 2u + 1u);
    // Every signal of the document: all members but "AlertArray".
    EXPECT_EQ(all.size(), document().size() - 1);

    std::set<std::string> topics, unique_ids;
    std::map<std::string, Json::Value> by_name;
    for (const auto& c : all) {
        topics.insert(c.topic);
        const Json::Value v = parse(c.payload);
        unique_ids.insert(v["unique_id"].asString());
        by_name[v["name"].asString()] = v;
        // The hubs' topic pattern: node and object ids in ASCII letters, digits, _ and -.
        const std::string rest = c.topic.substr(c.topic.find('/') + 1);
        const std::string component = rest.substr(0, rest.find('/'));
        EXPECT_TRUE(component == "sensor" || component == "binary_sensor") << c.topic;
        for (const char ch : rest)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' ||
                        ch == '/')
                << c.topic;
        EXPECT_EQ(v["state_topic"].asString(), "tarvex/1001/state");
        EXPECT_EQ(v["availability_topic"].asString(), "tarvex/1001/availability");
        EXPECT_EQ(v["device"]["identifiers"][0].asString(), "tarvex_1001");
        EXPECT_EQ(v["device"]["model"].asString(), "TARVEX_ORI");
    }
    EXPECT_EQ(topics.size(), all.size()) << "two signals share a config topic";
    EXPECT_EQ(unique_ids.size(), all.size()) << "two signals share a unique id";

    struct Expect {
        const char* name;
        const char* unit;
        const char* device_class;
        const char* state_class;
    };
    const Expect expects[] = {
        {"A面进线A相电压", "V", "voltage", "measurement"},
        {"B面进线C相电流", "A", "current", "measurement"},
        {"A面进线总有功功率", "kW", "power", "measurement"},
        {"A面进线A相有功电能", "kWh", "energy", "total_increasing"},
        {"柜内温度", "°C", "temperature", "measurement"},
        {"柜内湿度", "%", "humidity", "measurement"},
    };
    for (const Expect& e : expects) {
        ASSERT_TRUE(by_name.count(e.name)) << e.name;
        const Json::Value& v = by_name[e.name];
        EXPECT_EQ(v["unit_of_measurement"].asString(), e.unit) << e.name;
        EXPECT_EQ(v["device_class"].asString(), e.device_class) << e.name;
        EXPECT_EQ(v["state_class"].asString(), e.state_class) << e.name;
        EXPECT_EQ(v["value_template"].asString(),
                  std::string("{{ value_json['") + e.name + "'] }}");
    }
    for (const char* alarm : {"主路防雷告警", "主路开关状态", "B面进线报警状态接线错误"}) {
        ASSERT_TRUE(by_name.count(alarm)) << alarm;
        const Json::Value& v = by_name[alarm];
        EXPECT_EQ(v["payload_on"].asString(), "告警") << alarm;
        EXPECT_EQ(v["payload_off"].asString(), "正常") << alarm;
        EXPECT_EQ(v["device_class"].asString(), "problem") << alarm;
    }
    ASSERT_TRUE(by_name.count("更新时间"));
    EXPECT_FALSE(by_name["更新时间"].isMember("unit_of_measurement"));
    EXPECT_FALSE(by_name["更新时间"].isMember("state_class"));
}

TEST(MqttDiscovery, PrefixesAndNodes) {
    std::string error;
    EXPECT_TRUE(bench::valid_topic_prefix("tarvex", error));
    EXPECT_TRUE(bench::valid_topic_prefix("site/room 2", error));
    for (const char* bad : {"", "a/+", "#", "$SYS", "/a", "a/", "a//b"})
        EXPECT_FALSE(bench::valid_topic_prefix(bad, error)) << bad;
    EXPECT_EQ(bench::node_id("site/room 2", 7), "site_room_2_7");
    EXPECT_EQ(bench::device_topics("site/room 2", 7).state, "site/room 2/7/state");
}

// --- Against the broker -------------------------------------------------------------

class MqttBroker : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = outputs_test::missing_program("mosquitto", "mosquitto");
        ASSERT_TRUE(why.empty()) << why;
    }
    Scratch scratch;
    Broker broker;
};

TEST_F(MqttBroker, StateAndDiscoveryAreTheDocument) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
    Context c;
    auto sink = bench::make_mqtt_sink(options_for(broker));
    ASSERT_TRUE(sink->start(devices(), c.context, why)) << why;

    // The cache replay announces the device but is not published as this run's state.
    sink->report(completed(0));
    ASSERT_TRUE(hub.wait(
        [](const auto& m) {
            return std::count_if(m.begin(), m.end(), [](const auto& x) {
                       return x.topic.rfind("homeassistant/", 0) == 0;
                   }) == 154;
        },
        5s));
    EXPECT_EQ(hub.last().count("tarvex/1001/state"), 0u);
    EXPECT_EQ(hub.last()["tarvex/1001/availability"], "offline");

    sink->report(completed(1));
    ASSERT_TRUE(hub.wait([](const auto&) { return true; }, 0ms));
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 5s));
    const auto last = hub.last();
    ASSERT_EQ(last.count("tarvex/1001/state"), 1u);
    EXPECT_EQ(parse(last.at("tarvex/1001/state")), *round_document(1).second);

    // Each config's template, applied to the state, gives the document's value.
    const Json::Value state = parse(last.at("tarvex/1001/state"));
    std::size_t checked = 0;
    for (const auto& t : config_topics(last, "tarvex_1001")) {
        const Json::Value cfg = parse(last.at(t));
        const std::string name = cfg["name"].asString();
        EXPECT_EQ(cfg["value_template"].asString(), "{{ value_json['" + name + "'] }}");
        ASSERT_TRUE(state.isMember(name)) << name;
        if (name != "更新时间") {
            EXPECT_EQ(state[name], document()[name]) << name;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 154u);

    // A failed round: the retained state is the last completed round's, so the device goes
    // unavailable until a round completes again.
    sink->report(failed(2));
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 5s));
    sink->report(completed(3));
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 5s));
    EXPECT_EQ(parse(hub.last()["tarvex/1001/state"])["更新时间"].asString(), "2026-12-21 9:0:3");

    // A hub that restarts says so and gets the configs again.
    const auto configs_seen = [&] {
        const auto m = hub.messages();
        return std::count_if(m.begin(), m.end(),
                             [](const auto& x) { return x.topic.rfind("homeassistant/", 0) == 0; });
    };
    ASSERT_TRUE(hub.publish("homeassistant/status", "online"));
    ASSERT_TRUE(wait_until([&] { return configs_seen() == 2 * 154 + 1; }, 5s)) << configs_seen();

    sink->stop();
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 5s));
    // The retained messages a hub that starts now gets.
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "tarvex/#", why, false, "late")) << why;
    ASSERT_TRUE(late.wait([](const auto& m) { return m.size() >= 2; }, 5s));
    for (const auto& m : late.messages()) EXPECT_TRUE(m.retained) << m.topic;
    EXPECT_EQ(late.last()["tarvex/1001/availability"], "offline");
    // offline, 154 configs, then per round: state and online, offline, state and online;
    // the 154 configs again, offline at the stop.
    EXPECT_NE(c.console().find("mqtt: 315 message(s) published, 0 dropped, 0 reconnect(s)"),
              std::string::npos)
        << c.console();
    EXPECT_EQ(c.faults.total(), 0u);
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_published_total"), 315);
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_queued"), 0);
}

TEST_F(MqttBroker, EachDeviceIsANodeWithItsOwnAvailability) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/+/availability", why)) << why;
    Context c;
    auto sink = bench::make_mqtt_sink(options_for(broker));
    ASSERT_TRUE(sink->start(devices({1001, 1002}), c.context, why)) << why;
    sink->report(completed(1, 0, 1001));
    sink->report(completed(1, 1, 1002));
    ASSERT_TRUE(wait_until(
        [&] {
            return hub.last()["tarvex/1001/availability"] == "online" &&
                   hub.last()["tarvex/1002/availability"] == "online";
        },
        5s));
    auto failed_1002 = failed(2);
    failed_1002.device = 1;
    failed_1002.data_id = 1002;
    sink->report(completed(2, 0, 1001));
    sink->report(failed_1002);
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1002/availability"] == "offline"; }, 5s));
    EXPECT_EQ(hub.last()["tarvex/1001/availability"], "online");
    sink->stop();
    EXPECT_NE(c.console().find("mqtt data id 1001: connected"), std::string::npos);
    EXPECT_NE(c.console().find("mqtt data id 1002: connected"), std::string::npos);
}

TEST_F(MqttBroker, AnotherSetOrAnotherDeviceRemovesTheOldConfigs) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    const std::string record = (scratch / "mqtt-announced.json").string();
    const auto run = [&](bench::DiscoverySet set, unsigned int id) {
        Context c;
        auto o = options_for(broker);
        o.discovery = set;
        o.announced_path = record;
        auto sink = bench::make_mqtt_sink(o);
        std::string error;
        ASSERT_TRUE(sink->start(devices({id}), c.context, error)) << error;
        sink->report(completed(1, 0, id));
        sink->stop();
        EXPECT_EQ(c.faults.total(), 0u) << c.console();
    };
    run(bench::DiscoverySet::All, 1001);
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
    ASSERT_TRUE(
        wait_until([&] { return config_topics(hub.last(), "tarvex_1001").size() == 1018; }, 5s))
        << config_topics(hub.last(), "tarvex_1001").size();

    run(bench::DiscoverySet::Summary, 1001);
    ASSERT_TRUE(
        wait_until([&] { return config_topics(hub.last(), "tarvex_1001").size() == 154; }, 5s))
        << config_topics(hub.last(), "tarvex_1001").size();

    // 1001 no longer driven: its configs and retained topics go; 1002's come.
    run(bench::DiscoverySet::Summary, 1002);
    ASSERT_TRUE(
        wait_until([&] { return config_topics(hub.last(), "tarvex_1002").size() == 154; }, 5s));
    ASSERT_TRUE(wait_until([&] { return config_topics(hub.last(), "tarvex_1001").empty(); }, 5s));
    EXPECT_EQ(hub.last().count("tarvex/1001/state"), 0u);
    EXPECT_EQ(hub.last().count("tarvex/1001/availability"), 0u);
    // What a hub starting now finds on the broker.
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "homeassistant/#", why, false, "late")) << why;
    ASSERT_TRUE(late.wait([](const auto& m) { return m.size() >= 154; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(late.messages().size(), 154u);
}

TEST_F(MqttBroker, ARestartedBrokerGetsTheBacklog) {
    std::string why;
    BrokerOptions persistent;
    persistent.persistence = true;
    ASSERT_TRUE(broker.start(scratch / "broker", persistent, why)) << why;
    // A hub whose session the broker keeps: it gets every state, also those queued for it
    // while it was away.
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/state", why, true, "hub")) << why;
    Context c;
    auto o = options_for(broker);
    auto sink = bench::make_mqtt_sink(o);
    ASSERT_TRUE(sink->start(devices(), c.context, why)) << why;
    sink->report(completed(1));
    ASSERT_TRUE(hub.wait([](const auto& m) { return m.size() == 1; }, 5s));
    ASSERT_TRUE(wait_until([&] { return c.figure("tarvex_mqtt_messages_queued") == 0; }, 5s));

    broker.stop();
    for (std::uint64_t n = 2; n <= 4; ++n) sink->report(completed(n));
    ASSERT_TRUE(wait_until([&] { return c.console().find("lost") != std::string::npos; }, 5s))
        << c.console();
    EXPECT_GE(c.figure("tarvex_mqtt_messages_queued"), 3);
    ASSERT_TRUE(broker.restart(why)) << why;
    ASSERT_TRUE(
        wait_until([&] { return c.console().find("connected again") != std::string::npos; }, 15s))
        << c.console();
    // At least once: a state the broker had not acknowledged may come twice, and such a
    // redelivery may come after a newer state. What must hold: every state arrives, firsts
    // in the order of the rounds, and the retained state settles to the newest.
    const std::vector<std::string> rounds{"2026-12-21 9:0:1", "2026-12-21 9:0:2",
                                          "2026-12-21 9:0:3", "2026-12-21 9:0:4"};
    const auto first_arrivals = [](const std::vector<Listener::Message>& messages) {
        std::vector<std::string> times;
        for (const auto& m : messages) {
            const std::string t = parse(m.payload)["更新时间"].asString();
            if (std::find(times.begin(), times.end(), t) == times.end()) times.push_back(t);
        }
        return times;
    };
    ASSERT_TRUE(
        hub.wait([&](const auto& m) { return first_arrivals(m).size() >= rounds.size(); }, 15s))
        << hub.messages().size();
    EXPECT_EQ(first_arrivals(hub.messages()), rounds);
    // What a hub that subscribes now is handed.
    const auto retained_now = [&] {
        Listener late;
        std::string late_why;
        if (!late.connect(broker.port(), "tarvex/1001/state", late_why, false, "late"))
            return false;
        if (!late.wait([](const auto& m) { return !m.empty(); }, 5s)) return false;
        const auto m = late.messages().front();
        return m.retained && parse(m.payload)["更新时间"].asString() == rounds.back();
    };
    EXPECT_TRUE(wait_until(retained_now, 20s));
    sink->stop();
    // offline, 154 configs, 4 states, online, offline at the stop: nothing dropped.
    EXPECT_NE(c.console().find("mqtt: 161 message(s) published, 0 dropped, 1 reconnect(s)"),
              std::string::npos)
        << c.console();
    EXPECT_EQ(c.figure("tarvex_mqtt_reconnects_total"), 1);
    EXPECT_EQ(c.faults.total(), 0u);
}

TEST_F(MqttBroker, AFullBacklogDropsTheOldestStatesAndSaysSo) {
    std::string why;
    Context c;
    bench::MqttOptions o;
    ASSERT_TRUE(bench::parse_mqtt_url(
        "mqtt://127.0.0.1:" + std::to_string(outputs_test::free_port()), o.connection.url, why));
    o.connection.backlog = 10;
    o.discovery = bench::DiscoverySet::None;
    o.stop_drain = 0ms;
    auto sink = bench::make_mqtt_sink(o);
    // Nobody listens there: the host starts anyway and keeps trying.
    ASSERT_TRUE(sink->start(devices(), c.context, why)) << why;
    EXPECT_NE(c.console().find("not reachable yet"), std::string::npos) << c.console();
    for (std::uint64_t n = 1; n <= 20; ++n) sink->report(completed(n));
    sink->report(completed(21));  // the next round tells of the last one's drops
    // Each round tells of the drops since the last: 1 offline + 20 states + 1 online = 22
    // for a backlog of 10, the oldest states going first.
    EXPECT_NE(c.console().find("mqtt: 1 message(s) dropped since the last round; 0 published, "
                               "10 queued, 12 dropped in all"),
              std::string::npos)
        << c.console();
    EXPECT_EQ(c.console().find("13 dropped in all"), std::string::npos) << c.console();
    EXPECT_EQ(c.faults.counts()["mqtt"], 12u);
    const auto taken = c.faults.take_new();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NE(taken[0].find("dropped (backlog of 10 full"), std::string::npos) << taken[0];
    sink->stop();
    EXPECT_NE(c.console().find("mqtt: 10 message(s) not delivered at the stop"), std::string::npos)
        << c.console();
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_published_total"), 0);
    // 12, the state of round 21 and the offline at the stop over a full backlog, and the 10
    // left in it.
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_dropped_total"), 12 + 2 + 10);
}

TEST_F(MqttBroker, TheBacklogIsBoundedInBytesToo) {
    std::string why;
    Context c;
    bench::MqttOptions o;
    ASSERT_TRUE(bench::parse_mqtt_url(
        "mqtt://127.0.0.1:" + std::to_string(outputs_test::free_port()), o.connection.url, why));
    // Room for two documents of some 80 kB each.
    o.connection.backlog_bytes = 2 * document_text().size() + 1000;
    o.discovery = bench::DiscoverySet::None;
    o.stop_drain = 0ms;
    auto sink = bench::make_mqtt_sink(o);
    ASSERT_TRUE(sink->start(devices(), c.context, why)) << why;
    for (std::uint64_t n = 1; n <= 6; ++n) sink->report(completed(n));
    // offline, online and the last two states wait; four states went.
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_queued"), 4);
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_dropped_total"), 4);
    sink->stop();
}

TEST_F(MqttBroker, AWrongPasswordIsRefusedInOneLine) {
    std::string why;
    BrokerOptions login;
    login.user = "bench";
    login.password = "right horse";
    ASSERT_TRUE(broker.start(scratch / "broker", login, why)) << why;
    for (const bool right : {false, true}) {
        Context c;
        auto o = options_for(broker);
        o.connection.user = "bench";
        o.connection.password = right ? "right horse" : "wrong horse";
        auto sink = bench::make_mqtt_sink(o);
        std::string error;
        const bool started = sink->start(devices(), c.context, error);
        EXPECT_EQ(started, right) << error;
        if (!right) {
            EXPECT_NE(error.find("refused the connection"), std::string::npos) << error;
            EXPECT_NE(error.find("--mqtt-password-file"), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            EXPECT_EQ(error.find("horse"), std::string::npos) << "the password shown: " << error;
            EXPECT_EQ(c.console().find("horse"), std::string::npos);
        } else {
            sink->report(completed(1));
            ASSERT_TRUE(wait_until(
                [&] { return c.figure("tarvex_mqtt_messages_published_total") >= 157; }, 5s));
            sink->stop();
        }
    }
}

TEST_F(MqttBroker, TlsWithTheTestCa) {
    std::string why;
    outputs_test::Certificates certs;
    ASSERT_TRUE(outputs_test::make_certificates(scratch / "tls", certs, why)) << why;
    BrokerOptions tls;
    tls.tls = &certs;
    ASSERT_TRUE(broker.start(scratch / "broker", tls, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/#", why, false, "hub", &certs)) << why;

    struct Case {
        const char* name;
        std::string ca;
        bool client_cert;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {"a CA that did not sign the broker's certificate", certs.other_ca.string(), true, false,
         "certificate verify failed"},
        {"no client certificate", certs.ca.string(), false, false, "--mqtt-cert"},
        {"the test's CA and a client certificate", certs.ca.string(), true, true, ""},
    };
    for (const Case& k : cases) {
        Context c;
        auto o = options_for(broker);
        o.connection.ca_file = k.ca;
        if (k.client_cert) {
            o.connection.cert_file = certs.client_cert.string();
            o.connection.key_file = certs.client_key.string();
        }
        auto sink = bench::make_mqtt_sink(o);
        std::string error;
        EXPECT_EQ(sink->start(devices(), c.context, error), k.ok) << k.name << ": " << error;
        if (!k.ok) {
            EXPECT_NE(error.find(k.error_part), std::string::npos) << k.name << ": " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            continue;
        }
        sink->report(completed(1));
        ASSERT_TRUE(wait_until([&] { return hub.last().count("tarvex/1001/state") == 1; }, 5s));
        EXPECT_EQ(parse(hub.last()["tarvex/1001/state"]), *round_document(1).second);
        sink->stop();
    }
}

TEST_F(MqttBroker, WritesOnlyWithTheOption) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/write/result", why)) << why;
    // A command left retained on the broker must not run at each start.
    {
        Listener old;
        ASSERT_TRUE(old.connect(broker.port(), "none", why, false, "old")) << why;
        ASSERT_TRUE(old.publish("tarvex/1001/write", R"({"address":16,"value":9})", true));
        std::this_thread::sleep_for(200ms);
    }
    std::size_t answers = 0;
    const auto ask = [&](const std::string& body) {
        EXPECT_TRUE(hub.publish("tarvex/1001/write", body));
        ++answers;
        EXPECT_TRUE(hub.wait([&](const auto& m) { return m.size() >= answers; }, 5s)) << body;
        return parse(hub.messages().back().payload);
    };
    for (const bool allowed : {false, true}) {
        Context c;
        auto o = options_for(broker);
        o.allow_writes = allowed;
        o.discovery = bench::DiscoverySet::None;
        auto sink = bench::make_mqtt_sink(o);
        ASSERT_TRUE(sink->start(devices(), c.context, why)) << why;
        std::this_thread::sleep_for(300ms);  // the subscription and any retained command
        const Json::Value r = ask(R"({"address":16,"value":1})");
        if (!allowed) {
            EXPECT_NE(r["error"].asString().find("--mqtt-allow-writes"), std::string::npos) << r;
            EXPECT_TRUE(c.writes.empty());
        } else {
            EXPECT_EQ(r["outcome"].asInt(), 1) << r;
            EXPECT_EQ(r["result"].asString(), "confirmed") << r;
            EXPECT_EQ(r["code"].asInt(), 206) << r;
            ASSERT_EQ(c.writes.size(), 1u);
            EXPECT_EQ(c.writes[0].data_id, 1001u);
            EXPECT_EQ(c.writes[0].address, 16);
            EXPECT_EQ(c.writes[0].values, std::vector<std::uint16_t>{1});
            EXPECT_EQ(c.writes[0].origin, "mqtt");
            EXPECT_NE(c.console().find("whoever may publish there can write"), std::string::npos);

            EXPECT_FALSE(ask(R"({"address":16})")["error"].asString().empty());
            c.answer = {false, 0, -1, "the line is down"};
            EXPECT_EQ(ask(R"({"address":16,"values":[1,2]})")["error"].asString(),
                      "the line is down");
            EXPECT_EQ(c.writes.size(), 2u);
        }
        sink->stop();
    }
}

}  // namespace
