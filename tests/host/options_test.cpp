// The bench host's options: typed as they are declared, one reading of numbers and of
// addresses, and complaints that name the option as it was typed.

#include <gtest/gtest.h>

#include "options.h"

namespace {

struct Refused {
    const char* name;
    std::vector<std::string> argv;
    const char* error;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RefusedOptions : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedOptions, SayWhichOptionAndWhy) {
    bench::CommandLine line;
    bench::CommonOptions common;
    runtime::LineOverrides overrides;
    bool flag = false;
    std::optional<std::string> http;
    bench::add_common_options(line, common);
    bench::add_line_options(line, overrides);
    line.flag("--allow-writes", flag);
    line.value("--http", [&http](const std::string& text, std::string& why) {
        std::string host;
        int port = 0;
        if (!bench::parse_listen_address(text, host, port, why)) return false;
        http = host;
        return true;
    });
    std::string error;
    EXPECT_FALSE(line.parse(GetParam().argv, error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptions,
    ::testing::Values(
        Refused{
            "BaudNotANumber", {"--baud", "96x"}, "--baud 96x: a whole number from 50 to 4000000"},
        Refused{"BaudTooLow", {"--baud=10"}, "--baud 10: a whole number from 50 to 4000000"},
        Refused{
            "UnitOctalLooking", {"--unit", "0248"}, "--unit 0248: a whole number from 1 to 247"},
        Refused{"DataIdPastRange",
                {"--data-id", "4294967296"},
                "--data-id 4294967296: a whole number from 0 to 4294967295"},
        Refused{"LastValueCounts",
                {"--baud", "x", "--baud", "9600", "--stop-bits", "3"},
                "--stop-bits 3: a whole number from 1 to 2"},
        Refused{"ParityWord", {"--parity", "mark"}, "--parity mark: the parity is N, E or O"},
        Refused{"IPv6WithoutBrackets",
                {"--tcp", "::1:502"},
                "--tcp ::1:502: an IPv6 address goes in brackets, [ADDRESS]:PORT"},
        Refused{"TcpPortZero",
                {"--tcp", "[::1]:0"},
                "--tcp [::1]:0: the port must be a number from 1 to 65535"},
        Refused{"ListenIPv6WithoutBrackets",
                {"--http", "::1:8080"},
                "--http ::1:8080: an IPv6 address goes in brackets, [ADDRESS]:PORT"},
        Refused{"ListenPortTooHigh",
                {"--http", "65536"},
                "--http 65536: the port must be a number from 0 to 65535"},
        Refused{"PortAndTcp",
                {"--port", "/dev/ttyS0", "--tcp", "10.0.0.5:502"},
                "give one of --port, --tcp and --rtu-tcp"},
        Refused{"TcpAndRtuTcp",
                {"--tcp", "10.0.0.5:502", "--rtu-tcp", "10.0.0.5:4001"},
                "give one of --port, --tcp and --rtu-tcp"},
        Refused{"TooManyRetries", {"--retries", "11"}, "--retries 11: a whole number from 0 to 10"},
        Refused{"NoValue", {"--timeout-ms"}, "option --timeout-ms needs a value"},
        Refused{"FlagWithValue", {"--allow-writes=yes"}, "option --allow-writes takes no value"},
        Refused{"Unknown", {"--bogus", "1"}, "unknown option --bogus"},
        Refused{"Stray", {"stray"}, "unexpected argument stray"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(Options, TypedValuesGoWhereTheyAreDeclared) {
    bench::CommandLine line;
    bench::CommonOptions common;
    runtime::LineOverrides o;
    std::vector<std::string> devices;
    bench::add_common_options(line, common);
    bench::add_line_options(line, o);
    line.texts("--device", devices);
    std::string error;
    ASSERT_TRUE(line.parse(
        {"-C", "/tmp", "--data-id", "0x3E9", "--tcp", "[fe80::1]:1502", "--parity", "even",
         "--unit", "010", "--recovery-ms", "0", "--device", "1:2", "--device", "3"},
        error))
        << error;
    EXPECT_EQ(common.workdir, "/tmp");
    EXPECT_EQ(common.data_id, 1001u);
    EXPECT_EQ(o.tcp, "[fe80::1]:1502");
    EXPECT_FALSE(o.port);
    EXPECT_EQ(o.parity, 'E');
    EXPECT_EQ(o.unit, 10) << "a leading zero is not octal";
    EXPECT_EQ(o.recovery_ms, 0);
    EXPECT_FALSE(o.baud);
    EXPECT_EQ(devices, (std::vector<std::string>{"1:2", "3"}));
    EXPECT_FALSE(line.help());
}

TEST(Options, HelpIsTakenWhateverElseIsGiven) {
    bench::CommandLine line;
    std::string error;
    EXPECT_TRUE(line.parse({"--bogus", "-h"}, error)) << error;
    EXPECT_TRUE(line.help());
}

TEST(Options, ListenAddresses) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {{"8080", true, "127.0.0.1", 8080}, {"0", true, "127.0.0.1", 0},
                 {"127.0.0.2:0", true, "127.0.0.2", 0}, {"[::1]:8080", true, "::1", 8080},
                 {"0.0.0.0:80", true, "0.0.0.0", 80},  {"[::1]:9000", true, "::1", 9000},
                 {"65536", false, "", 0},              {":80", false, "", 0},
                 {"host:", false, "", 0},              {"eighty", false, "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, error;
        int port = -1;
        EXPECT_EQ(bench::parse_listen_address(c.text, host, port, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(LineOverrides, ReplaceTheSettingsTransportAndKeepTheRest) {
    runtime::DeviceLineSettings s;
    s.line.tcp = "10.0.0.5:502";
    s.line.baud = 19200;
    s.unit = 4;
    runtime::LineOverrides o;
    o.port = "/dev/ttyUSB1";
    o.timeout_ms = 250;
    runtime::apply_line_overrides(o, s);
    EXPECT_EQ(s.line.port, "/dev/ttyUSB1");
    EXPECT_TRUE(s.line.tcp.empty());
    EXPECT_EQ(s.line.baud, 19200);
    EXPECT_EQ(s.line.timeout_ms, 250);
    EXPECT_EQ(s.unit, 4);
    o = {};
    o.tcp = "[::1]:1502";
    runtime::apply_line_overrides(o, s);
    EXPECT_TRUE(s.line.port.empty());
    EXPECT_EQ(s.line.tcp, "[::1]:1502");
}

}  // namespace
