// tarvex-host left running as a service: SIGHUP makes each device read its rule file
// again between rounds, a broken file leaving it with the rules it had. (What it keeps on
// disk is in store_e2e_test.cpp.)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>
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

std::chrono::seconds stretched(std::chrono::seconds s) { return s * TARVEX_E2E_TIME_SCALE; }

// A program running in the background, its output in files, signalled by the test.
class Background {
public:
    ~Background() { stop(SIGKILL); }
    bool start(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
        std::vector<std::string> command;
        std::istringstream emulator(TARVEX_E2E_EMULATOR);
        for (std::string word; emulator >> word;) command.push_back(word);
        command.insert(command.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0) _exit(126);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Exit status, or -1 when it had to be killed.
    int stop(int sig, std::chrono::seconds limit = 10s) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + stretched(limit);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until `path` holds `what` `times` times; false at the deadline.
bool wait_for(const fs::path& path, const std::string& what, std::size_t times,
              std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + stretched(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count(e2e::read_text(path), what) >= times) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty()) << "no scratch directory";
        if (!e2e::pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminals here";
        std::string why;
        ASSERT_TRUE(sim.start(scratch.path(),
                              {"--scenario", e2e::source_dir() + "/tests/e2e/scenario.yaml"}, why))
            << why;
        fs::create_directories(work() / "ini");
        std::ofstream(settings()) << "{\"appSetting\": {\"b_mode\": 1}}";
    }

    fs::path work() const { return scratch / "work"; }
    fs::path out() const { return scratch / "out"; }
    fs::path settings() const { return scratch / "settings.json"; }
    fs::path rule_file() const { return work() / "ini" / "1001.yaml"; }
    void write_rules(const std::string& text) const {
        // A new file renamed over the old, as an editor saves it.
        const fs::path temp = work() / "ini" / "1001.yaml.new";
        std::ofstream(temp, std::ios::trunc) << text;
        fs::rename(temp, rule_file());
    }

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

    e2e::Scratch scratch;
    e2e::Simulator sim;
};

// A profile-1 rule file with one analog signal under the given signal id.
std::string rules_with(const std::string& signal_id) {
    return "AI:\n  A面进线A相电压: \"" + signal_id + ",A面进线A相电压\"\n";
}

TEST_F(Service, SighupReadsTheRuleFilesAgainAndABrokenOneKeepsTheRulesItHad) {
    write_rules(rules_with("0011001001"));
    const fs::path console = scratch / "host.out";
    const fs::path errors = scratch / "host.err";
    const fs::path events = out() / "events.jsonl";
    Background h;
    ASSERT_TRUE(h.start(host("poll", {"--interval-ms", "200", "--events", events.string()}),
                        console, errors));
    const auto rounds = [&] { return count(e2e::read_text(console), "\nround "); };
    ASSERT_TRUE(wait_for(console, "\nround ", 2)) << e2e::read_text(errors);

    // The file edited, then the signal: the next round reports the new id.
    write_rules(rules_with("0022001001"));
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(console, "reload  data id 1001: rules from ./ini/1001.yaml", 1))
        << e2e::read_text(console) << e2e::read_text(errors);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));

    // A file the device's reader refuses: one line, and the rules stay as they were.
    write_rules("AI: [\"never closed\"\n");
    h.signal(SIGHUP);
    ASSERT_TRUE(wait_for(console, "refused (", 1)) << e2e::read_text(console);
    ASSERT_TRUE(wait_for(console, "\nround ", rounds() + 2));
    EXPECT_EQ(h.stop(SIGINT), 0) << e2e::read_text(errors);

    const std::string text = e2e::read_text(console);
    EXPECT_EQ(count(text, "reload  data id 1001: "), 2u) << text;
    EXPECT_EQ(count(text, "reload  data id 1001: ./ini/1001.yaml refused ("), 1u) << text;
    EXPECT_NE(text.find("; keeps the rules it had\n"), std::string::npos) << text;

    // The event log by configuration: what each InitSetting left the rounds after it
    // reporting, the signal id as the threshold service receives it.
    std::vector<std::set<std::string>> reported;
    for (const auto& e : e2e::read_events(events)) {
        if (e["call"] == "SPModbus::InitSetting") reported.emplace_back();
        if (e["call"] == "CheckThreshold" && !reported.empty())
            reported.back().insert(e["args"]["id"].asString());
    }
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[0], std::set<std::string>{"0016001011"});
    EXPECT_EQ(reported[1], std::set<std::string>{"0026001011"}) << "the edited file took effect";
    EXPECT_EQ(reported[2], std::set<std::string>{"0026001011"})
        << "the broken file changed nothing";
}

TEST_F(Service, TheEventLogIsMovedAsideAtItsSizeAndTheRecordIsInItOnce) {
    const RunResult r = e2e::run(host("poll", {"--rounds", "3", "--interval-ms", "100",
                                               "--events-max-size", "16K", "--events-keep", "2"}),
                                 scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path log = out() / "events.jsonl";
    for (const fs::path& p : {log, fs::path(log.string() + ".1"), fs::path(log.string() + ".2")}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::file_size(p), 16u * 1024u) << p;
    }
    EXPECT_FALSE(fs::exists(log.string() + ".3"));
    const std::string current = e2e::read_text(log);
    EXPECT_EQ(current.find("{\"time\":"), 0u);
    EXPECT_NE(current.find("\"rotated\":\"" + log.string() + ".1\""), std::string::npos)
        << current.substr(0, 200);
    // Each record once: the history entry names the record the device published.
    for (const auto& e : e2e::read_events(log)) {
        if (e["call"] != "SaveDeviceHistory") continue;
        EXPECT_EQ(e["args"]["data_as"], "SendSP");
        EXPECT_FALSE(e["args"].isMember("data"));
    }
}

TEST_F(Service, BoundsOptionsOutOfRangeAreRefusedWithOneLine) {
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
        std::vector<std::string> options{"--rounds", "1"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult r = e2e::run(host("poll", options), scratch.path());
        EXPECT_EQ(r.status, 2) << c.options[0];
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(out() / "history.db")) << "refused before anything is written";
}

}  // namespace
