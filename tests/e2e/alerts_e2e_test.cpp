// The shipped alerting rules with the real servers: tarvex-host polls the simulator,
// Debian's Prometheus scrapes it and evaluates examples/prometheus/tarvex-alerts.yml,
// Debian's prometheus-alertmanager routes the alert to a webhook receiver of the test's
// own. An alarm raised on the unit reaches the receiver as firing, and as resolved
// after the unit clears it. All on free loopback ports in a scratch folder.

#include <signal.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "e2e_support.h"
#include "servers.h"

namespace {

using namespace std::chrono_literals;
using outputs_test::Process;

// Compared as a whole string with the alert's signal label in Receiver::wait; in the scenario the
// same point is in_b.alarm.a_phase_overvoltage, so the two have to change together.
constexpr const char* kAlarm = "B面进线报警状态A相过压";

// The unit's over-voltage comes and goes every 6 rounds.
constexpr const char* kScenario = R"(seed: 5
address: 1
incoming:
  B: {voltage_a: 253.2, alarms: [a_phase_overvoltage]}
main: {switch_closed: true}
circuits:
  all: {of: 1, sd: 0}
drift:
  - {signal: in_b.alarm.a_phase_overvoltage, toggle_every: 6}
)";

// The webhook receiver: every notification's alerts, as Alertmanager posts them.
class Receiver {
public:
    // Copied out of the posted JSON as plain strings; a label the alert lacks reads as an empty
    // string and so cannot match in wait().
    struct Alert {
        std::string status, alertname, signal, data_id;
    };
    // Binds first and starts the thread second, so the port is settled before anything else runs
    // and port() needs no lock. On failure `why` is set and no thread exists.
    bool start(std::string& why) {
        // Runs on a thread of the HTTP server while the test thread may be in wait() or seen(),
        // hence the lock around alerts_.
        server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
            const Json::Value body = e2e::parse_json(req.body);
            std::lock_guard<std::mutex> lock(mutex_);
            // One post can carry several alerts, as Alertmanager sends a group at a time. Entries
            // are appended and stay, so a status that has come once can still be found later.
            for (const auto& a : body["alerts"])
                alerts_.push_back({a["status"].asString(), a["labels"]["alertname"].asString(),
                                   a["labels"]["signal"].asString(),
                                   a["labels"]["data_id"].asString()});
            changed_.notify_all();
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            why = "the receiver cannot listen";
            return false;
        }
        // listen_after_bind() blocks until stop() is called, so it needs a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    // stop() makes listen_after_bind() return, which lets the join finish. The thread must be
    // joined before the members go, since destroying a joinable std::thread ends the program;
    // after a failed start there is none to join.
    ~Receiver() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // Waits until an alert of `alertname` for the alarm has come with `status`.
    bool wait(const std::string& alertname, const std::string& status, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first sleep, so an alert that arrived ahead of this
        // call counts at once. False means the limit passed without a match.
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& a : alerts_)
                if (a.alertname == alertname && a.status == status && a.signal == kAlarm &&
                    a.data_id == "1001")
                    return true;
            return false;
        });
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const auto& a : alerts_) s += a.alertname + " " + a.signal + " " + a.status + "\n";
        return s;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Alert> alerts_;
};

// The shipped rules with the alarm's set time made short enough for a test.
std::string rules_for_test() {
    std::string rules =
        e2e::read_text(e2e::source_dir() + "/examples/prometheus/tarvex-alerts.yml");
    // The pattern includes the rule's trailing comment, so that just the alarm point's set time is
    // shortened and another `for: 5m` keeps its value.
    const std::regex set_time("for: 5m  # the set time an alarm point must stand");
    // Without a match regex_replace would hand back the text unchanged, and the 5 minutes would
    // outlast the 90 s the test waits for the firing alert.
    EXPECT_TRUE(std::regex_search(rules, set_time)) << "the rule's set time is where it was";
    return std::regex_replace(rules, set_time, "for: 2s");
}

bool listening(int port) { return outputs_test::wait_listening(port, 20s); }

#if TARVEX_VIEW_SERVES_ROUTES
// The servers start from the unit outwards, because each one's configuration needs the port of the
// one before: simulator, host, receiver, Alertmanager, Prometheus. Each is seen listening before
// the next depends on it.
TEST(AlertsBenchHost, AnAlarmOfTheUnitReachesTheReceiverAndResolvesAfterTheClear) {
    for (const auto& [program, package] :
         {std::pair{"prometheus", "prometheus"},
          std::pair{"prometheus-alertmanager", "prometheus-alertmanager"}}) {
        const std::string missing = outputs_test::missing_program(program, package);
        ASSERT_TRUE(missing.empty()) << missing;
    }
    // Declared ahead of the processes and therefore destroyed after them, as their logs and data
    // lie in this folder.
    e2e::Scratch scratch;
    const auto dir = scratch.path();
    std::ofstream(dir / "scenario.yaml") << kScenario;
    e2e::Simulator sim;
    std::string why;
    ASSERT_TRUE(sim.start(dir, {"--tcp", "127.0.0.1:0", "--scenario", (dir / "scenario.yaml").string()},
                          why))
        << why;
    const int view = outputs_test::free_port();
    Process host;
    // No --rounds is given: the host has to keep polling through both waits below and is ended by
    // the SIGTERM.
    ASSERT_TRUE(host.start({e2e::host_program(), "poll", "--plugin", e2e::plugin_path(), "--tcp",
                            sim.port(), "--out", (dir / "out").string(), "--http",
                            "127.0.0.1:" + std::to_string(view)},
                           dir / "host.log"));
    ASSERT_TRUE(listening(view)) << e2e::read_text(dir / "host.log");

    Receiver receiver;
    ASSERT_TRUE(receiver.start(why)) << why;
    const int am = outputs_test::free_port();
    // send_resolved is what makes the second wait possible. The 1 s group times keep notifications
    // quick, and the 1 h repeat keeps a standing alarm from being posted again during the test.
    outputs_test::write_text(
        dir / "alertmanager.yml",
        "route:\n  receiver: test\n  group_by: [alertname, data_id, signal]\n"
        "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
        "receivers:\n  - name: test\n    webhook_configs:\n"
        "      - url: http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook\n"
        "        send_resolved: true\n");
    Process alertmanager;
    ASSERT_TRUE(alertmanager.start(
        {"prometheus-alertmanager", "--config.file=" + (dir / "alertmanager.yml").string(),
         "--storage.path=" + (dir / "am").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(am), "--cluster.listen-address="},
        dir / "alertmanager.log"));
    ASSERT_TRUE(listening(am)) << e2e::read_text(dir / "alertmanager.log");

    outputs_test::write_text(dir / "tarvex-alerts.yml", rules_for_test());
    const int prom = outputs_test::free_port();
    // At one scrape and one evaluation a second, the alarm must be seen standing for the 2 s set
    // time before it fires, so the scenario's 6 rounds between toggles have to last longer than
    // that.
    outputs_test::write_text(
        dir / "prometheus.yml",
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "rule_files: [" + (dir / "tarvex-alerts.yml").string() + "]\n"
        "alerting:\n  alertmanagers:\n    - static_configs:\n"
        "        - targets: ['127.0.0.1:" + std::to_string(am) + "']\n"
        "scrape_configs:\n  - job_name: tarvex\n    static_configs:\n"
        "      - targets: ['127.0.0.1:" + std::to_string(view) + "']\n");
    Process prometheus;
    ASSERT_TRUE(prometheus.start(
        {"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir / "prom").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(prom)},
        dir / "prometheus.log"));
    ASSERT_TRUE(listening(prom)) << e2e::read_text(dir / "prometheus.log");

    EXPECT_TRUE(receiver.wait("TarvexAlarmActive", "firing", 90s))
        << receiver.seen() << e2e::read_text(dir / "prometheus.log")
        << e2e::read_text(dir / "alertmanager.log");
    // Not fatal, like the wait before it, so the host's shutdown below is still checked when a
    // notification fails to come.
    EXPECT_TRUE(receiver.wait("TarvexAlarmActive", "resolved", 90s))
        << receiver.seen() << e2e::read_text(dir / "alertmanager.log");
    // A polling host must take SIGTERM as an orderly end and exit with status 0 within 15 s.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(15s), 0) << e2e::read_text(dir / "host.log");
}
#endif

}  // namespace
