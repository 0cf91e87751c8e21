// The "serial" member of a device's settings: what a line is driven with.

#include <gtest/gtest.h>

#include <json/reader.h>

#include <sstream>
#include <vector>

#include "runtime/line.h"
#include "runtime/line_settings.h"
#include "runtime/serial_line.h"

namespace {

// Turns literal JSON into a value for the parsers under test. A syntax error in the literal is
// recorded with the reader's reason but does not stop the test, which goes on with whatever `v`
// holds. The text "null" gives a null value, which the tests use for a member that is not given.
Json::Value json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &why)) << why;
    return v;
}

// One row of the table below. `name` becomes part of the generated test's name, so it must be
// unique and hold just letters, digits or underscores. `serial` is raw JSON text.
struct Case {
    const char* name;
    const char* serial;
    bool ok;
    const char* error_part;  // for refused settings
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of `Case`.
// A failing row then shows its JSON instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.serial; }

class LineSettingsParse : public ::testing::TestWithParam<Case> {};

TEST_P(LineSettingsParse, AcceptsSoundMembersAndRefusesOthersWithAReason) {
    const Case& c = GetParam();
    runtime::DeviceLineSettings s;
    // Set beforehand, so that a row without a port, such as "{}", cannot be refused for lacking
    // one.
    s.line.port = "/dev/ttyS1";
    std::string error;
    EXPECT_EQ(runtime::parse_line_settings(json(c.serial), s, error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        // The row StopBitsAnObject puts this to the test: a nested object quoted over several
        // lines would break the one-line reason.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// The large numbers catch narrowing before the range check: 4294967296 is 2^32 and would become 0
// in 32 bits, and 18446744073709551615 is 2^64-1 and would become -1 as a signed 64-bit value.
// Each must be refused by the name of its member, not wrapped or thrown on.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSettingsParse,
    ::testing::Values(
        Case{"Empty", "{}", true, ""}, Case{"Null", "null", true, ""},
        Case{"NumbersAsText", R"({"baud": "19200", "unit": "7"})", true, ""},
        Case{"ParityWords", R"({"parity": "even"})", true, ""},
        Case{"NotAnObject", "[1]", false, "object"},
        Case{"EmptyPort", R"({"port": ""})", false, "port"},
        Case{"PortNotText", R"({"port": 5})", false, "port"},
        Case{"UnitZero", R"({"unit": 0})", false, "unit"},
        Case{"UnitTooHigh", R"({"unit": 248})", false, "unit"},
        Case{"FractionalBaud", R"({"baud": 9600.5})", false, "baud"},
        Case{"BaudWithUnit", R"({"baud": "9600baud"})", false, "baud"},
        Case{"DataBits9", R"({"data_bits": 9})", false, "data_bits"},
        Case{"StopBits3", R"({"stop_bits": 3})", false, "stop_bits"},
        Case{"TimeoutZero", R"({"timeout_ms": 0})", false, "timeout_ms"},
        Case{"ParityMark", R"({"parity": "M"})", false, "parity"},
        Case{"ParityNumber", R"({"parity": 1})", false, "parity"},
        Case{"BaudBeyondAnyNumber", R"({"baud": 1e114})", false, "baud"},
        Case{"UnitBeyondSigned64", R"({"unit": 18446744073709551615})", false, "unit"},
        Case{"BaudPastInt", R"({"baud": 4294967296})", false, "baud"},
        Case{"StopBitsAnObject", R"({"stop_bits": {"a": [1, 2], "b": "x"}})", false, "stop_bits"},
        Case{"NoRetries", R"({"retries": 0})", true, ""},
        Case{"RetriesAsText", R"({"retries": "3"})", true, ""},
        Case{"RetriesNegative", R"({"retries": -1})", false, "retries"},
        Case{"RetriesBeyondTen", R"({"retries": 11})", false, "retries"}),
    [](const auto& row) { return std::string(row.param.name); });

// Each row gives the three sources in the order serial, tcp, rtu_tcp, with "null" for one not
// given.
TEST(LineSettings, AnRtuOverTcpAddressTakesThePlaceOfThePortAndClashesAreRefused) {
    struct Row {
        const char* serial;
        const char* tcp;
        const char* rtu_tcp;
        const char* key;    // the line's key, or "" when refused
        const char* error;  // part of the reason when refused
    };
    // An address may be text or an object with host and port. An IPv6 host gets brackets in the
    // key, so that its colons stay apart from the port's: "fe80::1" and 4001 give
    // "[fe80::1]:4001". The last row has a host without a port.
    const Row rows[] = {
        {R"({"retries": 1})", "null", R"("10.0.0.9:4001")", "rtu-tcp:10.0.0.9:4001", ""},
        {"{}", "null", R"({"host": "fe80::1", "port": 4001})", "rtu-tcp:[fe80::1]:4001", ""},
        {R"({"port": "/dev/ttyS0"})", "null", R"("gw:4001")", "", "not both"},
        {"{}", R"("gw:502")", R"("gw:4001")", "", "not both"},
        {"{}", "null", R"("gw")", "", "rtu_tcp setting"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rtu_tcp);
        runtime::DeviceLineSettings s;
        s.line.port = "/dev/ttyS1";  // from a source before: replaced by an address
        std::string error;
        const bool ok =
            runtime::apply_line_source(json(r.serial), json(r.tcp), json(r.rtu_tcp), s, error);
        // An empty `key` marks a row that must be refused, so the expected outcome needs no field
        // of its own.
        EXPECT_EQ(ok, *r.key != '\0') << error;
        if (ok) {
            EXPECT_TRUE(s.line.port.empty());
            EXPECT_EQ(runtime::line_key(s.line), r.key);
            // Validation must pass here with an empty port, because the address stands in for it;
            // with neither, it fails, as the defaults test below shows.
            EXPECT_TRUE(runtime::validate_line_settings(s, error)) << error;
        } else {
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
        }
    }
    runtime::LineSettings a;
    a.rtu_tcp = "gw:4001";
    runtime::LineSettings b = a;
    EXPECT_TRUE(runtime::same_line(a, b));
    b.baud = 19200;  // the serial side behind the server sets the silent interval
    EXPECT_FALSE(runtime::same_line(a, b));
    // Back to an equal copy first, so that `retries` alone makes the difference and not the baud
    // rate changed above.
    b = a;
    b.retries = 0;
    EXPECT_FALSE(runtime::same_line(a, b));
    EXPECT_EQ(runtime::line_name(a), "rtu-tcp gw:4001");
}

TEST(LineSettings, MembersOverrideTheDefaultsAndAbsentOnesKeepThem) {
    runtime::DeviceLineSettings s;
    s.line.baud = 4800;  // a device's own default
    s.unit = 3;
    std::string error;
    ASSERT_TRUE(runtime::parse_line_settings(
        json(R"({"port": "/dev/ttyUSB0", "parity": "E", "stop_bits": 2, "timeout_ms": 250})"), s,
        error));
    EXPECT_EQ(s.line.port, "/dev/ttyUSB0");
    // The JSON names neither baud nor unit, so the values set before the call must survive it:
    // 4800 and 3, not the defaults 9600 and 1.
    EXPECT_EQ(s.line.baud, 4800);
    EXPECT_EQ(s.unit, 3);
    EXPECT_EQ(s.line.parity, 'E');
    EXPECT_EQ(s.line.stop_bits, 2);
    // Set neither by the test nor by the JSON, so this is the default of the settings type.
    EXPECT_EQ(s.line.data_bits, 8);
    EXPECT_EQ(s.line.timeout_ms, 250);
    // Nothing given: the line waits out repeats and late answers of up to half a second.
    EXPECT_EQ(s.line.repeat_window_ms(), 500);
    EXPECT_EQ(s.line.recovery_quiet_ms(), 500);
    EXPECT_TRUE(runtime::validate_line_settings(s, error)) << error;
}

TEST(LineSettings, DefaultsAreTheDriversAndNeedOnlyAPort) {
    runtime::DeviceLineSettings s;
    EXPECT_EQ(s.line.baud, 9600);
    EXPECT_EQ(s.unit, 1);
    std::string error;
    // Untouched defaults fail for the port alone: once it is set below, the same settings pass.
    EXPECT_FALSE(runtime::validate_line_settings(s, error));
    EXPECT_NE(error.find("port"), std::string::npos);
    s.line.port = "/dev/ttyS0";
    EXPECT_TRUE(runtime::validate_line_settings(s, error)) << error;
}

TEST(SerialLine, RefusesRequestsBeforeItIsOpenAndWaitsForAPortThatIsNotThere) {
    // The settings are filled by position, here and for `wrong` below, so a member added or moved
    // in LineSettings shifts what these values mean.
    runtime::SerialLine line(
        runtime::LineSettings{"/nonexistent/tty", 9600, 'N', 8, 1, 100, 0, {}, {}, 2});
    std::vector<runtime::LineEvent> events;
    // Set before open(), because the Down event checked below is expected by the time open() has
    // returned.
    line.on_event = [&](const runtime::LineEvent& e) { events.push_back(e); };
    std::string error;
    // An adapter not plugged in yet is waited for, as one that went away is.
    EXPECT_TRUE(line.open(error)) << error;
    const runtime::LineStatus s = line.status();
    EXPECT_FALSE(s.up);
    EXPECT_NE(s.reason.find("cannot open /nonexistent/tty"), std::string::npos) << s.reason;
    // One failed attempt to open gives a single Down event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, runtime::LineEvent::Kind::Down);
    EXPECT_TRUE(line.idle());
    line.close();

    // Settings that cannot work are refused at once.
    runtime::SerialLine wrong(
        runtime::LineSettings{"/nonexistent/tty", 9600, 'X', 8, 1, 100, 0, {}, {}, 2});
    // The parity 'X' is the one difference from the settings accepted above, so the absent port
    // cannot be the cause of this refusal.
    EXPECT_FALSE(wrong.open(error));
    EXPECT_NE(error.find("parity"), std::string::npos) << error;
}

}  // namespace
