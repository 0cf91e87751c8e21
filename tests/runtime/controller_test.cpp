// The runtime's controller: line settings from the settings' "serial" member and the
// overrides, one line per port, rounds, writes and documents, every failure in a
// result. Lines are a scripted transport of the serial line's shape, put behind the
// controller's line interface as any transport is.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "runtime/controller.h"
#include "support/recording.h"
#include "support/test_device.h"

namespace {

// A text that fails to parse is not reported here, so a typo in a literal shows up only when a
// later expectation fails. The test of fetch_document relies on isObject() for its check.
Json::Value json(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// What the scripted lines do, shared by every line a controller opens.
struct Script {
    // Asked about each request while the line is waited for, not when it is submitted, so a test
    // may set it after the lines are open. Left empty, no request fails.
    std::function<bool(const runtime::ModbusRequest&)> fail_if;
    // Replaces the first word of a write's reply. Left empty, the transport answers with what a
    // matching unit would send back.
    std::function<std::uint16_t(const runtime::ModbusRequest&)> echo;  // of writes
    bool silent = false;      // requests are taken and never answered
    // Compared with line_name() of the settings. Empty refuses no port.
    std::string refuse_open;  // port whose opening fails
    std::vector<runtime::LineSettings> opened;
};

// SerialLine's public shape, answering synchronously whenever it is waited for.
class ScriptedTransport {
public:
    // The script is borrowed, not copied: it must outlive the transport, and changes a test makes
    // to it take effect on lines already open.
    ScriptedTransport(runtime::LineSettings settings, Script* script)
        : settings_(std::move(settings)), script_(script) {}

    // A refused port leaves its reason in `error` and is not recorded in `opened`.
    bool open(std::string& error) {
        if (!script_->refuse_open.empty() &&
            runtime::line_name(settings_) == script_->refuse_open) {
            error = "cannot open " + runtime::line_name(settings_);
            return false;
        }
        script_->opened.push_back(settings_);
        return true;
    }
    // Closing drops the unanswered requests without telling their devices, and it is final: open()
    // does not clear `closed_`, so every later submit() returns false.
    void close() {
        closed_ = true;
        queue_.clear();
    }
    // Only queues: no reply is delivered before wait_idle() runs. The device is kept by address
    // and must live until then, while the request is copied.
    bool submit(SPModbus& dev, const runtime::ModbusRequest& request) {
        if (closed_) return false;
        queue_.push_back({&dev, request});
        return true;
    }
    // The duration is ignored. All replies are delivered on the caller's thread before this
    // returns, and a request submitted from a callback joins the same queue and is served in the
    // same call, so the loop ends only once the callbacks stop submitting.
    bool wait_idle(std::chrono::milliseconds) {
        // A silent line keeps its requests queued and returns false at once, without sleeping, so
        // it is up to the caller to notice a timeout or a stop flag.
        if (script_->silent) return queue_.empty();
        while (!queue_.empty()) {
            // Copied and removed from the queue before any callback runs, because a callback may
            // submit more requests or close the line, and close() clears the queue.
            const Job job = queue_.front();
            queue_.pop_front();
            // A failing request is counted first, then the device is told, then the line's owner,
            // so the owner's callback sees the device already past the error. The request is not
            // tried again here.
            if (script_->fail_if && script_->fail_if(job.request)) {
                ++failures_;
                runtime::deliver_error(*job.dev);
                if (on_failure)
                    on_failure(*job.dev, runtime::LineFailure{job.request, "no answer"});
                continue;
            }
            // Zero-filled, so a successful read finds 0 in its registers.
            std::vector<std::uint16_t> words(runtime::ModbusRequest::kMaxValues + 2, 0);
            if (job.request.function != runtime::ModbusFunction::ReadHolding) {
                // A write's reply carries one word to compare: the value for a single write, the
                // quantity for a write of several. Writing 31 with WriteSingle puts 31 here,
                // writing {1, 2, 3} as several puts 3.
                words[0] = job.request.function == runtime::ModbusFunction::WriteSingle
                               ? job.request.values[0]
                               : static_cast<std::uint16_t>(job.request.count);
                if (script_->echo) words[0] = script_->echo(job.request);
            }
            runtime::deliver_reply(*job.dev, job.request, words.data(), job.request.count);
            if (on_reply) on_reply(*job.dev, job.request);
        }
        return true;
    }
    bool idle() const { return queue_.empty(); }
    std::uint64_t failures() const { return failures_; }

    // Called after the device has taken the reply. Either callback may be left empty.
    std::function<void(SPModbus&, const runtime::ModbusRequest&)> on_reply;
    std::function<void(SPModbus&, const runtime::LineFailure&)> on_failure;

private:
    struct Job {
        // Not owned.
        SPModbus* dev;
        runtime::ModbusRequest request;
    };
    runtime::LineSettings settings_;
    Script* script_;
    std::deque<Job> queue_;
    bool closed_ = false;
    std::uint64_t failures_ = 0;
};

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() {
        // Installed before any test adds a device, so the lines this controller opens are scripted
        // ones and no real port is touched. They all share the fixture's one script.
        controller.line_factory = [this](const runtime::LineSettings& s) {
            return std::make_unique<runtime::TransportLine<ScriptedTransport>>(s, &script);
        };
    }

    // Adds a device and resolves its line; false with the reason.
    bool add(unsigned data_id, const std::string& settings, const std::string& serial,
             const std::string& overrides, std::string& error) {
        runtime::DeviceConfig config;
        config.data_id = data_id;
        config.settings = json(settings);
        config.serial = json(serial);
        // The device goes in first because resolve_line() works on its index.
        const std::size_t i = controller.add_device(std::make_unique<TestDevice>(), config);
        return controller.resolve_line(i, json(overrides), error);
    }
    // For tests that care only about the line: the device settings are fixed and the line comes
    // wholly from `serial`. A failed ASSERT_TRUE leaves only this helper, the calling test runs
    // on.
    void add(unsigned data_id, const std::string& serial) {
        std::string error;
        ASSERT_TRUE(add(data_id, R"({"appSetting": {"b_mode": 2}})", serial, "{}", error)) << error;
    }
    // Lines are opened before the devices are initialised. Problems that are not fatal are let
    // through.
    void open_and_init() {
        std::string error;
        ASSERT_TRUE(controller.open_lines(error)) << error;
        for (const auto& p : controller.init_devices()) ASSERT_FALSE(p.fatal) << p.what;
    }

    // Declared before the controller so that it is destroyed after it: the lines point at the
    // script, and the controller is built on the host.
    Script script;
    runtime::RecordingHost host;
    runtime::Controller controller{host};
};

TEST_F(ControllerTest, HandsInitSettingTheSettingsAsGiven) {
    for (const char* settings :
         {R"({"appSetting": {"b_mode": 2}})",
          R"({"appSetting": {"b_mode": 2}, "serial": {"port": "/dev/x", "unit": 4}})"}) {
        SCOPED_TRACE(settings);
        // A fresh host and controller for each pass, so that last_settings can only come from this
        // pass.
        runtime::RecordingHost own;
        runtime::Controller c(own);
        // Copies the fixture's factory, so these lines follow the same script.
        c.line_factory = controller.line_factory;
        runtime::DeviceConfig config;
        config.settings = json(settings);
        config.serial = json(R"({"baud": 19200})");
        c.add_device(std::make_unique<TestDevice>(), config);
        std::string error;
        // The first settings text names no port, so this override is what lets the line resolve
        // there. In the second it replaces both port and unit, yet neither may show up in the
        // settings compared below.
        ASSERT_TRUE(c.resolve_line(0, json(R"({"port": "/dev/y", "unit": 5})"), error)) << error;
        ASSERT_TRUE(c.open_lines(error)) << error;
        c.init_devices();
        EXPECT_EQ(own.last_settings, json(settings)) << "no override reaches the settings";
        EXPECT_EQ(c.device(0).config.settings, json(settings));
    }
}

TEST_F(ControllerTest, LayersLineSettingsOverTheDriversDefaults) {
    std::string error;
    // Each source sets something the next one changes: baud goes from 19200 to 38400, timeout_ms
    // from 100 to 200, while port, unit and parity are given only by the settings and must survive
    // both layers.
    ASSERT_TRUE(add(1001,
                    R"({"serial": {"port": "/dev/a", "baud": 19200, "unit": 3, "parity": "E"}})",
                    R"({"baud": 38400, "timeout_ms": 100})", R"({"timeout_ms": 200})", error))
        << error;
    const runtime::ControllerDevice& d = controller.device(0);
    EXPECT_EQ(d.line.line.port, "/dev/a");
    EXPECT_EQ(d.line.line.baud, 38400);  // the configuration's "serial" over the settings'
    EXPECT_EQ(d.line.line.parity, 'E');
    EXPECT_EQ(d.line.line.timeout_ms, 200);  // the overrides over both
    EXPECT_EQ(d.line.line.data_bits, 8);     // the default
    EXPECT_EQ(d.line.unit, 3);
    // The device already knows its unit and data id here, before any line is opened.
    EXPECT_EQ(d.device->slave_addr_, 3);
    EXPECT_EQ(d.device->data_id_, 1001u);

    // Unit 0 is refused, and the reason must name the member at fault.
    EXPECT_FALSE(add(1002, R"({"serial": {"port": "/dev/a", "unit": 0}})", "{}", "{}", error));
    EXPECT_NE(error.find("\"unit\""), std::string::npos) << error;
    EXPECT_FALSE(add(1003, "{}", "{}", "{}", error));
    EXPECT_EQ(error, "no serial port or tcp address given");
}

// When `error` is not empty, `port`, `tcp` and `unit` are not looked at, so those rows fill them
// with "", "" and 0.
struct TcpCase {
    const char* name;
    const char* settings;
    const char* serial;     // the configuration's entry
    const char* overrides;  // the command line
    const char* port;       // the line named, when `error` is empty
    const char* tcp;
    // 1 in the rows where no source gives a unit.
    int unit;
    const char* error;  // a part of the reason
};

class ControllerTcp : public ControllerTest, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(ControllerTcp, LayersTheTransportLikeTheOtherLineMembers) {
    const TcpCase& c = GetParam();
    std::string error;
    const bool resolved = add(1001, c.settings, c.serial, c.overrides, error);
    if (*c.error != '\0') {
        EXPECT_FALSE(resolved);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(resolved) << error;
    const runtime::ControllerDevice& d = controller.device(0);
    // One of the two is empty in each resolved row: a later source that names a transport replaces
    // the earlier one instead of adding to it. With port /dev/a in the settings and tcp gw:502 in
    // the configuration, `port` ends up "".
    EXPECT_EQ(d.line.line.port, c.port);
    EXPECT_EQ(d.line.line.tcp, c.tcp);
    EXPECT_EQ(d.line.unit, c.unit);
    // The key of a TCP line has a prefix, as in "tcp:gw:502", while a serial line's key is the
    // bare port name.
    EXPECT_EQ(runtime::line_key(d.line.line),
              *c.tcp != '\0' ? std::string("tcp:") + c.tcp : c.port);
}

// A host and port given apart end up in the same text form as an address string: "gw.local" with
// "502" gives gw.local:502, and an IPv6 host gets brackets, [::1]:502. Naming both transports is
// an error only within one source; across sources the later one wins.
INSTANTIATE_TEST_SUITE_P(
    Sources, ControllerTcp,
    ::testing::Values(
        TcpCase{"AddressText", R"({"tcp": "127.0.0.1:1502"})", "{}", "{}", "", "127.0.0.1:1502", 1,
                ""},
        TcpCase{"HostAndPort", R"({"tcp": {"host": "gw.local", "port": "502"}})", "{}", "{}", "",
                "gw.local:502", 1, ""},
        TcpCase{"IPv6", R"({"tcp": {"host": "::1", "port": 502}})", "{}", "{}", "", "[::1]:502", 1,
                ""},
        TcpCase{"UnitFromSerial", R"({"tcp": "gw:502", "serial": {"unit": 7}})", "{}", "{}", "",
                "gw:502", 7, ""},
        TcpCase{"ConfigurationOverSettings", R"({"serial": {"port": "/dev/a"}})",
                R"({"tcp": "gw:502", "unit": 4})", "{}", "", "gw:502", 4, ""},
        TcpCase{"CommandLineOverSettings", R"({"tcp": "gw:502"})", "{}", R"({"port": "/dev/b"})",
                "/dev/b", "", 1, ""},
        TcpCase{"CommandLineOverConfiguration", "{}", R"({"port": "/dev/a"})",
                R"({"tcp": "10.0.0.5:502", "unit": 9})", "", "10.0.0.5:502", 9, ""},
        TcpCase{"BothInOneSource", R"({"tcp": "gw:502", "serial": {"port": "/dev/a"}})", "{}", "{}",
                "", "", 0, "not both"},
        TcpCase{"BothOnTheCommandLine", "{}", "{}", R"({"tcp": "gw:502", "port": "/dev/a"})", "",
                "", 0, "not both"},
        TcpCase{"NoPort", R"({"tcp": "gw"})", "{}", "{}", "", "", 0, "is not HOST:PORT"},
        TcpCase{"PortZero", R"({"tcp": "gw:0"})", "{}", "{}", "", "", 0, "from 1 to 65535"},
        TcpCase{"PortOutOfRange", R"({"tcp": {"host": "gw", "port": 70000}})", "{}", "{}", "", "",
                0, "\"port\" from 1 to 65535"},
        TcpCase{"NotAnAddress", R"({"tcp": 502})", "{}", "{}", "", "", 0, "must be \"HOST:PORT\""},
        TcpCase{"UnitOutOfRange", R"({"tcp": "gw:502", "serial": {"unit": 248}})", "{}", "{}", "",
                "", 0, "\"unit\""}),
    [](const auto& row) { return std::string(row.param.name); });

struct LineCase {
    const char* name;
    std::vector<std::string> serials;  // one device each
    // Copied into the script, empty when every port opens.
    std::string refuse_open;
    std::string error;  // empty: the lines open
    // Compared only when the lines open; rows with an error put 0.
    std::size_t lines;
};

class ControllerLines : public ControllerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ControllerLines, OneLinePerPortWithDistinctUnits) {
    const LineCase& c = GetParam();
    // Must be set before open_lines(), which is when the transport reads it.
    script.refuse_open = c.refuse_open;
    unsigned id = 1;
    // Data ids run from 1 in the order of the row, and adding must succeed in every row: conflicts
    // between devices are found only by open_lines().
    for (const auto& s : c.serials) add(id++, s);
    std::string error;
    EXPECT_EQ(controller.open_lines(error), c.error.empty()) << error;
    // On success the text must still be empty, not just the result true.
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
        EXPECT_EQ(controller.line_count(), c.lines);
        // Devices are found by their place on a line and by data id.
        for (std::size_t i = 0; i < controller.size(); ++i) {
            const runtime::ControllerDevice& d = controller.device(i);
            // Looked up by line_key(), so devices on TCP are found under the prefixed form.
            EXPECT_EQ(controller.index_of(runtime::line_key(d.line.line), d.line.unit), i);
            EXPECT_EQ(controller.index_of(d.config.data_id), i);
        }
        // An unknown place gives size(), one past the last index. No row puts unit 9 on port a.
        EXPECT_EQ(controller.index_of("a", 9), controller.size());
    }
}

// Lines are counted by address, not by device: UnitsBehindOneGateway has four devices on gw:502,
// gw:503 and a, hence 3. SameUnitBehindOneGateway spells one address in two ways, and both devices
// fall back to unit 1, so they collide.
INSTANTIATE_TEST_SUITE_P(
    Ports, ControllerLines,
    ::testing::Values(
        LineCase{"TwoPorts",
                 {R"({"port": "a", "unit": 1})", R"({"port": "a", "unit": 2})", R"({"port": "b"})"},
                 "",
                 "",
                 2},
        LineCase{"SameUnit",
                 {R"({"port": "a"})", R"({"port": "a"})"},
                 "",
                 "two devices on a with unit address 1",
                 0},
        LineCase{"OtherBaud",
                 {R"({"port": "a", "unit": 1})", R"({"port": "a", "unit": 2, "baud": 19200})"},
                 "",
                 "devices on a differ in baud, framing or timeout",
                 0},
        LineCase{"OtherRecovery",
                 {R"({"port": "a", "unit": 1})", R"({"port": "a", "unit": 2, "recovery_ms": 9})"},
                 "",
                 "devices on a differ in baud, framing or timeout",
                 0},
        LineCase{"OpenRefused", {R"({"port": "a"})"}, "a", "cannot open a", 0},
        // Framing means nothing on TCP: only the address, timeout and recovery part lines.
        LineCase{
            "UnitsBehindOneGateway",
            {R"({"tcp": "gw:502", "unit": 1})", R"({"tcp": "gw:502", "unit": 2, "baud": 19200})",
             R"({"tcp": "gw:503"})", R"({"port": "a"})"},
            "",
            "",
            3},
        LineCase{"SameUnitBehindOneGateway",
                 {R"({"tcp": "gw:502"})", R"({"tcp": {"host": "gw", "port": 502}})"},
                 "",
                 "two devices on tcp gw:502 with unit address 1",
                 0},
        LineCase{
            "OtherTimeoutBehindOneGateway",
            {R"({"tcp": "gw:502", "unit": 1})", R"({"tcp": "gw:502", "unit": 2, "timeout_ms": 9})"},
            "",
            "devices on tcp gw:502 differ in baud, framing or timeout",
            0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ControllerTest, ReportsEachDevicesRoundOutcome) {
    add(1001, R"({"port": "a", "unit": 1})");
    add(1002, R"({"port": "a", "unit": 2})");
    open_and_init();
    // Only the second device's requests fail, on a line it shares with the first.
    script.fail_if = [](const runtime::ModbusRequest& r) { return r.unit == 2; };

    const runtime::RoundResult r = controller.run_round(std::chrono::seconds(5));
    // A device that fails does not spoil the round: it still counts as ended, and the failure is
    // found in that device's entry.
    ASSERT_EQ(r.status, runtime::RoundStatus::Ended);
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].outcome, runtime::DeviceOutcome::Completed);
    EXPECT_EQ(r.devices[0].data_id, 1001u);
    EXPECT_EQ(r.devices[1].outcome, runtime::DeviceOutcome::Failed);
    // rfind with position 0 tests that the text starts with "read of ". The "no answer" checked
    // next is the reason the scripted transport gave.
    EXPECT_EQ(r.devices[1].failure.rfind("read of ", 0), 0u) << r.devices[1].failure;
    EXPECT_NE(r.devices[1].failure.find(" registers from 256: no answer"), std::string::npos)
        << r.devices[1].failure;
    EXPECT_EQ(host.named("SaveDeviceHistory").size(), 1u) << "the back end gets every host call";
    // One failure for the whole round, so the failing unit is not asked again within it.
    EXPECT_EQ(controller.line_failures(), 1u);

    std::string text, error;
    ASSERT_TRUE(controller.fetch_document(0, text, error)) << error;
    EXPECT_TRUE(json(text).isObject());

    // The next round: a line that never answers ends by the timeout, or by the stop flag.
    script.silent = true;
    EXPECT_EQ(controller.run_round(std::chrono::milliseconds(20)).status,
              runtime::RoundStatus::TimedOut);
    // Set before the round starts, so the 60 seconds are never waited out and the result is
    // Stopped, not TimedOut.
    std::atomic<bool> stop{true};
    EXPECT_EQ(controller.run_round(std::chrono::seconds(60), &stop).status,
              runtime::RoundStatus::Stopped);
}

TEST_F(ControllerTest, LoadsCachedRecordsOfTheRecordsLengthOnly) {
    add(1001, R"({"port": "a"})");
    open_and_init();
    // 4879 bytes is the length this device accepts; the content, all zeros here, does not matter
    // to the check.
    EXPECT_TRUE(controller.load_cache(0, std::string(4879, '\0')).accepted);
    const runtime::CacheResult refused = controller.load_cache(0, std::string(10, '\0'));
    EXPECT_FALSE(refused.accepted);
    // A refused record is not an error: callers must look at `accepted`, since `error` stays
    // empty.
    EXPECT_TRUE(refused.error.empty());
}

struct WriteCase {
    const char* name;
    std::vector<std::uint16_t> values;
    int echo;  // -1: the unit echoes what was written; -2: it never answers
    // 206 in the rows that write one value, 210 in those that write three.
    int code;
    tarvex::WriteOutcome outcome;
};

class ControllerWrites : public ControllerTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ControllerWrites, ReadsTheOutcomeOnceTheLineIsClosed) {
    const WriteCase& c = GetParam();
    add(1001, R"({"port": "a"})");
    open_and_init();
    // An echo of -1 sets neither member, so the transport's own matching reply is used.
    script.silent = c.echo == -2;
    if (c.echo >= 0)
        script.echo = [&c](const runtime::ModbusRequest&) {
            return static_cast<std::uint16_t>(c.echo);
        };
    const runtime::WriteResult w =
        controller.write_registers(0, 0x01A8, c.values, std::chrono::milliseconds(20));
    // `ran` does not mean confirmed: the row without an answer must have it too, with the outcome
    // left at Pending.
    ASSERT_TRUE(w.ran) << w.error;
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.outcome, static_cast<std::int32_t>(c.outcome));
    // Both are false for Pending, so a caller cannot take "not mismatched" for success.
    EXPECT_EQ(w.confirmed(), c.outcome == tarvex::WriteOutcome::Confirmed);
    EXPECT_EQ(w.mismatched(), c.outcome == tarvex::WriteOutcome::Mismatched);
}

TEST_F(ControllerTest, AWriteBetweenRoundsLeavesTheLinesToTheNextRound) {
    add(1001, R"({"port": "a"})");
    open_and_init();
    // KeepPolling must leave the line open: the round below runs without another open_lines(), and
    // a closed transport would refuse its requests.
    const runtime::WriteResult w =
        controller.write_registers(0, 0x01A8, {31}, std::chrono::milliseconds(200), nullptr,
                                   runtime::Controller::AfterWrite::KeepPolling);
    ASSERT_TRUE(w.ran) << w.error;
    EXPECT_TRUE(w.confirmed());
    const runtime::RoundResult r = controller.run_round(std::chrono::seconds(5));
    ASSERT_EQ(r.status, runtime::RoundStatus::Ended);
    EXPECT_EQ(r.devices[0].outcome, runtime::DeviceOutcome::Completed);
}

// The outcome follows from the echoed word: 31 against 31 confirms and 30 against 31 does not; for
// three values it is the quantity that counts, so 3 confirms and 2 does not.
INSTANTIATE_TEST_SUITE_P(
    Writes, ControllerWrites,
    ::testing::Values(
        WriteCase{"OneConfirmed", {31}, -1, 206, tarvex::WriteOutcome::Confirmed},
        WriteCase{"OneOtherEcho", {31}, 30, 206, tarvex::WriteOutcome::Mismatched},
        WriteCase{"SeveralConfirmed", {1, 2, 3}, -1, 210, tarvex::WriteOutcome::Confirmed},
        WriteCase{"SeveralOtherQuantity", {1, 2, 3}, 2, 210, tarvex::WriteOutcome::Mismatched},
        WriteCase{"NoAnswer", {31}, -2, 206, tarvex::WriteOutcome::Pending}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
