// The bench host's options: typed as they are declared, one reading of numbers and of
// addresses, and complaints that name the option as it was typed.

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>

#include "commands.h"
#include "options.h"
#include "poll_output.h"
#include "session.h"

namespace {

// One command line the parser must refuse. The argv holds the options alone, without a program
// name, and the error is the whole message, compared word for word. The name becomes the end of
// the test's name, so it must be unique and made of letters and digits only, as GoogleTest
// demands.
struct Refused {
    const char* name;
    std::vector<std::string> argv;
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refused. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RefusedOptions : public ::testing::TestWithParam<Refused> {};

// The command line is put together from the two shared groups of options plus a flag and a checked
// value, so that one table can reach every kind of refusal: a bad number, a bad address, a clash
// between options, a missing or surplus value, and a word the parser doesn't know.
TEST_P(RefusedOptions, SayWhichOptionAndWhy) {
    bench::CommandLine line;
    bench::CommonOptions common;
    runtime::LineOverrides overrides;
    bool flag = false;
    std::optional<std::string> http;
    bench::add_common_options(line, common);
    bench::add_line_options(line, overrides);
    line.flag("--allow-writes", flag);
    // The callback refuses a value by returning false with the reason in why. The parser puts the
    // option and its text in front: for 65536 the reason "the port must be a number from 0 to
    // 65535" comes out as "--http 65536: the port must be...".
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

// The bounds are probed just outside: 248 is one past the last unit, and 4294967296 is 2^32, one
// past the largest 32-bit number. A value given as --baud=10 is reported with a space, like the
// two-word form. In LastValueCounts the bad "x" draws no complaint because the later 9600 replaces
// it, so the first error left is the one for --stop-bits. Port 0 is refused for --tcp, yet the
// range for --http starts at 0, where it lets the system pick a port.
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

// Both number forms are read here: 0x3E9 is 3*256 + 14*16 + 9 = 1001, while 010 stays decimal 10.
// A word such as "even" is reduced to its letter, and -C fills the same field as --workdir.
TEST(Options, TypedValuesGoWhereTheyAreDeclared) {
    bench::CommandLine line;
    bench::CommonOptions common;
    runtime::LineOverrides o;
    std::vector<std::string> devices;
    bench::add_common_options(line, common);
    bench::add_line_options(line, o);
    line.texts("--device", devices);
    std::string error;
    // Fatal on failure, since the checks below would only pile up noise if the line had not been
    // parsed.
    ASSERT_TRUE(line.parse(
        {"-C", "/tmp", "--data-id", "0x3E9", "--tcp", "[fe80::1]:1502", "--parity", "even",
         "--unit", "010", "--recovery-ms", "0", "--device", "1:2", "--device", "3"},
        error))
        << error;
    EXPECT_EQ(common.workdir, "/tmp");
    EXPECT_EQ(common.data_id, 1001u);
    EXPECT_EQ(o.tcp, "[fe80::1]:1502");
    // An option that wasn't given must stay unset, because apply_line_overrides replaces only what
    // is set and keeps the rest of the settings.
    EXPECT_FALSE(o.port);
    EXPECT_EQ(o.parity, 'E');
    EXPECT_EQ(o.unit, 10) << "a leading zero is not octal";
    // Zero is an accepted value here and must be stored like the others.
    EXPECT_EQ(o.recovery_ms, 0);
    EXPECT_FALSE(o.baud);
    // An option declared with texts collects each of its values in the order given, unlike a
    // single value, where the last one replaces those before it.
    EXPECT_EQ(devices, (std::vector<std::string>{"1:2", "3"}));
    EXPECT_FALSE(line.help());
}

// No option is declared on this line, and the unknown --bogus even comes before -h. Parsing still
// succeeds, so a user who mistyped something can always get the help; the caller has to look at
// help() before using any values.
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
    } cases[] = {{"8080", true, "127.0.0.1", 8080},
                 {"0", true, "127.0.0.1", 0},
                 {"127.0.0.2:0", true, "127.0.0.2", 0},
                 {"[::1]:8080", true, "::1", 8080},
                 {"0.0.0.0:80", true, "0.0.0.0", 80},
                 {"[::1]:9000", true, "::1", 9000},
                 {"65536", false, "", 0},
                 {":80", false, "", 0},
                 {"host:", false, "", 0},
                 {"eighty", false, "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, error;
        // Starts at -1 so that a parsed port of 0 can be told from one that was never written.
        int port = -1;
        EXPECT_EQ(bench::parse_listen_address(c.text, host, port, error), c.ok) << error;
        // After a refusal host and port aren't looked at, so callers can't count on what they hold
        // then.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// A line has one transport, so setting port has to empty tcp and the other way round; otherwise
// the settings would name two. Whatever isn't overridden stays: baud 19200 and unit 4 survive
// while timeout_ms becomes 250.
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
    // Cleared first, or the serial port of the first step would still be set next to the new tcp
    // address. The settings themselves are carried over, so this step starts from a serial line
    // and switches it back to TCP.
    o = {};
    o.tcp = "[::1]:1502";
    runtime::apply_line_overrides(o, s);
    EXPECT_TRUE(s.line.port.empty());
    EXPECT_EQ(s.line.tcp, "[::1]:1502");
}

}  // namespace

namespace {

// The poll command's help as it prints it.
std::string poll_help() {
    std::ostringstream out;
    // The help goes to std::cout, so its buffer is swapped for the duration of the call. The old
    // buffer has to be back before out is destroyed, or std::cout would be left writing into a
    // dead object.
    std::streambuf* was = std::cout.rdbuf(out.rdbuf());
    const int rc = bench::cmd_poll({"--help"});
    std::cout.rdbuf(was);
    // An EXPECT rather than an ASSERT: the fatal form returns without a value and doesn't compile
    // in a function that returns a string.
    EXPECT_EQ(rc, 0);
    return out.str();
}

TEST(PollHelp, ListsEveryOptionOfEveryOutputWithItsText) {
    const std::string help = poll_help();
    bench::CommandLine line;
    bench::CommonOptions common;
    runtime::LineOverrides overrides;
    // The outputs are declared first and their names copied at once, so the count below covers
    // their options alone, without the common and line options added after it.
    bench::declare_outputs(bench::poll_outputs(), line);
    const std::vector<std::string> outputs = line.options();
    bench::add_common_options(line, common);
    bench::add_line_options(line, overrides);
    // Guards the loop below, which would pass with little to check if the outputs declared
    // nothing.
    EXPECT_GT(outputs.size(), 20u) << "the outputs declare their options";
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(line.undocumented().empty()) << line.undocumented().front() << " has no help";
    std::istringstream lines(help);
    std::set<std::string> listed;
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("  -", 0) == 0) {  // an entry: "  --name VALUE  text", "  -C, --workdir"
            // Takes the long name only: "  -C, --workdir DIR" gives "--workdir". When the name
            // ends its line, find returns npos and substr simply takes the rest.
            const auto at = l.find("--");
            listed.insert(l.substr(at, l.find(' ', at) - at));
        }
    for (const std::string& name : line.options())
        EXPECT_EQ(listed.count(name), 1u) << name << " is not an entry of the help:\n" << help;
    // Each output's options come under its own heading.
    for (const char* heading :
         {"\nevent log:\n  --events-max-size", "\nhistory:\n  --history",
          "\ndocuments:\n  --document", "\nMQTT:\n  --mqtt ", "\nlive view:\n  --http"})
        EXPECT_NE(help.find(heading), std::string::npos) << heading;
}

// The second option with its value word takes 30 characters, which is past the column where the
// text of --on starts. Its text therefore follows after two spaces on the same line, and only the
// wrapped part returns to the column. The group's note is given first but printed last, below the
// entries.
TEST(HelpText, WrapsUnderTheColumnAndKeepsLongNamesOnTheirLine) {
    bench::CommandLine line;
    bool on = false;
    std::optional<std::string> text;
    line.group("things", "(a note for the group)");
    line.flag("--on", on).help("", "a flag");
    line.text("--a-rather-long-option", text)
        .help("VALUE",
              "words enough to run past the width of one line of help, so that they "
              "go on below it under the column of the texts");
    EXPECT_EQ(
        line.help_text(),
        "things:\n"
        "  --on                  a flag\n"
        "  --a-rather-long-option VALUE  words enough to run past the width of one line of help,\n"
        "                        so that they go on below it under the column of the texts\n"
        "  (a note for the group)\n");
}

// A poll command line and what the outputs should announce for it. The expected lines are compared
// as a whole list, so a missing line, an extra one or a changed order fails the case.
struct Described {
    const char* name;
    std::vector<std::string> argv;
    // Decides the default for the event log: with 0 rounds and no event option the outputs say
    // "events none", while a counted run gets a log in the output directory.
    long long rounds;
    std::vector<std::string> lines;  // the start lines the outputs say, in order
};

void PrintTo(const Described& d, std::ostream* os) { *os << d.name; }

class OutputStartLines : public ::testing::TestWithParam<Described> {};

// The directory and rounds are set before read_outputs, since defaults such as /out/history.db are
// built from them. Only then can each output describe itself from the shared part of the plan.
TEST_P(OutputStartLines, SayWhatEachOutputWasGiven) {
    bench::PollPlan plan;
    plan.out_dir = "/out";
    plan.rounds = GetParam().rounds;
    bench::Outputs outputs = bench::poll_outputs();
    std::string error;
    ASSERT_TRUE(bench::read_outputs(GetParam().argv, plan, outputs, error)) << error;
    std::vector<std::string> said;
    // An output that is off may return an empty line, which is left out; the MQTT output does so
    // in the Defaults case.
    for (const auto& o : outputs)
        if (std::string l = o->describe(plan.shared); !l.empty()) said.push_back(l);
    EXPECT_EQ(said, GetParam().lines);
}

// Sizes are binary, so 2G is shown as 2 GiB. Some lines depend on another output: without a
// history the journal isn't kept and the live view has no earlier trends. An mqtts URL without a
// port gets 8883, and --http alone brings the metrics line with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputStartLines,
    ::testing::Values(
        Described{"Defaults",
                  {},
                  0,
                  {"events none", "history /out/history.db, kept whole",
                   "alarm journal in /out/history.db", "documents /out/document-{id}.json"}},
        Described{"CountedRunLogsEvents",
                  {"--events-max-size", "1M", "--events-keep", "2"},
                  3,
                  {"events /out/events.jsonl (moved aside at 1 MiB, 2 old kept)",
                   "history /out/history.db, kept whole", "alarm journal in /out/history.db",
                   "documents /out/document-{id}.json"}},
        Described{
            "BoundedHistory",
            {"--history", "/srv/h.db", "--keep", "30", "--keep-size", "2G", "--document",
             "/d/{id}.json"},
            0,
            {"events none", "history /srv/h.db, rows older than 30 days or past 2 GiB deleted",
             "alarm journal in /srv/h.db", "documents /d/{id}.json"}},
        Described{"NoHistory",
                  {"--history", "none", "--keep-size", "500M"},
                  0,
                  {"events none", "history none",
                   "alarm journal not kept (no history): its events go to the outputs only",
                   "documents /out/document-{id}.json"}},
        Described{"LiveViewAndMetrics",
                  {"--http", "0.0.0.0:8080", "--trend-memory", "512M", "--metrics", "all"},
                  0,
                  {"events none", "history /out/history.db, kept whole",
                   "alarm journal in /out/history.db", "documents /out/document-{id}.json",
                   "live view at 0.0.0.0 port 8080, trends within 512 MiB, no writes",
                   "metrics on the live view's server, GET /metrics, every signal"}},
        Described{"Mqtt",
                  {"--history",        "none",
                   "--mqtt",           "mqtts://broker",
                   "--mqtt-user",      "bench",
                   "--mqtt-prefix",    "site/2",
                   "--mqtt-discovery", "all",
                   "--mqtt-state",     "full",
                   "--mqtt-heartbeat", "0",
                   "--mqtt-backlog",   "50",
                   "--mqtt-history",   "--mqtt-allow-writes",
                   "--http",           "8080",
                   "--allow-writes"},
                  0,
                  {"events none", "history none",
                   "alarm journal not kept (no history): its events go to the outputs only",
                   "documents /out/document-{id}.json",
                   "mqtt mqtts://broker:8883 as bench, prefix site/2, discovery all under "
                   "homeassistant, state full, heartbeat 0 s, backlog 50, history, writes allowed",
                   "live view at 127.0.0.1 port 8080, trends within 1 GiB (no history: no trends "
                   "before this run), writes allowed",
                   "metrics on the live view's server, GET /metrics, the summary's signals"}}),
    [](const auto& c) { return std::string(c.param.name); });

// Options that depend on an output are refused when that output is off, rather than silently
// ignored. The --document case needs two devices to fail: without {id} both would write to the
// same path.
TEST(Outputs, EachChecksItsOwnOptions) {
    const struct {
        std::vector<std::string> argv;
        std::size_t devices;
        const char* error;
    } cases[] = {
        {{"--allow-writes"}, 1, "--allow-writes is for the live view: give --http too"},
        {{"--document", "/d/doc.json"},
         2,
         "with several devices --document needs {id} in its path"},
        {{"--mqtt-history"}, 1, "--mqtt-history is for the MQTT output: give --mqtt URL too"},
        {{"--keep", "0"}, 1, "--keep 0: a whole number of days from 1 to 100000"},
        {{"--events-keep", "1001"}, 1, "--events-keep 1001: a number of files from 0 to 1000"},
        {{"--trend-memory", "1M"}, 1, "--trend-memory 1M: a size of 16M or more, e.g. 512M or 2G"},
        {{"--metrics", "all"}, 1, "--metrics is for the live view's server: give --http too"},
        {{"--snmp-signals", "all"},
         1,
         "--snmp-signals is for the SNMP output: give --snmp or --snmp-agentx too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        bench::PollPlan plan;
        plan.devices = c.devices;
        bench::Outputs outputs = bench::poll_outputs();
        std::string error;
        EXPECT_FALSE(bench::read_outputs(c.argv, plan, outputs, error));
        EXPECT_EQ(error, c.error);
    }
}

// Only --mqtt is given, yet the event log, alarms, document and console sinks are there by
// default, the event log because the run is counted. The live view is missing as --http isn't
// given. The names come in the order of the outputs, not that of the arguments.
TEST(Outputs, MakeTheSinksThatAreOnInTheirOrder) {
    bench::PollPlan plan;
    plan.out_dir = "/out";
    plan.rounds = 1;
    bench::Outputs outputs = bench::poll_outputs();
    std::string error;
    ASSERT_TRUE(bench::read_outputs({"--mqtt", "mqtt://broker"}, plan, outputs, error)) << error;
    bench::SinkInputs in;
    // Copied after read_outputs, so the sinks are made from the plan as it stands once the options
    // have been read.
    in.shared = plan.shared;
    std::vector<std::string> names;
    for (const auto& s : bench::make_sinks(outputs, in)) names.push_back(s->name());
    // Without an open history there is no history sink; the journal then keeps nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"events", "alarms", "document", "console", "mqtt"}));
}

}  // namespace
