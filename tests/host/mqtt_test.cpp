// The MQTT output against a real broker (Debian's mosquitto on a free loopback port): what
// a hub reads (discovery configs checked against the hub's documented schema, the compact
// state, availability), a broker that goes away and comes back without what it held, a
// hub that restarts, a backlog that overflows, TLS, logins and writes from the hub.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "alarms/alarm_event.h"
#include "servers.h"
#include "signal_units.h"
#include "sinks/mqtt/mqtt_discovery.h"
#include "sinks/mqtt/mqtt_options.h"
#include "sinks/mqtt/mqtt_sink.h"
#include "sinks/mqtt/mqtt_state.h"
#include "sinks/mqtt/mqtt_url.h"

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

// The document of round n: the fixture with its round time changed, so rounds differ, and
// with its A-phase voltage changed too unless `same_values`.
std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const Json::Value>> round_document(
    std::uint64_t n, bool same_values = false) {
    Json::Value doc = document();
    doc["更新时间"] = "2026-12-21 9:0:" + std::to_string(n);
    if (!same_values) doc["A面进线A相电压"] = 230.0 + static_cast<double>(n);
    Json::FastWriter w;
    return {std::make_shared<const std::string>(w.write(doc)),
            std::make_shared<const Json::Value>(doc)};
}

bench::RoundReport completed(std::uint64_t round, std::size_t device = 0,
                             unsigned int data_id = 1001, bool same_values = false) {
    bench::RoundReport r;
    r.kind = round == 0 ? bench::ReportKind::Cache : bench::ReportKind::Round;
    r.round = round;
    r.label = round == 0 ? "cache" : "round " + std::to_string(round);
    r.device = device;
    r.data_id = data_id;
    r.outcome = runtime::DeviceOutcome::Completed;
    auto [text, doc] = round_document(round, same_values);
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
        {{"--mqtt", "mqtt://h", "--mqtt-state", "small"}, "compact or full"},
        {{"--mqtt", "mqtt://h", "--mqtt-heartbeat", "-1"}, "from 0 to 86400"},
        {{"--mqtt-history"}, "give --mqtt URL too"},
        {{"--mqtt", "mqtt://user:s3cret@h"}, "--mqtt-password-file"},
        {{"--mqtt", "mqtts://h", "--mqtt-ca", "ca.crt", "--mqtt-cert", "c.crt", "--mqtt-key",
          "c.key", "--mqtt-user", "bench", "--mqtt-password-file", pw, "--mqtt-prefix", "site/2",
          "--mqtt-discovery", "all", "--mqtt-backlog", "50", "--mqtt-allow-writes",
          "--mqtt-state", "full", "--mqtt-heartbeat", "0", "--mqtt-history"},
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
    EXPECT_EQ(o->state, bench::StateForm::Full);
    EXPECT_EQ(o->heartbeat.count(), 0);
    EXPECT_TRUE(o->history);
    EXPECT_EQ(o->announced_path, "/out/mqtt-announced.json");
    // The defaults: the compact state, on change or every minute, no history.
    ASSERT_TRUE(read(cases[1].argv, o, error)) << error;
    EXPECT_EQ(o->state, bench::StateForm::Compact);
    EXPECT_EQ(o->heartbeat.count(), 60);
    EXPECT_FALSE(o->history);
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
        const char* request_id;  // as the answer carries it back; "" for none
    };
    const Case cases[] = {
        {R"({"address":16,"value":1})", true, 16, {1}, ""},
        {R"({"address":16,"values":[1,2,3]})", true, 16, {1, 2, 3}, ""},
        {R"({"address":16,"value":1,"request_id":"r-7"})", true, 16, {1}, "\"r-7\""},
        {R"({"address":16,"value":1,"request_id":42})", true, 16, {1}, "42"},
        {R"({"address":65535,"values":[7]})", true, 65535, {7}, ""},
        {R"({"address":65535,"values":[7,8]})", false, 0, {}, ""},  // past the last register
        {R"({"address":16})", false, 0, {}, ""},
        {R"({"address":16,"value":1,"values":[1]})", false, 0, {}, ""},
        {R"({"address":-1,"value":1})", false, 0, {}, ""},
        // Refused, and still answered with the caller's id.
        {R"({"address":16,"value":65536,"request_id":"r-8"})", false, 0, {}, "\"r-8\""},
        {R"({"address":16,"value":1.5})", false, 0, {}, ""},
        {R"({"address":"16","value":1})", false, 0, {}, ""},
        {R"({"address":16,"values":[]})", false, 0, {}, ""},
        {R"({"address":16,"value":1,"request_id":""})", false, 0, {}, ""},
        {R"({"address":16,"value":1,"request_id":{"a":1}})", false, 0, {}, ""},
        {R"([16,1])", false, 0, {}, ""},
        {"not json", false, 0, {}, ""},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", false, 0, {},
         ""},
    };
    for (const Case& c : cases) {
        bench::WriteRequest w;
        Json::Value id;
        std::string error;
        EXPECT_EQ(bench::parse_mqtt_write(c.body, w, id, error), c.ok) << c.body << ": " << error;
        EXPECT_EQ(id.isNull() ? "" : Json::FastWriter().write(id), *c.request_id == '\0'
                                                                      ? std::string()
                                                                      : c.request_id + std::string("\n"))
            << c.body;
        if (c.ok) {
            EXPECT_EQ(w.address, c.address) << c.body;
            EXPECT_EQ(w.values, c.values) << c.body;
        } else {
            EXPECT_FALSE(error.empty()) << c.body;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
    // What the hub's number entities send.
    const std::pair<const char*, int> words[] = {
        {"431", 431}, {"431.0", 431}, {"0", 0}, {"65535", 65535}, {"65536", -1}, {"-1", -1},
        {"1.5", -1},  {"", -1},       {"abc", -1}, {"12abc", -1}, {"nan", -1}, {"inf", -1},
        {"0x1A", -1}, {" 431", -1},   {"1e3", -1}, {"431.", 431}, {"007", 7},  {"100000", -1}};
    for (const auto& [text, want] : words) {
        std::uint16_t w = 0;
        std::string error;
        EXPECT_EQ(bench::parse_register_word(text, w, error), want >= 0) << text;
        if (want >= 0) EXPECT_EQ(w, want) << text;
        else EXPECT_NE(error.find("no whole number 0 to 65535"), std::string::npos) << error;
    }
}

TEST(MqttState, ValuesAtTheirResolutionAndTheTimeInIso) {
    struct Number {
        double value;
        int decimals;
        const char* text;
    };
    const Number numbers[] = {
        {230.84523010253906, 1, "230.8"}, {231.0, 1, "231"},   {0.10000000149011612, 3, "0.1"},
        {0.99951, 3, "1"},                 {-0.04, 1, "0"},     {49.996, 2, "50"},
        {123.44999694824219, 2, "123.45"}, {1.0, 0, "1"},      {-10.0, 1, "-10"},
        {std::nan(""), 1, "null"},        {HUGE_VAL, 2, "null"},
    };
    for (const Number& n : numbers)
        EXPECT_EQ(bench::number_at_resolution(n.value, n.decimals), n.text) << n.value;

    // The zone is the host's: pin it for the test.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    EXPECT_EQ(bench::iso_round_time("2027-1-3 11:54:9"), "2027-01-03T11:54:09+08:00");
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    EXPECT_EQ(bench::iso_round_time("2026-7-1 0:0:0"), "2026-07-01T00:00:00+02:00");  // summer
    EXPECT_EQ(bench::iso_round_time("2026-12-21 9:0:5"), "2026-12-21T09:00:05+01:00");
    for (const char* bad : {"", "2027-1-3", "2027-13-3 1:2:3", "2027-1-3 24:0:0", "x 2027-1-3 1:2:3",
                            "2027-1-3 1:2:3 later"})
        EXPECT_EQ(bench::iso_round_time(bad), "") << bad;
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(MqttState, TheCompactStateIsWhatTheEntitiesReadAndSmall) {
    const bench::StateMessage m = bench::compact_state(document(), bench::DiscoverySet::Summary);
    // The bench scenario's document is some 79 kB as code 801 gives it.
    EXPECT_GT(document_text().size(), 75000u);
    EXPECT_LE(m.text.size(), 8192u) << m.text.size();
    EXPECT_EQ(m.text.find("\\u"), std::string::npos) << "names escaped instead of UTF-8";
    const Json::Value state = parse(m.text);
    ASSERT_TRUE(state.isObject());
    // Every summary entity's value and the round time; nothing else ("AlertArray" least).
    EXPECT_EQ(state.size(), 154u);
    EXPECT_FALSE(state.isMember("AlertArray"));
    for (const auto& name : state.getMemberNames()) {
        if (name == "更新时间") continue;
        ASSERT_TRUE(document().isMember(name)) << name;
        const Json::Value& full = document()[name];
        if (full.isString()) {
            EXPECT_EQ(state[name], full) << name;
        } else {
            const int decimals = bench::signal_unit(name).decimals;
            EXPECT_NEAR(state[name].asDouble(), full.asDouble(),
                        0.5 * std::pow(10, -decimals) + 1e-9)
                << name;
        }
    }
    EXPECT_EQ(state["更新时间"].asString().size(), 25u) << state["更新时间"];
    EXPECT_EQ(state["更新时间"].asString()[10], 'T');
    // The values without the time tell a change; the time alone is none.
    auto other = document();
    other["更新时间"] = "2026-12-21 18:5:17";
    EXPECT_EQ(bench::compact_state(other, bench::DiscoverySet::Summary).values, m.values);
    other["A面进线A相电压"] = other["A面进线A相电压"].asDouble() + 1;
    EXPECT_NE(bench::compact_state(other, bench::DiscoverySet::Summary).values, m.values);
    // Noise below the resolution is none either.
    other = document();
    other["A面进线A相电压"] = other["A面进线A相电压"].asDouble() + 0.001;
    EXPECT_EQ(bench::compact_state(other, bench::DiscoverySet::Summary).values, m.values);

    // The whole document, as code 801 gave it; its round time alone is no change either.
    const bench::StateMessage full = bench::full_state(document_text(), document());
    EXPECT_EQ(full.text + "\n", document_text());
    const auto [text2, doc2] = round_document(2, true);
    const auto [text3, doc3] = round_document(3, true);
    const auto [text4, doc4] = round_document(4);
    EXPECT_EQ(bench::full_state(*text2, *doc2).values, bench::full_state(*text3, *doc3).values);
    EXPECT_NE(bench::full_state(*text3, *doc3).values, bench::full_state(*text4, *doc4).values);
    // The plan of the first document writes every later one as a pass over them all would.
    const bench::StatePlan plan(document(), bench::DiscoverySet::Summary);
    EXPECT_EQ(plan.size(), 153u);
    EXPECT_EQ(plan.state(*doc4).text, bench::compact_state(*doc4, bench::DiscoverySet::Summary).text);
}

// The hub's documented schema for what this output announces: which units each sensor
// device class takes, which state classes, and the keys each component needs.
std::vector<std::string> schema_problems(const std::string& topic, const Json::Value& c,
                                         const Json::Value& state) {
    static const std::map<std::string, std::set<std::string>> kUnits = {
        {"voltage", {"V", "mV", "µV", "kV", "MV"}},
        {"current", {"A", "mA"}},
        {"power", {"mW", "W", "kW", "MW", "GW", "TW"}},
        {"reactive_power", {"mvar", "var", "kvar"}},
        {"apparent_power", {"mVA", "VA", "kVA"}},
        {"energy", {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh"}},
        {"reactive_energy", {"varh", "kvarh"}},
        {"frequency", {"mHz", "Hz", "kHz", "MHz", "GHz"}},
        {"power_factor", {"%", ""}},
        {"temperature", {"°C", "°F", "K"}},
        {"humidity", {"%"}},
        {"timestamp", {""}},
    };
    static const std::set<std::string> kBinaryClasses = {"problem", "power", "plug", "safety"};
    static const std::set<std::string> kStateClasses = {"measurement", "total",
                                                        "total_increasing"};
    std::vector<std::string> out;
    const auto need = [&](const char* key) {
        if (!c.isMember(key) || (c[key].isString() && c[key].asString().empty()))
            out.push_back(std::string("no ") + key);
    };
    const auto parts = [&] {
        std::vector<std::string> p;
        std::stringstream in(topic);
        for (std::string part; std::getline(in, part, '/');) p.push_back(part);
        return p;
    }();
    if (parts.size() != 5 || parts[4] != "config") out.push_back("topic not DISCOVERY/C/NODE/OBJECT/config");
    const std::string component = parts.size() == 5 ? parts[1] : "";
    for (const auto& part : {parts.size() > 2 ? parts[2] : "", parts.size() > 3 ? parts[3] : ""})
        for (const char ch : part)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-')
                out.push_back("node or object id with " + std::string(1, ch));
    need("name");
    need("unique_id");
    need("availability_topic");
    if (!c["device"]["identifiers"].isArray() || c["device"]["identifiers"].empty())
        out.push_back("no device identifiers");
    for (const char* key : {"name", "manufacturer", "model", "sw_version"})
        if (!c["device"].isMember(key)) out.push_back(std::string("device without ") + key);
    if (!c["origin"]["name"].isString()) out.push_back("no origin name");
    if (c["origin"]["support_url"].asString().rfind("https://", 0) != 0)
        out.push_back("origin support_url not a URL");
    const std::string device_class = c["device_class"].asString();
    const std::string unit = c["unit_of_measurement"].asString();
    const std::string state_class = c["state_class"].asString();
    if (component == "sensor") {
        need("state_topic");
        if (!device_class.empty()) {
            const auto it = kUnits.find(device_class);
            if (it == kUnits.end()) out.push_back("device class " + device_class + " unknown");
            else if (it->second.count(unit) == 0)
                out.push_back("unit '" + unit + "' not one of " + device_class + "'s");
        }
        if (!state_class.empty() && kStateClasses.count(state_class) == 0)
            out.push_back("state class " + state_class + " unknown");
        if ((device_class == "energy" || device_class == "reactive_energy") &&
            state_class == "measurement")
            out.push_back("an energy cannot be a measurement");
        if (device_class == "timestamp" && (!state_class.empty() || !unit.empty()))
            out.push_back("a timestamp has no state class or unit");
    } else if (component == "binary_sensor") {
        need("state_topic");
        if (!device_class.empty() && kBinaryClasses.count(device_class) == 0)
            out.push_back("binary sensor class " + device_class + " unknown");
        if (c.isMember("unit_of_measurement") || c.isMember("state_class"))
            out.push_back("a binary sensor has no unit or state class");
    } else if (component == "number") {
        need("command_topic");
        if (!(c["min"].asDouble() < c["max"].asDouble())) out.push_back("min not below max");
        if (c["step"].asDouble() < 0.001) out.push_back("step below 0.001");
    } else if (component == "button") {
        need("command_topic");
    } else {
        out.push_back("component " + component + " not announced by this output");
    }
    // The template resolves against the state the entity reads.
    if (c["state_topic"].asString() == "tarvex/1001/state") {
        const std::string t = c["value_template"].asString();
        const auto open = t.find("value_json['");
        const auto close = t.find("']", open);
        if (open == std::string::npos || close == std::string::npos) {
            out.push_back("template " + t + " reads no member");
        } else {
            const std::string key = t.substr(open + 12, close - open - 12);
            if (!state.isMember(key)) out.push_back("template reads " + key + ", not in the state");
            else if (!state_class.empty() && !state[key].isNumeric())
                out.push_back("a numeric sensor reads " + state[key].toStyledString());
            else if (device_class == "timestamp" && state[key].asString().size() != 25)
                out.push_back("a timestamp reads " + state[key].asString());
        }
    }
    return out;
}

TEST(MqttDiscovery, EveryConfigMeetsTheHubsSchema) {
    const bench::DiscoveryDevice d{1001, "tcp 127.0.0.1:1502", 1};
    struct Case {
        bench::DiscoverySet set;
        bench::StateForm form;
        bool writes;
        std::size_t configs;
    };
    // summary: 2 x 42 incoming-line measurements, 67 alarm points, the cabinet's 2 and the
    // round time; all: every signal (the document but "AlertArray"); writes: 2 numbers, a
    // button and the last result.
    const Case cases[] = {
        {bench::DiscoverySet::Summary, bench::StateForm::Compact, false, 154},
        {bench::DiscoverySet::Summary, bench::StateForm::Full, false, 154},
        {bench::DiscoverySet::All, bench::StateForm::Compact, false, 1018},
        {bench::DiscoverySet::All, bench::StateForm::Full, true, 1018 + 4},
        {bench::DiscoverySet::None, bench::StateForm::Compact, true, 0},
    };
    for (const Case& k : cases) {
        bench::DiscoveryOptions o;
        o.set = k.set;
        o.iso_time = k.form == bench::StateForm::Compact;
        o.writes = k.writes && k.set != bench::DiscoverySet::None;
        const auto configs = bench::discovery_configs(document(), d, o);
        EXPECT_EQ(configs.size(), k.configs);
        const Json::Value state =
            parse(k.form == bench::StateForm::Compact ? bench::compact_state(document(), k.set).text
                                                      : document_text());
        std::set<std::string> topics, unique_ids;
        std::map<std::string, std::size_t> components;
        for (const auto& c : configs) {
            const Json::Value v = parse(c.payload);
            topics.insert(c.topic);
            unique_ids.insert(v["unique_id"].asString());
            ++components[c.topic.substr(14, c.topic.find('/', 14) - 14)];
            for (const auto& problem : schema_problems(c.topic, v, state))
                ADD_FAILURE() << c.topic << " (" << v["name"].asString() << "): " << problem;
        }
        EXPECT_EQ(topics.size(), configs.size()) << "two entities share a config topic";
        EXPECT_EQ(unique_ids.size(), configs.size()) << "two entities share a unique id";
        if (k.set == bench::DiscoverySet::All) {
            // The 67 alarm points and the 144 breaker and contact states.
            EXPECT_EQ(components["binary_sensor"], 67u + 144u);
            EXPECT_EQ(components["number"], k.writes ? 2u : 0u);
            EXPECT_EQ(components["button"], k.writes ? 1u : 0u);
        }
    }
}

TEST(MqttDiscovery, WhatEachSignalIsAnnouncedAs) {
    const bench::DiscoveryDevice d{1001, "tcp 127.0.0.1:1502", 1};
    bench::DiscoveryOptions o;
    o.set = bench::DiscoverySet::All;
    std::map<std::string, std::pair<std::string, Json::Value>> by_name;
    for (const auto& c : bench::discovery_configs(document(), d, o)) {
        const Json::Value v = parse(c.payload);
        by_name[v["name"].asString()] = {c.topic.substr(14, c.topic.find('/', 14) - 14), v};
    }
    struct Expect {
        const char* name;
        const char* component;
        const char* unit;
        const char* device_class;
        const char* state_class;
    };
    const Expect expects[] = {
        {"A面进线A相电压", "sensor", "V", "voltage", "measurement"},
        {"B面进线C相电流", "sensor", "A", "current", "measurement"},
        {"A面进线总有功功率", "sensor", "kW", "power", "measurement"},
        {"A面进线A相有功电能", "sensor", "kWh", "energy", "total_increasing"},
        {"A面进线总无功电能", "sensor", "kvarh", "reactive_energy", "total_increasing"},
        {"A面进线漏电", "sensor", "mA", "current", "measurement"},
        {"柜内温度", "sensor", "°C", "temperature", "measurement"},
        {"柜内湿度", "sensor", "%", "humidity", "measurement"},
        {"A面出线第3路报警及开关状态", "sensor", "", "", ""},  // a code, no quantity
        {"B面出线第24路OF开关状态", "binary_sensor", "", "", ""},
        {"A面出线第1路SD开关状态", "binary_sensor", "", "", ""},
        {"A面出线第1路开关量状态", "binary_sensor", "", "", ""},
        {"主路防雷告警", "binary_sensor", "", "problem", ""},
        {"更新时间", "sensor", "", "timestamp", ""},
    };
    for (const Expect& e : expects) {
        ASSERT_TRUE(by_name.count(e.name)) << e.name;
        const auto& [component, v] = by_name[e.name];
        EXPECT_EQ(component, e.component) << e.name;
        EXPECT_EQ(v["unit_of_measurement"].asString(), e.unit) << e.name;
        EXPECT_EQ(v["device_class"].asString(), e.device_class) << e.name;
        EXPECT_EQ(v["state_class"].asString(), e.state_class) << e.name;
        EXPECT_EQ(v["device"]["identifiers"][0].asString(), "tarvex_1001");
        EXPECT_EQ(v["device"]["model"].asString(), "TARVEX_ORI");
        EXPECT_EQ(v["origin"]["name"].asString(), "tarvex-host");
        EXPECT_FALSE(v["origin"]["sw_version"].asString().empty());
    }
    EXPECT_EQ(by_name["A面进线A相电压"].second["value_template"].asString(),
              "{{ value_json['A面进线A相电压'] }}");
    const Json::Value& alarm = by_name["B面进线报警状态接线错误"].second;
    EXPECT_EQ(alarm["payload_on"].asString(), "告警");
    EXPECT_EQ(alarm["payload_off"].asString(), "正常");
    // A breaker state reads on for 1, off for 0 and unknown for what the unit should not say.
    EXPECT_EQ(by_name["A面出线第1路OF开关状态"].second["value_template"].asString(),
              "{% set v = value_json['A面出线第1路OF开关状态'] | int(-1) %}"
              "{{ 'ON' if v == 1 else 'OFF' if v == 0 else 'None' }}");
    // With the whole document as the state, the round time is its text.
    o.iso_time = false;
    for (const auto& c : bench::discovery_configs(document(), d, o)) {
        if (parse(c.payload)["name"] == "更新时间") {
            EXPECT_FALSE(parse(c.payload).isMember("device_class")) << c.payload;
        }
    }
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
    // The output started on the test's broker; null, with the reason as a failure, when it
    // did not start.
    static std::unique_ptr<bench::Sink> started(
        Context& c, const bench::MqttOptions& o,
        const std::vector<bench::SinkDevice>& d = devices()) {
        auto sink = bench::make_mqtt_sink(o);
        std::string why;
        if (sink->start(d, c.context, why)) return sink;
        ADD_FAILURE() << "the output did not start: " << why;
        return nullptr;
    }
    Scratch scratch;
    Broker broker;
};

// The compact state of round n, as the output publishes it.
std::string compact_of(std::uint64_t n, bool same_values = false) {
    return bench::compact_state(*round_document(n, same_values).second,
                                bench::DiscoverySet::Summary)
        .text;
}

// The round time of a state message: "2026-12-21T09:00:04+01:00" for round 4 (compact) or
// "2026-12-21 9:0:4" (the document).
std::string round_time_of(const std::string& state) {
    return parse(state)["更新时间"].asString();
}
std::uint64_t round_of(const std::string& state) {
    const std::string t = round_time_of(state);
    const auto colon = t.find(':', t.find(':') + 1);
    return colon == std::string::npos ? 0 : std::strtoull(t.c_str() + colon + 1, nullptr, 10);
}

std::size_t count_on(const std::vector<Listener::Message>& m, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        m.begin(), m.end(), [&](const auto& x) { return x.topic.rfind(prefix, 0) == 0; }));
}

// Every message either reached the broker or was replaced while it waited by a newer one
// of its topic (which of the two depends on how fast the broker took them).
double sent_or_superseded(Context& c) {
    return c.figure("tarvex_mqtt_messages_published_total") +
           c.figure("tarvex_mqtt_messages_superseded_total");
}

// The connection's own messages (the availability and what else the broker must hold) have
// reached the broker: start() may return before they are sent, and a round reported before
// would be sent again with them.
bool connection_settled(Context& c) {
    return wait_until(
        [&] {
            return c.figure("tarvex_mqtt_messages_published_total") >= 1 &&
                   c.figure("tarvex_mqtt_messages_queued") == 0;
        },
        5s);
}

TEST_F(MqttBroker, StateAndDiscoveryAsAHubReadsThem) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
    Context c;
    auto sink = started(c, options_for(broker));
    ASSERT_TRUE(sink);
    ASSERT_TRUE(connection_settled(c));

    // The cache replay announces the device but is not published as this run's state.
    sink->report(completed(0));
    ASSERT_TRUE(hub.wait([](const auto& m) { return count_on(m, "homeassistant/") == 154; }, 5s));
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 5s));
    EXPECT_EQ(hub.last().count("tarvex/1001/state"), 0u);

    sink->report(completed(1));
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 5s));
    const auto last = hub.last();
    ASSERT_EQ(last.count("tarvex/1001/state"), 1u);
    // The compact state, byte for byte, and every announced entity's value in it.
    EXPECT_EQ(last.at("tarvex/1001/state"), compact_of(1));
    // Every config the broker holds meets the hub's schema and reads the state.
    const Json::Value state = parse(last.at("tarvex/1001/state"));
    for (const auto& t : config_topics(last, "tarvex_1001"))
        for (const auto& problem : schema_problems(t, parse(last.at(t)), state))
            ADD_FAILURE() << t << ": " << problem;
    EXPECT_EQ(config_topics(last, "tarvex_1001").size(), 154u);

    // A failed round: the retained state is the last completed round's, so the device goes
    // unavailable until a round completes again.
    sink->report(failed(2));
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 5s));
    sink->report(completed(3));
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 5s));
    ASSERT_TRUE(wait_until([&] { return round_of(hub.last()["tarvex/1001/state"]) == 3; }, 5s));
    EXPECT_EQ(round_time_of(hub.last()["tarvex/1001/state"]).substr(0, 19), "2026-12-21T09:00:03");

    sink->stop();
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 5s));
    // The retained messages a hub that starts now gets.
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "tarvex/#", why, false, "late")) << why;
    ASSERT_TRUE(late.wait([](const auto& m) { return m.size() >= 2; }, 5s));
    for (const auto& m : late.messages()) EXPECT_TRUE(m.retained) << m.topic;
    EXPECT_EQ(late.last()["tarvex/1001/availability"], "offline");
    // offline at the connection, 154 configs, then per round: state and online, offline,
    // state and online; offline at the stop.
    EXPECT_EQ(sent_or_superseded(c), 1 + 154 + 2 + 1 + 2 + 1);
    EXPECT_NE(c.console().find(" dropped, 0 reconnect(s)"), std::string::npos) << c.console();
    EXPECT_NE(c.console().find("published, 0 dropped"), std::string::npos) << c.console();
    EXPECT_EQ(c.faults.total(), 0u);
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_queued"), 0);
}

TEST_F(MqttBroker, TheWholeDocumentWhenAskedFor) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/state", why)) << why;
    Context c;
    auto o = options_for(broker);
    o.state = bench::StateForm::Full;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    sink->report(completed(1));
    ASSERT_TRUE(hub.wait([](const auto& m) { return !m.empty(); }, 5s));
    std::string text = *round_document(1).first;
    text.pop_back();  // the line end of code 801
    EXPECT_EQ(hub.messages()[0].payload, text);
    sink->stop();
}

// The configs, the availability and the state: what a hub needs of a device.
bool holds_the_device(const std::map<std::string, std::string>& last, std::uint64_t round) {
    const auto state = last.find("tarvex/1001/state");
    const auto availability = last.find("tarvex/1001/availability");
    return config_topics(last, "tarvex_1001").size() == 154 && state != last.end() &&
           round_of(state->second) == round && availability != last.end() &&
           availability->second == "online";
}

TEST_F(MqttBroker, ABrokerRestartedWithoutWhatItHeldGetsItAllAgain) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;  // no persistence
    Context c;
    auto sink = started(c, options_for(broker));
    ASSERT_TRUE(sink);
    sink->report(completed(1));
    {
        Listener hub;
        ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
        ASSERT_TRUE(wait_until([&] { return holds_the_device(hub.last(), 1); }, 5s));
    }
    broker.stop();
    ASSERT_TRUE(wait_until([&] { return c.console().find("lost") != std::string::npos; }, 5s))
        << c.console();
    sink->report(completed(2));
    ASSERT_TRUE(broker.restart(why)) << why;
    ASSERT_TRUE(
        wait_until([&] { return c.console().find("connected again") != std::string::npos; }, 20s))
        << c.console();
    // A hub starting now finds everything retained again: the configs, online, the newest
    // state.
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why, false, "after")) << why;
    ASSERT_TRUE(wait_until([&] { return holds_the_device(hub.last(), 2); }, 10s))
        << config_topics(hub.last(), "tarvex_1001").size() << " configs, availability "
        << hub.last()["tarvex/1001/availability"];
    EXPECT_EQ(hub.last()["tarvex/1001/state"], compact_of(2));
    sink->stop();
    EXPECT_EQ(c.figure("tarvex_mqtt_reconnects_total"), 1);
    EXPECT_EQ(c.faults.total(), 0u);
}

// The alarm journal as an output after it meets it: what stands, and each event handed
// to the subscribers, on the test's thread as on the poll thread.
class FakeJournal final : public alarms::AlarmFeed {
public:
    void subscribe(Listener listener) override { listeners_.push_back(std::move(listener)); }
    alarms::DeviceAlarms standing(unsigned int) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return standing_;
    }
    bool events(unsigned int, const alarms::EventQuery&, std::vector<alarms::AlarmEvent>&,
                std::string& error) const override {
        error = "no history";
        return false;
    }
    bool acknowledge(unsigned int, const std::string&, const std::string&,
                     std::string& error) override {
        error = "not here";
        return false;
    }
    // A round of data id 1001 as the journal takes it, before the output gets the round.
    void round(std::uint64_t n, bool completed = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        standing_.known = completed;
        if (completed) standing_.last_seen = "2026-12-21 9:0:" + std::to_string(n);
    }
    void tell(alarms::EventKind kind, std::uint64_t n) {
        alarms::AlarmEvent e;
        e.id = static_cast<std::int64_t>(++made_);
        e.data_id = 1001;
        e.alarm = "B面进线A相过压";
        e.name = e.alarm;
        e.kind = kind;
        e.time = "2026-12-21 9:0:" + std::to_string(n);
        e.t = 1798300800 + static_cast<std::int64_t>(n);
        e.value = "253.2";
        e.unit = "V";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kind == alarms::EventKind::Raised) {
                standing_.active.push_back({e, "", ""});
            } else {
                e.raised_id = standing_.active.empty() ? 0 : standing_.active.front().raised.id;
                standing_.active.clear();
            }
        }
        for (const auto& l : listeners_) l(e);
    }

private:
    mutable std::mutex mutex_;
    alarms::DeviceAlarms standing_;
    std::vector<Listener> listeners_;
    std::uint64_t made_ = 0;
};

// One round as the session hands it on: the journal first, then the output.
void alarm_round(FakeJournal& journal, bench::Sink& sink, std::uint64_t n,
                 std::optional<alarms::EventKind> event = std::nullopt) {
    journal.round(n);
    if (event) journal.tell(*event, n);
    sink.report(completed(n));
}

std::vector<std::string> events_on(const std::vector<Listener::Message>& m) {
    std::vector<std::string> out;
    for (const auto& x : m)
        if (x.topic == "tarvex/1001/alarm/event") {
            EXPECT_FALSE(x.retained);
            out.push_back(parse(x.payload)["event"].asString());
        }
    return out;
}

// The retained alarms as a hub reads them: "known" and the names standing, or "" for none.
std::string alarms_of(const std::map<std::string, std::string>& last) {
    const auto it = last.find("tarvex/1001/alarms");
    if (it == last.end()) return "";
    const Json::Value v = parse(it->second);
    std::string out = v["known"].asBool() ? "known:" : "unknown:";
    for (const auto& a : v["active"]) out += " " + a["alarm"].asString();
    return out;
}

TEST_F(MqttBroker, AlarmsStandingRetainedAndEachEventAsItHappens) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;  // no persistence
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/#", why)) << why;
    Context c;
    FakeJournal journal;
    c.context.alarms = &journal;
    auto o = options_for(broker);
    o.discovery = bench::DiscoverySet::None;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    // Before the first round nothing is known of the alarms.
    ASSERT_TRUE(wait_until([&] { return alarms_of(hub.last()) == "unknown:"; }, 5s));
    EXPECT_NE(c.console().find(",alarms,alarm/event"), std::string::npos) << c.console();

    alarm_round(journal, *sink, 1);
    ASSERT_TRUE(wait_until([&] { return alarms_of(hub.last()) == "known:"; }, 5s));
    alarm_round(journal, *sink, 2, alarms::EventKind::Raised);
    ASSERT_TRUE(
        wait_until([&] { return alarms_of(hub.last()) == "known: B面进线A相过压"; }, 5s));
    alarm_round(journal, *sink, 3);
    alarm_round(journal, *sink, 4, alarms::EventKind::Cleared);
    ASSERT_TRUE(wait_until([&] { return alarms_of(hub.last()) == "known:"; }, 5s));
    ASSERT_TRUE(hub.wait([](const auto& m) { return events_on(m).size() >= 2; }, 5s));
    EXPECT_EQ(events_on(hub.messages()), (std::vector<std::string>{"raised", "cleared"}));
    Json::Value cleared;
    for (const auto& m : hub.messages())
        if (m.topic == "tarvex/1001/alarm/event") cleared = parse(m.payload);
    EXPECT_EQ(cleared["event"].asString(), "cleared");
    EXPECT_EQ(cleared["alarm"].asString(), "B面进线A相过压");
    EXPECT_EQ(cleared["raised_id"].asInt64(), 1);
    // The alarms as they stood go out when they change, not with every round.
    std::size_t retained = 0;
    for (const auto& m : hub.messages()) retained += m.topic == "tarvex/1001/alarms";
    EXPECT_EQ(retained, 4u);  // at the connection, known, raised, cleared

    // A failed round leaves the alarms unknown: the journal tells no event for that.
    alarm_round(journal, *sink, 5, alarms::EventKind::Raised);
    journal.round(6, false);
    sink->report(failed(6));
    ASSERT_TRUE(
        wait_until([&] { return alarms_of(hub.last()) == "unknown: B面进线A相过压"; }, 5s));

    // A broker that lost what it held gets the alarms again with the connection.
    broker.stop();
    ASSERT_TRUE(wait_until([&] { return c.console().find("lost") != std::string::npos; }, 5s))
        << c.console();
    ASSERT_TRUE(broker.restart(why)) << why;
    ASSERT_TRUE(
        wait_until([&] { return c.console().find("connected again") != std::string::npos; }, 20s))
        << c.console();
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "tarvex/1001/alarms", why, false, "late")) << why;
    ASSERT_TRUE(
        wait_until([&] { return alarms_of(late.last()) == "unknown: B面进线A相过压"; }, 10s))
        << alarms_of(late.last());
    for (const auto& m : late.messages()) EXPECT_TRUE(m.retained);
    sink->stop();
    EXPECT_EQ(c.faults.total(), 0u);
}

TEST_F(MqttBroker, AlarmEventsOfAnOutageAllArriveInOrder) {
    std::string why;
    BrokerOptions persistent;
    persistent.persistence = true;
    ASSERT_TRUE(broker.start(scratch / "broker", persistent, why)) << why;
    // A consumer whose session the broker keeps gets the events queued while it was away.
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/alarm/event", why, true, "hub")) << why;
    Context c;
    FakeJournal journal;
    c.context.alarms = &journal;
    auto o = options_for(broker);
    o.discovery = bench::DiscoverySet::None;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(connection_settled(c));
    alarm_round(journal, *sink, 1);
    ASSERT_TRUE(wait_until([&] { return c.figure("tarvex_mqtt_messages_queued") == 0; }, 5s));

    broker.stop();
    ASSERT_TRUE(wait_until([&] { return c.console().find("lost") != std::string::npos; }, 5s))
        << c.console();
    // Raised and cleared while the broker is away: a later event replaces no earlier one.
    alarm_round(journal, *sink, 2, alarms::EventKind::Raised);
    alarm_round(journal, *sink, 3, alarms::EventKind::Cleared);
    alarm_round(journal, *sink, 4, alarms::EventKind::Raised);
    ASSERT_TRUE(broker.restart(why)) << why;
    ASSERT_TRUE(hub.wait([](const auto& m) { return events_on(m).size() >= 3; }, 20s))
        << c.console();
    // At least once: an event the broker had not acknowledged may come again. Each one's
    // first arrival is in order.
    std::vector<std::int64_t> first;
    for (const auto& m : hub.messages()) {
        const std::int64_t id = parse(m.payload)["id"].asInt64();
        if (std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
    }
    EXPECT_EQ(first, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(events_on(hub.messages()).front(), "raised");
    sink->stop();
    EXPECT_EQ(c.faults.total(), 0u);
}

TEST_F(MqttBroker, TheHubsBirthBringsBackConfigsAvailabilityAndState) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Context c;
    auto sink = started(c, options_for(broker));
    ASSERT_TRUE(sink);
    sink->report(completed(1));
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
    ASSERT_TRUE(wait_until([&] { return holds_the_device(hub.last(), 1); }, 5s));
    // What the broker held is gone (a broker of the hub's that was replaced, a clean-up).
    for (const auto& [topic, payload] : hub.last())
        ASSERT_TRUE(hub.publish(topic, "", true)) << topic;
    ASSERT_TRUE(wait_until([&] { return hub.last().empty(); }, 5s));
    // The hub starts and says so.
    ASSERT_TRUE(hub.publish("homeassistant/status", "online"));
    ASSERT_TRUE(wait_until([&] { return holds_the_device(hub.last(), 1); }, 5s))
        << config_topics(hub.last(), "tarvex_1001").size();
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "#", why, false, "late")) << why;
    ASSERT_TRUE(wait_until([&] { return holds_the_device(late.last(), 1); }, 5s))
        << "not retained";
    // Anything else on its status topic is no birth.
    const std::size_t before = hub.messages().size();
    ASSERT_TRUE(hub.publish("homeassistant/status", "offline"));
    sink->report(completed(2));
    ASSERT_TRUE(wait_until([&] { return round_of(hub.last()["tarvex/1001/state"]) == 2; }, 5s));
    EXPECT_LE(hub.messages().size(), before + 3);  // the status itself and round 2's state
    sink->stop();
}

TEST_F(MqttBroker, AfterAnOutageTheNewestStateAndForHistoryEveryRound) {
    std::string why;
    BrokerOptions persistent;
    persistent.persistence = true;
    ASSERT_TRUE(broker.start(scratch / "broker", persistent, why)) << why;
    // A history consumer whose session the broker keeps: it gets every round's state, also
    // those queued for it while it was away.
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/+", why, true, "hub")) << why;
    Context c;
    auto o = options_for(broker);
    o.history = true;
    o.discovery = bench::DiscoverySet::None;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    sink->report(completed(1));
    ASSERT_TRUE(hub.wait(
        [](const auto& m) { return count_on(m, "tarvex/1001/history") == 1; }, 5s));
    ASSERT_TRUE(wait_until([&] { return c.figure("tarvex_mqtt_messages_queued") == 0; }, 5s));

    broker.stop();
    ASSERT_TRUE(wait_until([&] { return c.console().find("lost") != std::string::npos; }, 5s))
        << c.console();
    const double superseded = c.figure("tarvex_mqtt_messages_superseded_total");
    for (std::uint64_t n = 2; n <= 4; ++n) sink->report(completed(n));
    // Three rounds of history and one state (the newest): the older states were replaced.
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_queued"), 4);
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_superseded_total") - superseded, 2);
    ASSERT_TRUE(broker.restart(why)) << why;
    ASSERT_TRUE(
        wait_until([&] { return c.console().find("connected again") != std::string::npos; }, 20s))
        << c.console();
    const auto rounds_on = [](const std::vector<Listener::Message>& m, const std::string& topic) {
        std::vector<std::uint64_t> out;
        for (const auto& x : m)
            if (x.topic == topic) out.push_back(round_of(x.payload));
        return out;
    };
    ASSERT_TRUE(hub.wait(
        [&](const auto& m) {
            const auto h = rounds_on(m, "tarvex/1001/history");
            return std::count(h.begin(), h.end(), 4u) > 0;
        },
        10s));
    ASSERT_TRUE(wait_until([&] { return c.figure("tarvex_mqtt_messages_queued") == 0; }, 5s));
    // At least once: a message the broker had not acknowledged may come again, also after a
    // newer one. Each round's first arrival is in order, and every round is there.
    std::vector<std::uint64_t> first;
    for (const std::uint64_t r : rounds_on(hub.messages(), "tarvex/1001/history"))
        if (std::find(first.begin(), first.end(), r) == first.end()) first.push_back(r);
    EXPECT_EQ(first, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    // The retained topic got no state older than the newest after the outage.
    for (const std::uint64_t r : rounds_on(hub.messages(), "tarvex/1001/state"))
        EXPECT_TRUE(r == 1 || r == 4) << "round " << r << "'s state after the outage";
    Listener late;
    ASSERT_TRUE(late.connect(broker.port(), "tarvex/1001/state", why, false, "late")) << why;
    ASSERT_TRUE(late.wait([](const auto& m) { return !m.empty(); }, 5s));
    EXPECT_TRUE(late.messages().back().payload == compact_of(4))
        << "round " << round_of(late.messages().back().payload);
    sink->stop();
    EXPECT_NE(c.console().find(" 0 dropped, 1 reconnect(s)"), std::string::npos) << c.console();
    EXPECT_EQ(c.faults.total(), 0u);
}

TEST_F(MqttBroker, AStateGoesWhenItChangedOrTheHeartbeatIsDue) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/+/state", why)) << why;
    const auto rounds = [&](unsigned int id) {
        std::vector<std::uint64_t> out;
        for (const auto& m : hub.messages())
            if (m.topic == "tarvex/" + std::to_string(id) + "/state")
                out.push_back(round_of(m.payload));
        return out;
    };
    // Each round's messages reach the broker before the next round: none replaces another
    // while it waits, so the hub gets every state sent.
    const auto round = [&](Context& c, bench::Sink& sink, std::uint64_t n, unsigned int id,
                           bool same_values) {
        sink.report(completed(n, 0, id, same_values));
        return wait_until([&] { return c.figure("tarvex_mqtt_messages_queued") == 0; }, 5s);
    };
    struct Case {
        unsigned int data_id;
        int heartbeat_s;
        std::vector<std::uint64_t> sent;  // of rounds 1 to 4 with the same values, then 5
    };
    const Case cases[] = {{2001, 60, {1, 5}}, {2002, 0, {1, 2, 3, 4, 5}}};
    for (const Case& k : cases) {
        SCOPED_TRACE("heartbeat " + std::to_string(k.heartbeat_s));
        Context c;
        auto o = options_for(broker);
        o.heartbeat = std::chrono::seconds(k.heartbeat_s);
        o.discovery = bench::DiscoverySet::None;
        auto sink = started(c, o, devices({k.data_id}));
        ASSERT_TRUE(sink);
        ASSERT_TRUE(connection_settled(c));
        for (std::uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(round(c, *sink, n, k.data_id, true));
        ASSERT_TRUE(round(c, *sink, 5, k.data_id, false));  // another voltage
        ASSERT_TRUE(wait_until(
            [&] { return !rounds(k.data_id).empty() && rounds(k.data_id).back() == 5; }, 5s));
        EXPECT_EQ(rounds(k.data_id), k.sent);
        sink->stop();
    }
    // Unchanged values go again once the heartbeat has passed.
    Context c;
    auto o = options_for(broker);
    o.heartbeat = std::chrono::seconds(1);
    o.discovery = bench::DiscoverySet::None;
    auto sink = started(c, o, devices({2003}));
    ASSERT_TRUE(sink);
    ASSERT_TRUE(connection_settled(c));
    sink->report(completed(11, 0, 2003, true));
    const auto first = std::chrono::steady_clock::now();
    sink->report(completed(12, 0, 2003, true));  // within the second: not sent
    ASSERT_TRUE(wait_until([&] { return c.figure("tarvex_mqtt_messages_queued") == 0; }, 5s));
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - first > 1100ms; }, 5s));
    ASSERT_TRUE(round(c, *sink, 13, 2003, true));
    ASSERT_TRUE(
        wait_until([&] { return !rounds(2003).empty() && rounds(2003).back() == 13; }, 5s));
    EXPECT_EQ(rounds(2003), (std::vector<std::uint64_t>{11, 13}));
    sink->stop();
}

TEST_F(MqttBroker, AnOverdueRoundMakesTheDeviceUnavailable) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/1001/availability", why)) << why;
    Context c;
    auto o = options_for(broker);
    o.interval = 100ms;  // overdue after 5 s, the least
    o.discovery = bench::DiscoverySet::None;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    // The round's time is taken while it is reported: the 5 s count from before that.
    const bench::RoundReport first = completed(1);
    const auto at = std::chrono::steady_clock::now();
    sink->report(first);
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 5s));
    // No round comes.
    ASSERT_TRUE(
        wait_until([&] { return hub.last()["tarvex/1001/availability"] == "offline"; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - at, 5s);
    EXPECT_NE(c.console().find("mqtt data id 1001: no round for "), std::string::npos)
        << c.console();
    sink->report(completed(2));
    ASSERT_TRUE(wait_until([&] { return hub.last()["tarvex/1001/availability"] == "online"; }, 5s));
    sink->stop();
}

TEST_F(MqttBroker, EachDeviceIsANodeWithItsOwnAvailability) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "tarvex/+/availability", why)) << why;
    Context c;
    auto sink = started(c, options_for(broker), devices({1001, 1002}));
    ASSERT_TRUE(sink);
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
    // What a kill in the middle of replacing the record leaves goes at the start; a name
    // that is a word is someone's own and stays.
    for (const char* name : {"mqtt-announced.json.Q7xk2P", "mqtt-announced.json.backup"})
        std::ofstream(scratch / name) << "{";
    run(bench::DiscoverySet::All, 1001);
    EXPECT_FALSE(std::filesystem::exists(scratch / "mqtt-announced.json.Q7xk2P"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "mqtt-announced.json.backup"));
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

TEST_F(MqttBroker, AFullBacklogDropsTheOldestHistoryAndSaysSo) {
    std::string why;
    Context c;
    bench::MqttOptions o;
    ASSERT_TRUE(bench::parse_mqtt_url(
        "mqtt://127.0.0.1:" + std::to_string(outputs_test::free_port()), o.connection.url, why));
    o.connection.backlog = 10;
    o.discovery = bench::DiscoverySet::None;
    o.history = true;
    o.stop_drain = 0ms;
    auto sink = bench::make_mqtt_sink(o);
    // Nobody listens there: the host starts anyway and keeps trying.
    ASSERT_TRUE(sink->start(devices(), c.context, why)) << why;
    EXPECT_NE(c.console().find("not reachable yet"), std::string::npos) << c.console();
    for (std::uint64_t n = 1; n <= 20; ++n) sink->report(completed(n));
    sink->report(completed(21));  // the next round tells of the last one's drops
    // Per round a history message, the state (replacing the last) and, once, online: the
    // newest state and online stay, and beside them the eight newest rounds of history.
    // Rounds 9 to 20 each dropped the oldest history.
    EXPECT_NE(c.console().find("mqtt: 1 message(s) dropped since the last round; 0 published, "
                               "10 queued, 12 dropped in all"),
              std::string::npos)
        << c.console();
    EXPECT_EQ(c.console().find("13 dropped in all"), std::string::npos) << c.console();
    EXPECT_EQ(c.faults.counts()["mqtt"], 12u);
    const auto taken = c.faults.take_new();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NE(taken[0].find("dropped (backlog of 10 full"), std::string::npos) << taken[0];
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_superseded_total"), 20);
    sink->stop();
    EXPECT_NE(c.console().find("mqtt: 10 message(s) not delivered at the stop"), std::string::npos)
        << c.console();
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_published_total"), 0);
    // 12, round 21's oldest history, and the 10 left (the offline at the stop replaced the
    // online waiting).
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_dropped_total"), 12 + 1 + 10);
}

// A site's connections stop side by side: with the broker gone, one drain for all of
// them, not one after another (16 x 400 ms), and each one's undelivered are counted.
TEST_F(MqttBroker, ManyConnectionsStopWithinOneDrainWhenTheBrokerIsGone) {
    std::string why;
    Context c;
    bench::MqttOptions o;
    ASSERT_TRUE(bench::parse_mqtt_url(
        "mqtt://127.0.0.1:" + std::to_string(outputs_test::free_port()), o.connection.url, why));
    o.discovery = bench::DiscoverySet::None;
    o.stop_drain = 400ms;
    std::vector<unsigned int> ids;
    for (unsigned int i = 0; i < 16; ++i) ids.push_back(2001 + i);
    auto sink = bench::make_mqtt_sink(o);
    ASSERT_TRUE(sink->start(devices(ids), c.context, why)) << why;
    for (std::size_t i = 0; i < ids.size(); ++i) sink->report(completed(1, i, ids[i]));
    const auto t0 = std::chrono::steady_clock::now();
    sink->stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
    EXPECT_LT(took, 4000) << "ms: the connections' drains were waited for one after another";
    // Each connection's state and its offline at the stop.
    EXPECT_NE(c.console().find("mqtt: 32 message(s) not delivered at the stop"),
              std::string::npos)
        << c.console();
}

TEST_F(MqttBroker, TheBacklogIsBoundedInBytesToo) {
    std::string why;
    Context c;
    bench::MqttOptions o;
    ASSERT_TRUE(bench::parse_mqtt_url(
        "mqtt://127.0.0.1:" + std::to_string(outputs_test::free_port()), o.connection.url, why));
    // Room for two whole documents of some 79 kB each.
    o.connection.backlog_bytes = 2 * document_text().size() + 1000;
    o.discovery = bench::DiscoverySet::None;
    o.state = bench::StateForm::Full;
    o.history = true;
    o.stop_drain = 0ms;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    for (std::uint64_t n = 1; n <= 6; ++n) sink->report(completed(n));
    // online, the last state and the last history wait; five rounds' history went.
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_queued"), 3);
    EXPECT_EQ(c.figure("tarvex_mqtt_messages_dropped_total"), 5);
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
            // offline at the connection, 154 configs, the state and online.
            ASSERT_TRUE(wait_until([&] { return sent_or_superseded(c) >= 157; }, 5s));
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
        EXPECT_EQ(hub.last()["tarvex/1001/state"], compact_of(1));
        sink->stop();
    }
    // The broker that speaks only TLS, reached over plain MQTT: refused at once, in a line.
    Context c;
    bench::MqttOptions plain;
    ASSERT_TRUE(bench::parse_mqtt_url("mqtt://127.0.0.1:" + std::to_string(broker.port()),
                                      plain.connection.url, why));
    auto sink = bench::make_mqtt_sink(plain);
    std::string error;
    EXPECT_FALSE(sink->start(devices(), c.context, error));
    EXPECT_NE(error.find("as a broker that speaks only TLS does: use an mqtts:// URL"), std::string::npos)
        << error.substr(0, 300);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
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
        ASSERT_TRUE(old.publish("tarvex/1001/write/press", "PRESS", true));
    }
    // The answer that carries `id`, once it comes.
    const auto answer_to = [&](const Json::Value& id) {
        Json::Value found;
        hub.wait(
            [&](const auto& m) {
                for (const auto& x : m) {
                    const Json::Value v = parse(x.payload);
                    if (v["request_id"] == id) {
                        found = v;
                        return true;
                    }
                }
                return false;
            },
            5s);
        return found;
    };
    const auto ask = [&](const std::string& body) {
        EXPECT_TRUE(hub.publish("tarvex/1001/write", body));
        return answer_to(parse(body)["request_id"]);
    };
    for (const bool allowed : {false, true}) {
        Context c;
        auto o = options_for(broker);
        o.allow_writes = allowed;
        o.discovery = bench::DiscoverySet::None;
        auto sink = started(c, o);
        ASSERT_TRUE(sink);
        // The subscription is asked for at the connection: asked until an answer shows it.
        const std::string warm = allowed ? "warm-allowed" : "warm";
        ASSERT_TRUE(wait_until(
            [&] {
                hub.publish("tarvex/1001/write", R"({"request_id":")" + warm + "\"}");
                return hub.wait(
                    [&](const auto& m) {
                        return std::any_of(m.begin(), m.end(), [&](const auto& x) {
                            return parse(x.payload)["request_id"] == warm;
                        });
                    },
                    100ms);
            },
            10s));
        const std::string suffix = allowed ? "a" : "o";
        const Json::Value r = ask(R"({"address":16,"value":1,"request_id":"r-1)" + suffix + "\"}");
        EXPECT_EQ(r["request_id"].asString(), "r-1" + suffix) << r;
        EXPECT_EQ(r["id"].asUInt(), 1001u) << r;
        if (!allowed) {
            EXPECT_FALSE(r["sent"].asBool()) << r;
            EXPECT_EQ(r["result"].asString(), "refused") << r;
            EXPECT_NE(r["error"].asString().find("--mqtt-allow-writes"), std::string::npos) << r;
            EXPECT_TRUE(c.writes.empty());
        } else {
            EXPECT_TRUE(r["sent"].asBool()) << r;
            EXPECT_EQ(r["outcome"].asInt(), 1) << r;
            EXPECT_EQ(r["result"].asString(), "confirmed") << r;
            EXPECT_EQ(r["code"].asInt(), 206) << r;
            ASSERT_EQ(c.writes.size(), 1u);
            EXPECT_EQ(c.writes[0].data_id, 1001u);
            EXPECT_EQ(c.writes[0].address, 16);
            EXPECT_EQ(c.writes[0].values, std::vector<std::uint16_t>{1});
            EXPECT_EQ(c.writes[0].origin, "mqtt");
            EXPECT_NE(c.console().find("whoever may publish there can write"), std::string::npos);

            // Refused with the reason, nothing queued.
            const Json::Value bad = ask(R"({"address":16,"value":70000,"request_id":"r-2"})");
            EXPECT_EQ(bad["request_id"].asString(), "r-2") << bad;
            EXPECT_FALSE(bad["sent"].asBool()) << bad;
            EXPECT_EQ(bad["result"].asString(), "refused") << bad;
            EXPECT_EQ(bad["error"].asString(), "a register value is a whole number 0 to 65535");
            EXPECT_EQ(c.writes.size(), 1u);
            // A line that is down: not sent, never reported as sent.
            c.answer = {false, 0, -1, "the line is down"};
            const Json::Value down = ask(R"({"address":16,"values":[1,2],"request_id":7})");
            EXPECT_EQ(down["request_id"].asInt(), 7) << down;
            EXPECT_FALSE(down["sent"].asBool()) << down;
            EXPECT_EQ(down["result"].asString(), "not sent") << down;
            EXPECT_EQ(down["error"].asString(), "the line is down");
            EXPECT_FALSE(down.isMember("outcome")) << down;
            EXPECT_EQ(c.writes.size(), 2u);
        }
        sink->stop();
    }
}

TEST_F(MqttBroker, AWriteFromTheHubsEntitiesIsConfirmedAndAnsweredWithItsId) {
    std::string why;
    ASSERT_TRUE(broker.start(scratch / "broker", {}, why)) << why;
    Listener hub;
    ASSERT_TRUE(hub.connect(broker.port(), "#", why)) << why;
    Context c;
    c.answer = {true, 206, 1, ""};
    auto o = options_for(broker);
    o.allow_writes = true;
    auto sink = started(c, o);
    ASSERT_TRUE(sink);
    sink->report(completed(1));
    // The hub discovers the write entities and takes their command topics from them.
    std::map<std::string, Json::Value> entity;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& [topic, payload] : hub.last())
                if (topic.rfind("homeassistant/", 0) == 0 &&
                    topic.find("/write_") != std::string::npos)
                    entity[topic.substr(14, topic.find('/', 14) - 14) + " " +
                           parse(payload)["name"].asString()] = parse(payload);
            return entity.size() == 4;
        },
        5s))
        << entity.size();
    const std::string address = entity["number 写入寄存器地址"]["command_topic"].asString();
    const std::string value = entity["number 写入寄存器数值"]["command_topic"].asString();
    const std::string press = entity["button 写入寄存器"]["command_topic"].asString();
    const std::string form = entity["number 写入寄存器地址"]["state_topic"].asString();
    const std::string results = entity["sensor 写入结果"]["state_topic"].asString();
    ASSERT_FALSE(address.empty() || value.empty() || press.empty() || results.empty());
    EXPECT_EQ(entity["button 写入寄存器"]["payload_press"].asString(), "PRESS");
    const auto answers = [&] {
        std::vector<Json::Value> out;
        for (const auto& m : hub.messages())
            if (m.topic == results) out.push_back(parse(m.payload));
        return out;
    };
    // Nothing set yet: the press is refused.
    ASSERT_TRUE(hub.publish(press, "PRESS"));
    ASSERT_TRUE(wait_until([&] { return answers().size() == 1; }, 5s));
    EXPECT_EQ(answers()[0]["result"].asString(), "refused") << answers()[0];
    EXPECT_EQ(answers()[0]["request_id"].asString(), "hub-1") << answers()[0];

    ASSERT_TRUE(hub.publish(address, "424"));
    ASSERT_TRUE(hub.publish(value, "31.0"));  // as a number entity sends it
    ASSERT_TRUE(wait_until(
        [&] { return parse(hub.last()[form]) == parse(R"({"address":424,"value":31})"); }, 5s))
        << hub.last()[form];
    // A value no register holds: refused with the reason, the form keeps what it had.
    ASSERT_TRUE(hub.publish(value, "70000"));
    ASSERT_TRUE(wait_until([&] { return answers().size() == 2; }, 5s));
    EXPECT_EQ(answers()[1]["result"].asString(), "refused");
    EXPECT_EQ(answers()[1]["error"].asString(),
              "register value: \"70000\" is no whole number 0 to 65535");
    ASSERT_TRUE(hub.publish(press, "PRESS"));
    ASSERT_TRUE(wait_until([&] { return answers().size() == 3; }, 5s));
    const Json::Value r = answers()[2];
    EXPECT_EQ(r["request_id"].asString(), "hub-2") << r;
    EXPECT_TRUE(r["sent"].asBool()) << r;
    EXPECT_EQ(r["result"].asString(), "confirmed") << r;
    EXPECT_EQ(r["outcome"].asInt(), 1) << r;
    EXPECT_EQ(r["code"].asInt(), 206) << r;
    EXPECT_EQ(r["address"].asInt(), 424) << r;
    ASSERT_EQ(c.writes.size(), 1u);
    EXPECT_EQ(c.writes[0].address, 424);
    EXPECT_EQ(c.writes[0].values, std::vector<std::uint16_t>{31});
    // The result entity reads the outcome's name.
    EXPECT_EQ(entity["sensor 写入结果"]["value_template"].asString(), "{{ value_json.result }}");
    sink->stop();
}

}  // namespace
