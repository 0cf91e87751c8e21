// tarvex-host left running as a service: SIGHUP makes each device read its rule file
// again between rounds, a broken file leaving it with the rules it had. (What it keeps on
// disk is in store_e2e_test.cpp.)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"

namespace {

using e2e::RunResult;
namespace fs = e2e::fs;
using namespace std::chrono_literals;

// Runs the host program as a child process against a simulator and judges it from outside, by its
// console, error stream, event log, HTTP answers and exit status. The fixture starts the simulator
// and fixes where files lie in a scratch folder. A reload test writes its files, starts the host,
// waits for rounds to show on the console, then repeats edit, signal, wait. The waits poll text
// files that keep growing, so they compare totals, and the exact counts are taken once the host
// has stopped. The event log then shows what was reported under each configuration in turn.
std::chrono::seconds stretched(std::chrono::seconds s) { return s * TARVEX_E2E_TIME_SCALE; }

// The search resumes one character after a match starts, not after it ends, so overlapping matches
// count: "\n\n" is found twice in "\n\n\n".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until `path` holds `what` `times` times; false at the deadline.
bool wait_for(const fs::path& path, const std::string& what, std::size_t times,
              std::chrono::seconds limit = 30s) {
    // The steady clock keeps the limit right if the system time is changed during a wait.
    const auto deadline = std::chrono::steady_clock::now() + stretched(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole file is read again on each pass, so `times` is a total since the file began,
        // not since this call. To wait for something new, a caller passes the present count plus
        // what it still expects.
        if (count(e2e::read_text(path), what) >= times) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class Service : public ::testing::Test {
protected:
    // A failed assertion or a skip here keeps the test body from running, so the tests may rely on
    // a running simulator and the folders below. The scratch folder is checked first because the
    // simulator is started in it.
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty()) << "no scratch directory";
        if (!e2e::pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminals here";
        std::string why;
        ASSERT_TRUE(sim.start(scratch.path(),
                              {"--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"}, why))
            << why;
        // An output stream creates no folders, so ini/ has to exist before the first rule file is
        // written.
        fs::create_directories(work() / "ini");
        // The unnamed stream is destroyed at the end of the statement, which writes the text out
        // and closes the file before a host can be started on it.
        std::ofstream(settings()) << "{\"appSetting\": {\"b_mode\": 1}}";
    }

    fs::path work() const { return scratch / "work"; }
    fs::path out() const { return scratch / "out"; }
    fs::path settings() const { return scratch / "settings.json"; }
    fs::path rule_file() const { return work() / "ini" / "1001.yaml"; }
    void write_rules(const std::string& text) const {
        // A new file renamed over the old, as an editor saves it.
        const fs::path temp = work() / "ini" / "1001.yaml.new";
        // The stream has to be unnamed: it closes at the semicolon, so the text is complete on
        // disk before the rename. A named stream could still hold it in its buffer at that point.
        std::ofstream(temp, std::ios::trunc) << text;
        // Both names are in one folder, so the rename replaces the old file in one step, and a
        // running host that opens it finds either the old rules or the new, not half a file.
        fs::rename(temp, rule_file());
    }

    // Command line for one device described by options alone, with the settings file from SetUp
    // and no devices.json. The caller's options go last.
    std::vector<std::string> host(const std::string& command,
                                  const std::vector<std::string>& options) const {
        std::vector<std::string> argv{
            e2e::host_program(), command,      "--plugin",         e2e::plugin_path(), "-C",
            work().string(),     "--settings", settings().string()};
        if (command == "poll")
            argv.insert(argv.end(),
                        {"--port", sim.port(), "--timeout-ms", "300", "--out", out().string()});
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    // The installed unit's layout: devices.json in the working folder (as /etc/tarvex)
    // naming a settings file beside it, rule files in ini/ there, outputs in --out.
    fs::path devices_file() const { return work() / "devices.json"; }
    // The list written by configure() names this file relative to the working folder, as
    // settings/1001.json.
    fs::path device_settings() const { return work() / "settings" / "1001.json"; }
    // Writes both files on each call, but only the settings text varies: with the simulator's port
    // unchanged the list comes out the same, so a reload after a second call meets a change of
    // settings alone.
    void configure(const std::string& settings_text) const {
        fs::create_directories(device_settings().parent_path());
        save(devices_file(),
             "{\"devices\": [{\"data_id\": 1001, \"settings\": "
             "\"settings/1001.json\", \"serial\": {\"port\": \"" +
                 sim.port() + "\", \"timeout_ms\": 300}}]}");
        save(device_settings(), settings_text);
    }
    // A new file renamed over the old, as an editor saves it.
    static void save(const fs::path& path, const std::string& text) {
        // The suffix is added to the full name, 1001.json becoming 1001.json.new, which keeps the
        // temporary file in the target's folder for the rename.
        const fs::path temp = path.string() + ".new";
        std::ofstream(temp, std::ios::trunc) << text;
        fs::rename(temp, path);
    }
    // The unit's ExecStart, with rounds at a test's pace.
    std::vector<std::string> unit_poll(const std::vector<std::string>& options) const {
        // Rounds 200 ms apart keep the waits for two more rounds short.
        std::vector<std::string> extra{"--interval-ms", "200"};
        extra.insert(extra.end(), options.begin(), options.end());
        return e2e::service_command(work(), devices_file(), out(), "1G", extra);
    }

    // Declared before the simulator and so destroyed after it: the folder is still there while the
    // simulator goes away.
    e2e::Scratch scratch;
    e2e::Simulator sim;
};

// A profile-1 rule file with these analog signals, each under its signal id.
std::string rules_of(const std::vector<std::pair<std::string, std::string>>& signals) {
    // The name is used twice, as the key and after the comma: {"X", "0011001001"} gives the line
    // X: "0011001001,X", indented by two spaces. An empty list leaves the heading AI: alone.
    std::string text = "AI:\n";
    for (const auto& [name, id] : signals) text += "  " + name + ": \"" + id + "," + name + "\"\n";
    return text;
}

// The ids each InitSetting left the threshold service receiving, from the event log.
std::vector<std::set<std::string>> reported_per_configuration(const fs::path& events) {
    // Element i belongs to the i-th InitSetting in the log. A set folds the repeats of many rounds
    // into one id, and a configuration that reported nothing keeps its empty set, so it can still
    // be told from one that never came.
    std::vector<std::set<std::string>> reported;
    for (const auto& e : e2e::read_events(events)) {
        if (e["call"] == "SPModbus::InitSetting") reported.emplace_back();
        // Before the first InitSetting there is no set to add to, and back() on an empty vector is
        // undefined, so an earlier CheckThreshold is passed over.
        if (e["call"] == "CheckThreshold" && !reported.empty())
            reported.back().insert(e["args"]["id"].asString());
    }
    return reported;
}

// A profile-1 rule file with one analog signal under the given signal id.
std::string rules_with(const std::string& signal_id) {
    return "AI:\n  A面进线A相电压: \"" + signal_id + ",A面进线A相电压\"\n";
}

// Three configurations in one run: the first file, an edited one, and a broken one. Two rounds are
// awaited under each, so that the event log has reports to compare at the end.
TEST_F(Service, SighupReadsTheRuleFilesAgainAndABrokenOneKeepsTheRulesItHad) {
    write_rules(rules_with("0011001001"));
    const fs::path console = scratch / "host.out";
    const fs::path errors = scratch / "host.err";
    const fs::path events = out() / "events.jsonl";
    e2e::Process h;
    ASSERT_TRUE(h.start(host("poll", {"--interval-ms", "200", "--events", events.string()}),
                        console, errors));
    // The leading newline ties the match to the start of a line, so "round" inside other text is
    // not counted.
    const auto rounds = [&] { return count(e2e::read_text(console), "\nround "); };
    // Rounds on the console show that the host is up. A SIGHUP reaching a process that has not yet
    // set a handler ends it by default.
    ASSERT_TRUE(wait_for(console, "\nround ", 2)) << e2e::read_text(errors);

    // The file edited, then the signal: the next round reports the new id.
    write_rules(rules_with("0022001001"));
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(console, "reload  data id 1001: profile 1, rules from ./ini/1001.yaml", 1))
        << e2e::read_text(console) << e2e::read_text(errors);
    // rounds() is read when the call is made: with 5 lines seen, this waits for 7. A plain 2 would
    // be met at once by the rounds from before the reload.
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));

    // A file the device's reader refuses: one line, and the rules stay as they were.
    write_rules("AI: [\"never closed\"\n");
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(errors, "refused (", 1)) << e2e::read_text(errors);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));
    // Stopped before the files are read for the last time, so the counts below are taken on text
    // that no longer grows.
    EXPECT_EQ(h.stop(SIGINT), 0) << e2e::read_text(errors);

    // The accepted reload is told on the console and the refused one on standard error, so the two
    // are joined to count both.
    const std::string text = e2e::read_text(console) + e2e::read_text(errors);
    EXPECT_EQ(count(text, "reload  data id 1001: "), 2u) << text;
    EXPECT_EQ(count(text, "reload  data id 1001: ./ini/1001.yaml refused ("), 1u) << text;
    EXPECT_NE(text.find("; keeps the settings and rules it had\n"), std::string::npos) << text;

    // The event log by configuration: what each InitSetting left the rounds after it
    // reporting, the signal id as the threshold service receives it.
    const auto reported = reported_per_configuration(events);
    // The refused rule file also leaves an InitSetting in the log, hence three and not two. It is
    // an assertion because the indexing below needs three elements.
    ASSERT_EQ(reported.size(), 3u);
    // The threshold service sees another id than the file holds: 0011001001 arrives as 0016001011,
    // and 0022001001 as 0026001011.
    EXPECT_EQ(reported[0], std::set<std::string>{"0016001011"});
    EXPECT_EQ(reported[1], std::set<std::string>{"0026001011"}) << "the edited file took effect";
    EXPECT_EQ(reported[2], std::set<std::string>{"0026001011"})
        << "the broken file changed nothing";
}

// Four reloads in one run: two that are taken up, then a refused settings file, then a device list
// whose changes wait for a restart. The last two must leave the reports as they were.
TEST_F(Service, SighupReadsTheDeviceListAndSettingsAgainAndARefusedFileKeepsWhatRuns) {
    // Starts in profile 2, under which the rule file's analog entries are not reported, so the
    // switch to profile 1 shows in the event log as an empty set followed by a full one.
    configure("{\"appSetting\": {\"b_mode\": 2}}");
    write_rules(rules_of({{"A面进线A相电压", "0011001001"}, {"A面进线B相电压", "0011002001"}}));
    const fs::path console = scratch / "host.out";
    const fs::path errors = scratch / "host.err";
    const fs::path events = out() / "events.jsonl";
    e2e::Process h;
    ASSERT_TRUE(h.start(unit_poll({"--events", events.string()}), console, errors));
    const auto rounds = [&] { return count(e2e::read_text(console), "\nround "); };
    ASSERT_TRUE(wait_for(console, "\nround ", 2)) << e2e::read_text(errors);

    // Profile 2 to 1 in the settings file that devices.json names: the rule file's
    // analog entries are now reported.
    configure("{\"appSetting\": {\"b_mode\": 1}}");
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(console,
                         "reload  data id 1001: profile 1, rules from ./ini/1001.yaml "
                         "(2 AI rules held)\n",
                         1))
        << e2e::read_text(console) << e2e::read_text(errors);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));

    // An entry taken out of the rule file is gone after the next reload.
    write_rules(rules_of({{"A面进线A相电压", "0011001001"}}));
    h.signal(SIGHUP);
    // The rule count makes this text differ from the first reload's line, which says 2, so a total
    // of one is enough to prove the second reload.
    ASSERT_TRUE(wait_for(console, "(1 AI rules held)\n", 1)) << e2e::read_text(console);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));

    // A settings file with a key given twice: one line on standard error, and the device
    // goes on as it was.
    save(device_settings(), "{\"appSetting\": {\"b_mode\": 2}, \"appSetting\": {}}");
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(errors, "reload  refused: ", 1)) << e2e::read_text(errors);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));

    // A device added and another line for this one: said to take a restart.
    save(devices_file(),
         "{\"devices\": [{\"data_id\": 1001, \"settings\": {}, \"serial\": "
         "{\"port\": \"/dev/ttyUSB9\"}}, {\"data_id\": 1002}]}");
    // The list now gives 1001 its settings inline, so the broken settings file is no longer named
    // and its refusal is not repeated.
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(errors, "reload  data id 1001: its line changed (", 1))
        << e2e::read_text(errors);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));
    EXPECT_EQ(h.stop(SIGINT), 0) << e2e::read_text(errors);

    const std::string said = e2e::read_text(console);
    const std::string warned = e2e::read_text(errors);
    EXPECT_EQ(count(said, "reload  "), 2u) << said;
    // One line for the refused settings, one for the changed device 1001 and one for the added
    // 1002.
    EXPECT_EQ(count(warned, "\n"), 3u) << warned;
    EXPECT_NE(warned.find("reload  refused: " + devices_file().string() +
                          ": device 1: " + device_settings().string() + ":1:"),
              std::string::npos)
        << warned;
    EXPECT_NE(warned.find("duplicate key 'appSetting'"), std::string::npos) << warned;
    EXPECT_NE(warned.find("; every device keeps what it ran with\n"), std::string::npos) << warned;
    EXPECT_NE(warned.find("reload  data id 1002: added to the configuration; polled from the "
                          "next restart\n"),
              std::string::npos)
        << warned;
    // Neither list gives a unit address, and the message shows unit 1 on both sides: the port is
    // what changed.
    EXPECT_NE(warned.find("(" + sim.port() +
                          " unit 1 to /dev/ttyUSB9 unit 1), "
                          "which takes a restart; keeps the settings and rules it had\n"),
              std::string::npos)
        << warned;

    // The event log by configuration: profile 2 reports nothing, profile 1 both entries,
    // then the one left; the refused files changed nothing.
    const auto reported = reported_per_configuration(events);
    // The start and the two accepted reloads. Unlike the refused rule file in the test before, the
    // refused settings file and the changed list bring no further InitSetting.
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[0], std::set<std::string>{});
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(reported[1], (std::set<std::string>{"0016001011", "0016002011"}));
    EXPECT_EQ(reported[2], std::set<std::string>{"0016001011"});
}

// A socket's exchange with the live view: the status and the body of its answer.
struct HttpReply {
    // Stays 0 when the connection fails or what comes back does not begin as an HTTP/1.1 answer.
    int status = 0;
    std::string body;
};

// Sends one request on a connection of its own and reads until the peer closes it. The request
// therefore has to ask for that with Connection: close, as http_request() does.
HttpReply http(int port, const std::string& request) {
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a receive timeout of one second recv() returns now and then, so the loop below can look
    // at its deadline. Without it a silent peer would block the test for good.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    // A partial send counts as a failure, and MSG_NOSIGNAL turns a connection closed by the peer
    // into an error where SIGPIPE would end the test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + stretched(30s);
        while (std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the peer has closed and the answer is complete. A negative result, such
            // as the timeout, goes round again until the deadline.
            if (n == 0) break;
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // rfind() at position 0 is a test for a prefix, and 9 is that prefix's length: from "HTTP/1.1
    // 503 ..." atoi() reads 503 and stops at the space.
    if (got.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(got.c_str() + 9);
    const auto body = got.find("\r\n\r\n");
    if (body != std::string::npos) reply.body = got.substr(body + 4);
    return reply;
}

// Extra headers must each end in \r\n, because the blank line that closes the header block follows
// them directly. Content-Length is the body's size in bytes, 0 for a GET.
std::string http_request(int port, const std::string& method_path, const std::string& headers = "",
                         const std::string& body = "") {
    return method_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// The order matters: the token is fetched while the host runs normally, then the simulator is
// stopped, and the write goes out once the host has reported the line down.
TEST_F(Service, AWriteWhileTheLineIsDownIsAnswered503AndNotSent) {
    configure("{\"appSetting\": {\"b_mode\": 1}}");
    const fs::path console = scratch / "host.out";
    const fs::path errors = scratch / "host.err";
    e2e::Process h;
    // Port 0 lets the system choose a free port, so the test has to learn the number from the
    // console.
    ASSERT_TRUE(h.start(unit_poll({"--http", "127.0.0.1:0", "--allow-writes"}), console, errors));
    ASSERT_TRUE(wait_for(console, "\nround ", 1)) << e2e::read_text(errors);
    const std::string said = e2e::read_text(console);
    const std::string mark = "live view on http://127.0.0.1:";
    const auto at = said.find(mark);
    if (at == std::string::npos) GTEST_SKIP() << "built without the live view";
    // atoi() starts right behind the announced address and stops at the first character that is no
    // digit.
    const int port = std::atoi(said.c_str() + at + mark.size());
    const HttpReply devices = http(port, http_request(port, "GET /api/devices"));
    ASSERT_EQ(devices.status, 200) << devices.body;
    // The write below must carry this token in its X-Tarvex-Token header.
    const std::string token = e2e::parse_json(devices.body)["token"].asString();
    ASSERT_FALSE(token.empty()) << devices.body;

    sim.stop();
    // Stopping the simulator is not enough: until the host has noticed, a write could still be
    // tried on the line and end in another answer.
    ASSERT_TRUE(wait_for(errors, ": line down: ", 1)) << e2e::read_text(errors);
    const HttpReply w = http(port, http_request(port, "POST /api/devices/1001/write",
                                                "X-Tarvex-Token: " + token + "\r\n",
                                                "{\"address\": 1536, \"values\": [1]}"));
    EXPECT_EQ(w.status, 503) << w.body;
    const Json::Value answer = e2e::parse_json(w.body);
    // A missing "sent" would be a JSON null, which does not equal false, so this also demands that
    // the member is there.
    EXPECT_EQ(answer["sent"], false) << w.body;
    EXPECT_FALSE(answer.isMember("outcome")) << w.body;
    EXPECT_NE(answer["error"].asString().find("the line is down"), std::string::npos) << w.body;
    EXPECT_EQ(h.stop(SIGINT), 0) << e2e::read_text(errors);
    EXPECT_NE(e2e::read_text(errors).find("web view: write of 1 register(s) from 1536 for data id "
                                          "1001: not sent: the line is down"),
              std::string::npos)
        << e2e::read_text(errors);
}

TEST_F(Service, UnderTheJournalEachLineCarriesItsPriorityAndThePluginLinesStayInItsLog) {
    configure("{\"appSetting\": {\"b_mode\": 1}}");
    write_rules(rules_with("0011001001"));
    const fs::path journal = scratch / "journal";
    e2e::Process h;
    // Both streams go to one file, so the check of each line below covers standard output and
    // standard error alike.
    ASSERT_TRUE(h.start(unit_poll({}), journal, journal, true));
    // The priority stands between the newline and the word, so the "\nround " of the other tests
    // would find nothing here.
    ASSERT_TRUE(wait_for(journal, "\n<6>round ", 2)) << e2e::read_text(journal);
    write_rules("AI: [\"never closed\"\n");
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(journal, "refused (", 1)) << e2e::read_text(journal);
    sim.stop();
    ASSERT_TRUE(wait_for(journal, ": line down: ", 1)) << e2e::read_text(journal);
    EXPECT_EQ(h.stop(SIGINT), 0) << e2e::read_text(journal);

    const std::string text = e2e::read_text(journal);
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        // Must stop the test when it fails, since the next check reads three characters. An empty
        // line fails here too.
        ASSERT_GE(line.size(), 3u) << text;
        // The prefix is the one the systemd journal reads from a service's output: a syslog
        // priority from 0 to 7 in angle brackets.
        EXPECT_TRUE(line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>')
            << "line " << n + 1 << ": " << line;
    }
    // Keeps the loop from passing on an empty or nearly empty file.
    EXPECT_GT(n, 10u) << text;
    EXPECT_NE(text.find("<6>tarvex-host: 1 device(s) on " + sim.port()), std::string::npos) << text;
    EXPECT_NE(text.find("\n<6>round 1  data id 1001  "), std::string::npos) << text;
    // Trouble is marked 4, a warning, while the start and round lines carry 6, informational.
    EXPECT_NE(text.find("\n<4>reload  data id 1001: ./ini/1001.yaml refused ("), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n<4>tarvex-host: serial " + sim.port() + ": line down: "),
              std::string::npos)
        << text;
    // The plug-in's own lines are in its log, not in the journal.
    EXPECT_EQ(text.find("parse ini/yaml filename:"), std::string::npos) << text;
    EXPECT_NE(e2e::read_text(out() / "plugin.log").find("parse ini/yaml filename:./ini/1001.yaml"),
              std::string::npos);
}

TEST_F(Service, TheEventLogIsMovedAsideAtItsSizeAndTheRecordIsInItOnce) {
    // The run ends by itself after three rounds, which have to write enough to fill the 16K log at
    // least twice for the .2 file to exist.
    const RunResult r = e2e::run(host("poll", {"--rounds", "3", "--interval-ms", "100",
                                               "--events-max-size", "16K", "--events-keep", "2"}),
                                 scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path log = out() / "events.jsonl";
    for (const fs::path& p : {log, fs::path(log.string() + ".1"), fs::path(log.string() + ".2")}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::file_size(p), 16u * 1024u) << p;
    }
    // Two files are kept beside the current one, so a third must not appear however often the log
    // was moved.
    EXPECT_FALSE(fs::exists(log.string() + ".3"));
    const std::string current = e2e::read_text(log);
    EXPECT_EQ(current.find("{\"time\":"), 0u);
    // The current log names the file its predecessor was moved to.
    EXPECT_NE(current.find("\"rotated\":\"" + log.string() + ".1\""), std::string::npos)
        << current.substr(0, 200);
    // Each record once: the history entry names the record the device published.
    for (const auto& e : e2e::read_events(log)) {
        if (e["call"] != "SaveDeviceHistory") continue;
        // The history entry points to the SendSP record in place of repeating its data, which
        // keeps the log from holding the same record twice.
        EXPECT_EQ(e["args"]["data_as"], "SendSP");
        EXPECT_FALSE(e["args"].isMember("data"));
    }
}

TEST_F(Service, BoundsOptionsOutOfRangeAreRefusedWithOneLine) {
    // Each case pairs options with the beginning of the expected message. They cover values below
    // the range, text that is no number, an unknown size suffix, and sizes that are well formed
    // but too small, such as 100K against a minimum of 1M.
    const struct {
        std::vector<std::string> options;
        const char* said;
    } cases[] = {{{"--keep", "0"}, "--keep 0: a whole number of days from 1 to 100000"},
                 {{"--keep", "seven"}, "--keep seven: a whole number of days"},
                 {{"--keep-size", "5X"}, "--keep-size 5X: a size of 1M or more"},
                 {{"--keep-size", "100K"}, "--keep-size 100K: a size of 1M or more"},
                 {{"--events-max-size", "1"}, "--events-max-size 1: a size of 4K or more"},
                 {{"--plugin-log-keep", "-1"}, "--plugin-log-keep -1: a number of files"}};
    for (const auto& c : cases) {
        // Should a bad value be accepted, the run still ends after one round and the case fails on
        // its status, where an endless poll would hang the test.
        std::vector<std::string> options{"--rounds", "1"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult r = e2e::run(host("poll", options), scratch.path());
        EXPECT_EQ(r.status, 2) << c.options[0];
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // The cases share one output folder, so a single look after the loop covers them all.
    EXPECT_FALSE(fs::exists(out() / "history.db")) << "refused before anything is written";
}

}  // namespace
