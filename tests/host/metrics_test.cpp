// The metrics output: Prometheus' text format as promtool checks it, what a failed round
// leaves of a device, and a real Prometheus (Debian's) scraping it.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <json/reader.h>

#include "servers.h"
#include "sinks/metrics_sink.h"
#include "sinks/mqtt/mqtt_discovery.h"

namespace {

using namespace std::chrono_literals;
using outputs_test::Scratch;

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &why)) << why;
    return v;
}

const Json::Value& document() {
    static const Json::Value doc =
        parse(outputs_test::read_text(std::string(TARVEX_TEST_DATA) + "/document-1001.json"));
    return doc;
}

bench::RoundReport report(std::uint64_t round, runtime::DeviceOutcome outcome,
                          std::shared_ptr<const Json::Value> doc = nullptr,
                          std::size_t device = 0) {
    bench::RoundReport r;
    r.kind = round == 0 ? bench::ReportKind::Cache : bench::ReportKind::Round;
    r.round = round;
    r.device = device;
    r.data_id = 1001 + static_cast<unsigned int>(device);
    r.outcome = outcome;
    if (outcome == runtime::DeviceOutcome::Completed) {
        r.document = doc ? doc : std::make_shared<const Json::Value>(document());
        r.text = std::make_shared<const std::string>("{}");
    } else {
        r.failure = "read of block 12: timeout";
    }
    r.seconds = 0.25;
    r.at = std::chrono::system_clock::now();
    r.line.up = true;
    r.line.reconnects = 2;
    return r;
}

// A metrics sink on `devices` devices (data ids 1001 on, 16 to a line), its clock the
// test's own.
struct Host {
    bench::SinkFaults faults;
    bench::HostFigures figures;
    bench::HttpRoutes routes;
    bench::SinkContext context;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::unique_ptr<bench::Sink> sink;

    explicit Host(bool all = false, std::size_t devices = 1) {
        bench::MetricsOptions o;
        o.all = all;
        o.interval_seconds = 1;
        o.clock = [this] { return now; };
        sink = bench::make_metrics_sink(o);
        context.faults = &faults;
        context.figures = &figures;
        context.routes = &routes;
        context.outputs = {"plug-in log", "history", "document", "metrics"};
        std::vector<bench::SinkDevice> list;
        for (std::size_t i = 0; i < devices; ++i) {
            bench::SinkDevice d;
            d.index = i;
            d.data_id = 1001 + static_cast<unsigned int>(i);
            d.line = "tcp 10.0.0." + std::to_string(i / 16 + 1) + ":502";
            d.unit = static_cast<int>(i % 16 + 1);
            list.push_back(d);
        }
        std::string error;
        EXPECT_TRUE(sink->start(list, context, error)) << error;
    }
    std::string scrape() const {
        const auto* handler = routes.find("/metrics");
        EXPECT_NE(handler, nullptr);
        if (!handler) return "";
        const bench::HttpAnswer a = (*handler)();
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.content_type.find("text/plain; version=0.0.4"), std::string::npos);
        return a.body;
    }
};

// promtool's verdict on an exposition: "" when it passes, its lint included.
std::string promtool_check(const std::string& text) {
    const std::string missing = outputs_test::missing_program("promtool", "prometheus");
    if (!missing.empty()) return missing;
    Scratch s;
    outputs_test::write_text(s / "metrics.txt", text);
    const int rc = outputs_test::run_program({"promtool", "check", "metrics"}, s / "promtool.log",
                                             std::chrono::seconds(30), s / "metrics.txt");
    const std::string said = outputs_test::read_text(s / "promtool.log");
    return rc == 0 && said.empty() ? "" : "promtool: " + said;
}

// The value text of a sample line, or "" when there is none.
std::string sample(const std::string& text, const std::string& series) {
    const std::string head = "\n" + series + " ";
    const auto at = text.find(head);
    if (at == std::string::npos) return "";
    const auto from = at + head.size();
    return text.substr(from, text.find('\n', from) - from);
}

std::string series(const std::string& family, const std::string& signal, unsigned id = 1001) {
    return family + "{data_id=\"" + std::to_string(id) + "\",signal=\"" +
           bench::metric_label_value(signal) + "\"}";
}

// The family names of an exposition with their types.
std::map<std::string, std::string> families(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("# TYPE ", 0) == 0) {
            const auto space = line.find(' ', 7);
            out[line.substr(7, space - 7)] = line.substr(space + 1);
        }
    return out;
}

TEST(MetricsText, LabelValuesAndNumbers) {
    EXPECT_EQ(bench::metric_label_value("A面进线A相电压"), "A面进线A相电压");
    EXPECT_EQ(bench::metric_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    EXPECT_EQ(bench::metric_number(231.5), "231.5");
    EXPECT_EQ(bench::metric_number(23.100000381469727), "23.100000381469727");
    EXPECT_EQ(bench::metric_number(-10), "-10");
    EXPECT_EQ(bench::metric_number(std::nan("")), "NaN");
    EXPECT_EQ(bench::metric_number(1.0 / 0.0), "+Inf");
    EXPECT_EQ(bench::metric_number(-1.0 / 0.0), "-Inf");
}

// Each kind of signal in its family and base unit, its value in the precision the unit gave.
TEST(MetricsText, SignalsByKindInBaseUnits) {
    const struct {
        const char* name;
        Json::Value value;
        const char* family;
        const char* text;
        bool counter;
    } cases[] = {
        {"A面进线A相电压", double(231.5f), "tarvex_voltage_volts", "231.5", false},
        {"A面进线A相电流", double(12.34f), "tarvex_current_amperes", "12.34", false},
        {"A面进线频率", double(50.01f), "tarvex_frequency_hertz", "50.01", false},
        {"A面进线总有功功率", double(1.234f), "tarvex_power_watts", "1234", false},
        {"A面进线A相无功功率", double(0.5f), "tarvex_reactive_power_vars", "500", false},
        {"A面进线A相视在功率", double(2.75f), "tarvex_apparent_power_volt_amperes", "2750", false},
        {"A面进线A相功率因数", double(0.98f), "tarvex_power_factor_ratio", "0.98", false},
        {"A面进线A相负载百分比1", double(23.1f), "tarvex_load_ratio", "0.231", false},
        {"A面出线1路回路数据总电流谐波含量", double(4.5f), "tarvex_harmonic_content_ratio",
         "0.045", false},
        {"A面进线电压不平衡", double(1.5f), "tarvex_unbalance_ratio", "0.015", false},
        {"柜内温度", double(23.5f), "tarvex_temperature_celsius", "23.5", false},
        {"柜内湿度", double(45.2f), "tarvex_humidity_ratio", "0.452", false},
        {"A面进线总有功电能", 1234.56, "tarvex_energy_joules_total", "4444416000", true},
        {"A面进线总无功电能", 0.01, "tarvex_reactive_energy_var_seconds_total", "36000", true},
        {"A面出线第1路OF开关状态", 1, "tarvex_switch_closed", "1", false},
        {"A面出线第1路报警及开关状态", 5, "tarvex_status_word", "5", false},
        {"A面进线漏电", double(0.3f), "tarvex_leakage_current", "0.3", false},
        {"主路防雷告警", "告警", "tarvex_alarm_active", "", false},
        {"更新时间", "2026-12-21 9:39:13", "", "", false},
    };
    for (const auto& c : cases) {
        const bench::SignalMetric m = bench::signal_metric(c.name, c.value);
        EXPECT_EQ(m.family, c.family) << c.name;
        EXPECT_EQ(m.counter, c.counter) << c.name;
        if (*c.text != '\0') {
            EXPECT_EQ(bench::signal_number(c.value, m.scale), c.text) << c.name;
        }
    }
    EXPECT_EQ(bench::signal_number(Json::Value(std::nan("")), 1), "NaN");
    // A whole number past single precision keeps every digit.
    EXPECT_EQ(bench::signal_number(Json::Value(4000000001.0), 1), "4000000001");
    // The decimal point moved, whatever the size or the sign.
    const struct {
        float value;
        double scale;
        const char* text;
    } moved[] = {{45.2f, 0.01, "0.452"},  {0.5f, 0.01, "0.005"}, {-1.25f, 1000, "-1250"},
                 {100.0f, 0.01, "1"},     {0.0f, 1000, "0"},     {1e-7f, 0.01, "1e-9"},
                 {3e20f, 1000, "3e23"},   {1.5e-9f, 1, "1.5e-9"}, {231.5f, 1, "231.5"}};
    for (const auto& m : moved) {
        const std::string text = bench::signal_number(Json::Value(double(m.value)), m.scale);
        EXPECT_EQ(text, m.text) << m.value;
        EXPECT_NEAR(std::stod(text), double(m.value) * m.scale,
                    std::abs(double(m.value) * m.scale) * 1e-6);
    }
}

// By default: the summary's signals (what MQTT discovery announces by default), the alarm
// points in alarm, and nothing else of the document; promtool's lint passes.
TEST(MetricsText, TheSummaryByDefault) {
    Host h;
    h.sink->report(report(1, runtime::DeviceOutcome::Completed));
    h.faults.note("history", "disk full");
    h.figures.describe("tarvex_mqtt_messages_dropped_total", bench::HostFigures::Type::Counter,
                       "MQTT messages never delivered");
    h.figures.set("tarvex_mqtt_messages_dropped_total", {{"data_id", "1001"}}, 3);
    const std::string text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text.substr(0, 2000);

    std::size_t numbers = 0, active = 0;
    for (auto it = document().begin(); it != document().end(); ++it) {
        const bench::SignalMetric m = bench::signal_metric(it.name(), *it);
        if (m.family.empty()) continue;
        const bool summary = bench::announced(it.name(), *it, bench::DiscoverySet::Summary);
        const std::string value = sample(text, series(m.family, it.name()));
        if (!summary || (m.alarm && it->asString() != "告警")) {
            EXPECT_EQ(value, "") << it.name();
            continue;
        }
        ASSERT_NE(value, "") << it.name();
        if (m.alarm) {
            EXPECT_EQ(value, "1") << it.name();
            ++active;
        } else {
            EXPECT_EQ(value, bench::signal_number(*it, m.scale)) << it.name();
            EXPECT_NEAR(std::stod(value), it->asDouble() * m.scale,
                        std::abs(it->asDouble() * m.scale) * 1e-6)
                << it.name();
            ++numbers;
        }
    }
    EXPECT_EQ(numbers, 86u);
    EXPECT_GT(active, 0u);
    EXPECT_EQ(sample(text, series("tarvex_alarm_active", "主路防雷告警")), "1");
    EXPECT_EQ(sample(text, series("tarvex_voltage_volts", "A面进线A相电压")), "231.5");
    EXPECT_EQ(sample(text, "tarvex_alarms_active{data_id=\"1001\"}"), std::to_string(active));
    EXPECT_EQ(sample(text, "tarvex_device_up{data_id=\"1001\"}"), "1");
    EXPECT_EQ(sample(text, "tarvex_rounds_completed_total{data_id=\"1001\"}"), "1");
    EXPECT_EQ(sample(text, "tarvex_round_duration_seconds{data_id=\"1001\"}"), "0.25");
    EXPECT_EQ(sample(text, "tarvex_line_up{line=\"tcp 10.0.0.1:502\"}"), "1");
    EXPECT_EQ(sample(text, "tarvex_line_reconnects_total{line=\"tcp 10.0.0.1:502\"}"), "2");
    EXPECT_EQ(sample(text, "tarvex_output_faults_total{sink=\"history\"}"), "1");
    EXPECT_EQ(sample(text, "tarvex_mqtt_messages_dropped_total{data_id=\"1001\"}"), "3");
    // Families by kind, counters by their suffix, no prefixed units, no catch-all.
    const auto types = families(text);
    for (const auto& [name, type] : types) {
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(type == "counter", total) << name;
        EXPECT_EQ(name.find("kilo"), std::string::npos) << name;
        EXPECT_EQ(name.find("percent"), std::string::npos) << name;
    }
    EXPECT_EQ(types.count("tarvex_signal"), 0u);
    EXPECT_EQ(types.at("tarvex_energy_joules_total"), "counter");
    EXPECT_EQ(text.find("更新时间"), std::string::npos);
    EXPECT_EQ(text.find("AlertArray"), std::string::npos);
    EXPECT_EQ(text.find("A面出线"), std::string::npos);
}

// --metrics all: every numeric member and every alarm point, 0 or 1.
TEST(MetricsText, EverySignalWithAll) {
    Host h(true);
    h.sink->report(report(1, runtime::DeviceOutcome::Completed));
    const std::string text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text.substr(0, 2000);
    std::size_t numbers = 0, alarms = 0;
    for (auto it = document().begin(); it != document().end(); ++it) {
        const bench::SignalMetric m = bench::signal_metric(it.name(), *it);
        if (m.family.empty()) continue;
        const std::string value = sample(text, series(m.family, it.name()));
        ASSERT_NE(value, "") << it.name();
        if (m.alarm) {
            EXPECT_EQ(value, it->asString() == "告警" ? "1" : "0") << it.name();
            ++alarms;
        } else {
            EXPECT_EQ(value, bench::signal_number(*it, m.scale)) << it.name();
            ++numbers;
        }
    }
    EXPECT_EQ(alarms, 67u);
    EXPECT_EQ(numbers, document().size() - 1 - 67 - 1);  // without AlertArray and the round time
}

// Every counter is there before anything happened, at 0, so that increase() sees the
// first failure; retries add up per device.
TEST(MetricsText, CountersFromTheStartAndRetriesPerDevice) {
    Host h(false, 2);
    std::string text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text;
    for (const char* id : {"1001", "1002"}) {
        const std::string d = std::string("data_id=\"") + id + "\"";
        for (const std::string& s :
             {"tarvex_rounds_completed_total{" + d + "}", "tarvex_request_retries_total{" + d + "}",
              "tarvex_rounds_failed_total{" + d + ",reason=\"line\"}",
              "tarvex_rounds_failed_total{" + d + ",reason=\"no_record\"}",
              "tarvex_rounds_failed_total{" + d + ",reason=\"document\"}"})
            EXPECT_EQ(sample(text, s), "0") << s;
        EXPECT_EQ(sample(text, "tarvex_device_up{" + d + "}"), "0");
    }
    for (const char* sink : {"history", "document", "metrics", "plug-in log"})
        EXPECT_EQ(sample(text, std::string("tarvex_output_faults_total{sink=\"") + sink + "\"}"),
                  "0")
            << sink;
    EXPECT_EQ(sample(text, "tarvex_line_hangups_total{line=\"tcp 10.0.0.1:502\"}"), "0");
    EXPECT_EQ(sample(text, "tarvex_line_discarded_bytes_total{line=\"tcp 10.0.0.1:502\"}"), "0");

    bench::RoundReport r = report(1, runtime::DeviceOutcome::Completed);
    r.retries = 3;
    h.sink->report(r);
    bench::RoundReport other = report(1, runtime::DeviceOutcome::Failed, nullptr, 1);
    other.retries = 4;
    h.sink->report(other);
    r = report(2, runtime::DeviceOutcome::Completed);
    r.retries = 2;
    h.sink->report(r);
    text = h.scrape();
    EXPECT_EQ(sample(text, "tarvex_request_retries_total{data_id=\"1001\"}"), "5");
    EXPECT_EQ(sample(text, "tarvex_request_retries_total{data_id=\"1002\"}"), "4");
    EXPECT_EQ(sample(text, "tarvex_rounds_failed_total{data_id=\"1002\",reason=\"line\"}"), "1");
    EXPECT_EQ(sample(text, "tarvex_rounds_completed_total{data_id=\"1001\"}"), "2");
}

TEST(MetricsText, AFailedRoundLeavesNoOldValues) {
    Host h;
    // The cache replay is the last run's record: nothing of it is shown as measured.
    h.sink->report(report(0, runtime::DeviceOutcome::Completed));
    std::string text = h.scrape();
    EXPECT_EQ(sample(text, "tarvex_device_up{data_id=\"1001\"}"), "0");
    EXPECT_EQ(text.find("tarvex_voltage_volts"), std::string::npos);

    h.sink->report(report(1, runtime::DeviceOutcome::Completed));
    EXPECT_NE(h.scrape().find("tarvex_voltage_volts"), std::string::npos);
    h.sink->report(report(2, runtime::DeviceOutcome::Failed));
    h.sink->report(report(3, runtime::DeviceOutcome::NoRecord));
    text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text;
    EXPECT_EQ(text.find("signal=\""), std::string::npos) << text;
    EXPECT_EQ(text.find("tarvex_alarm_active"), std::string::npos) << text;
    EXPECT_EQ(text.find("tarvex_alarms_active"), std::string::npos) << text;
    EXPECT_EQ(sample(text, "tarvex_device_up{data_id=\"1001\"}"), "0");
    EXPECT_EQ(sample(text, "tarvex_rounds_failed_total{data_id=\"1001\",reason=\"line\"}"), "1");
    EXPECT_EQ(sample(text, "tarvex_rounds_failed_total{data_id=\"1001\",reason=\"no_record\"}"),
              "1");
    EXPECT_NE(sample(text, "tarvex_device_last_completed_round_timestamp_seconds{data_id=\"1001\"}"),
              "");
}

// A round that does not come when due (a line gone quiet, whose requests take their
// timeouts before the round is told failed) leaves nothing to be taken for current.
TEST(MetricsText, ValuesGoOnceTheNextRoundIsOverdue) {
    Host h;
    using std::chrono::milliseconds;
    // Rounds a second apart: the next is overdue past 1 s and 2 s of slack.
    for (int i = 1; i <= 4; ++i) {
        h.sink->report(report(static_cast<std::uint64_t>(i), runtime::DeviceOutcome::Completed));
        h.now += milliseconds(1000);
    }
    const std::string volts = series("tarvex_voltage_volts", "A面进线A相电压");
    h.now += milliseconds(1900);  // 2.9 s after the last round
    std::string text = h.scrape();
    EXPECT_EQ(sample(text, volts), "231.5");
    EXPECT_EQ(sample(text, "tarvex_device_up{data_id=\"1001\"}"), "1");
    h.now += milliseconds(200);  // 3.1 s
    text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text;
    EXPECT_EQ(sample(text, volts), "");
    EXPECT_EQ(text.find("signal=\""), std::string::npos);
    EXPECT_EQ(sample(text, "tarvex_device_up{data_id=\"1001\"}"), "0");
    // The next round brings them back.
    h.sink->report(report(5, runtime::DeviceOutcome::Completed));
    EXPECT_EQ(sample(h.scrape(), volts), "231.5");

    // Before a second round tells the pace, 5 s are taken for it: overdue past 7.5 s.
    Host first;
    first.sink->report(report(1, runtime::DeviceOutcome::Completed));
    first.now += milliseconds(7400);
    EXPECT_EQ(sample(first.scrape(), volts), "231.5");
    first.now += milliseconds(200);
    EXPECT_EQ(sample(first.scrape(), volts), "");

    // Rounds slower than the interval set the pace: 10 s apart, overdue past 15.
    Host slow;
    for (int i = 1; i <= 3; ++i) {
        slow.sink->report(report(static_cast<std::uint64_t>(i), runtime::DeviceOutcome::Completed));
        slow.now += milliseconds(10000);
    }
    slow.now += milliseconds(4000);  // 14 s
    EXPECT_EQ(sample(slow.scrape(), volts), "231.5");
    slow.now += milliseconds(1100);  // 15.1 s
    EXPECT_EQ(sample(slow.scrape(), volts), "");
}

// What a member comes to is kept from round to round by its place: a document whose
// members change between rounds is still exported as it is.
TEST(MetricsText, ADocumentWhoseMembersChangeIsTakenAsItIs) {
    Host h;
    Json::Value doc(Json::objectValue);
    doc["A面进线A相电压"] = 231.5;
    doc["A面进线B相电压"] = 232.5;
    doc["主路防雷告警"] = "告警";
    h.sink->report(
        report(1, runtime::DeviceOutcome::Completed, std::make_shared<const Json::Value>(doc)));
    Json::Value next(Json::objectValue);
    next["A面进线A相电流"] = 12.5;  // in the place of A相电压
    next["A面进线B相电压"] = 233.5;
    next["主路防雷告警"] = 1;  // a number where the word was
    h.sink->report(
        report(2, runtime::DeviceOutcome::Completed, std::make_shared<const Json::Value>(next)));
    const std::string text = h.scrape();
    EXPECT_EQ(sample(text, series("tarvex_voltage_volts", "A面进线A相电压")), "");
    EXPECT_EQ(sample(text, series("tarvex_current_amperes", "A面进线A相电流")), "12.5");
    EXPECT_EQ(sample(text, series("tarvex_voltage_volts", "A面进线B相电压")), "233.5");
    EXPECT_EQ(sample(text, series("tarvex_alarm_active", "主路防雷告警")), "");
    EXPECT_EQ(sample(text, "tarvex_alarms_active{data_id=\"1001\"}"), "0");
    EXPECT_EQ(promtool_check(text), "") << text;
}

TEST(MetricsText, NamesThatNeedEscapingStayOneSample) {
    Host h(true);
    Json::Value doc(Json::objectValue);
    doc["柜内温度"] = 27.5;
    doc["odd \"name\" \\ with\nnewline电压"] = 230.0;
    h.sink->report(
        report(1, runtime::DeviceOutcome::Completed, std::make_shared<const Json::Value>(doc)));
    const std::string text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text;
    EXPECT_NE(text.find("signal=\"odd \\\"name\\\" \\\\ with\\nnewline电压\"} 230\n"),
              std::string::npos)
        << text;
}

// A site of 256 units, each with the unit's document, in one scrape of at most 2 MB.
TEST(MetricsText, ASiteOf256UnitsInAScrapeOf2MB) {
    constexpr std::size_t kUnits = 256;
    Host h(false, kUnits);
    const auto doc = std::make_shared<const Json::Value>(document());
    for (std::size_t i = 0; i < kUnits; ++i)
        h.sink->report(report(1, runtime::DeviceOutcome::Completed, doc, i));
    const std::string text = h.scrape();
    EXPECT_LE(text.size(), 2000000u);
    EXPECT_EQ(sample(text, series("tarvex_voltage_volts", "A面进线A相电压", 1256)), "231.5");
    EXPECT_EQ(sample(text, "tarvex_device_up{data_id=\"1256\"}"), "1");
    EXPECT_EQ(promtool_check(text), "");
}

TEST(MetricsPrometheus, ScrapesTheDocumentsValue) {
    const std::string missing = outputs_test::missing_program("prometheus", "prometheus");
    ASSERT_TRUE(missing.empty()) << missing;
    Scratch scratch;
    Host h;
    h.sink->report(report(1, runtime::DeviceOutcome::Completed));
    // The live view's server in small: GET routes the sinks registered.
    httplib::Server server;
    server.Get("/metrics", [&h](const httplib::Request&, httplib::Response& res) {
        const bench::HttpAnswer a = (*h.routes.find("/metrics"))();
        res.status = a.status;
        res.set_content(a.body, a.content_type.c_str());
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&server] { server.listen_after_bind(); });
    outputs_test::Prometheus prometheus;
    std::string why;
    const bool started = prometheus.start(scratch / "prometheus", port, why);
    std::string value;
    if (started) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (value.empty() && std::chrono::steady_clock::now() < end) {
            value = prometheus.query(
                "tarvex_voltage_volts{data_id=\"1001\",signal=\"A面进线A相电压\"}", why);
            if (value.empty()) std::this_thread::sleep_for(200ms);
        }
    }
    server.stop();
    serving.join();
    ASSERT_TRUE(started) << why;
    ASSERT_FALSE(value.empty()) << why;
    EXPECT_EQ(std::stod(value), document()["A面进线A相电压"].asDouble());
    EXPECT_EQ(prometheus.query("tarvex_alarm_active{signal=\"主路防雷告警\"}", why), "1") << why;
}

}  // namespace
