// The metrics output: Prometheus' text format as promtool checks it, what a failed round
// leaves of a device, and a real Prometheus (Debian's) scraping it.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <httplib.h>
#include <json/reader.h>

#include "servers.h"
#include "sinks/metrics_sink.h"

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
                          std::shared_ptr<const Json::Value> doc = nullptr) {
    bench::RoundReport r;
    r.kind = round == 0 ? bench::ReportKind::Cache : bench::ReportKind::Round;
    r.round = round;
    r.data_id = 1001;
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

struct Host {
    bench::SinkFaults faults;
    bench::HostFigures figures;
    bench::HttpRoutes routes;
    bench::SinkContext context;
    std::unique_ptr<bench::Sink> sink = bench::make_metrics_sink();

    Host() {
        context.faults = &faults;
        context.figures = &figures;
        context.routes = &routes;
        bench::SinkDevice d;
        d.data_id = 1001;
        d.line = "/dev/ttyUSB0";
        std::string error;
        EXPECT_TRUE(sink->start({d}, context, error)) << error;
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

// promtool's verdict on an exposition: "" when it passes.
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

TEST(MetricsText, EveryNumericSignalAndAlarmPointOfTheRound) {
    Host h;
    h.sink->report(report(1, runtime::DeviceOutcome::Completed));
    h.faults.note("history", "disk full");
    h.figures.describe("tarvex_mqtt_messages_dropped_total", bench::HostFigures::Type::Counter,
                       "MQTT messages never delivered");
    h.figures.set("tarvex_mqtt_messages_dropped_total", {{"data_id", "1001"}}, 3);
    const std::string text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text.substr(0, 2000);

    std::size_t signals = 0, alarms = 0;
    for (auto it = document().begin(); it != document().end(); ++it) {
        const std::string family = bench::signal_family(it.name(), *it);
        if (family.empty()) continue;
        const std::string sample = family + "{data_id=\"1001\",signal=\"" + it.name() + "\"} ";
        const auto at = text.find(sample);
        ASSERT_NE(at, std::string::npos) << sample;
        const std::string value =
            text.substr(at + sample.size(), text.find('\n', at) - at - sample.size());
        if (it->isNumeric()) {
            EXPECT_EQ(std::stod(value), it->asDouble() * bench::signal_scale(it.name())) << sample;
            ++signals;
        } else {
            EXPECT_EQ(value, it->asString() == "告警" ? "1" : "0") << sample;
            ++alarms;
        }
    }
    EXPECT_EQ(alarms, 67u);
    EXPECT_EQ(signals, document().size() - 1 - 67 - 1);  // without AlertArray and the round time
    for (const char* line :
         {"tarvex_signal_volts{data_id=\"1001\",signal=\"A面进线A相电压\"} 231.5\n",
          "# TYPE tarvex_signal_volts gauge\n", "tarvex_device_up{data_id=\"1001\"} 1\n",
          "tarvex_rounds_completed_total{data_id=\"1001\"} 1\n",
          "# TYPE tarvex_rounds_completed_total counter\n",
          "tarvex_round_duration_seconds{data_id=\"1001\"} 0.25\n",
          "tarvex_line_up{line=\"/dev/ttyUSB0\"} 1\n",
          "tarvex_line_reconnects_total{line=\"/dev/ttyUSB0\"} 2\n",
          "tarvex_output_faults_total{sink=\"history\"} 1\n",
          "tarvex_mqtt_messages_dropped_total{data_id=\"1001\"} 3\n",
          "tarvex_alarm_active{data_id=\"1001\",signal=\"主路防雷告警\"} 1\n",
          "# TYPE tarvex_signal_joules gauge\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("更新时间"), std::string::npos);
    EXPECT_EQ(text.find("AlertArray"), std::string::npos);
}

TEST(MetricsText, AFailedRoundLeavesNoOldValues) {
    Host h;
    // The cache replay is the last run's record: nothing of it is shown as measured.
    h.sink->report(report(0, runtime::DeviceOutcome::Completed));
    std::string text = h.scrape();
    EXPECT_NE(text.find("tarvex_device_up{data_id=\"1001\"} 0\n"), std::string::npos);
    EXPECT_EQ(text.find("tarvex_signal_volts"), std::string::npos);

    h.sink->report(report(1, runtime::DeviceOutcome::Completed));
    EXPECT_NE(h.scrape().find("tarvex_signal_volts"), std::string::npos);
    h.sink->report(report(2, runtime::DeviceOutcome::Failed));
    h.sink->report(report(3, runtime::DeviceOutcome::NoRecord));
    text = h.scrape();
    EXPECT_EQ(promtool_check(text), "") << text;
    EXPECT_EQ(text.find("tarvex_signal"), std::string::npos) << text;
    EXPECT_EQ(text.find("tarvex_alarm_active"), std::string::npos) << text;
    for (const char* line :
         {"tarvex_device_up{data_id=\"1001\"} 0\n",
          "tarvex_rounds_failed_total{data_id=\"1001\",reason=\"line\"} 1\n",
          "tarvex_rounds_failed_total{data_id=\"1001\",reason=\"no_record\"} 1\n",
          "tarvex_device_last_completed_round_timestamp_seconds{data_id=\"1001\"} "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(MetricsText, NamesThatNeedEscapingStayOneSample) {
    Host h;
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
                "tarvex_signal_volts{data_id=\"1001\",signal=\"A面进线A相电压\"}", why);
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
