#pragma once
// A poll session of the bench host: the devices, their lines and the outputs (sinks),
// run round after round. Each completed round's signal document is taken once, as text
// (code 801) and as the device's own document copied while the line is idle (code 803),
// and one report per device and round goes to every sink; the record handed back at start
// (the cache replay) is such a report too. A sink that throws has a fault of its own:
// noted under its name, it is told on the console, and polling goes on for the others (one
// whose start() threw gets no further call).
//
// Use: open() once, then run(). Between two rounds the session calls every sink's
// between_rounds() at least once, and again every 20 ms while it waits for the next round,
// and runs the register writes queued from outside in between.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "bench_host.h"
#include "console.h"
#include "history.h"
#include "poll_output.h"
#include "runtime/controller.h"
#include "runtime/plugin_loader.h"
#include "sink.h"

namespace bench {

struct PollDevice {
    unsigned int data_id = 0;
    Json::Value settings{Json::objectValue};  // handed to InitSetting
    Json::Value serial{Json::objectValue};    // per-device overrides of the line settings
};

// What `poll` was asked for, as typed values; paths absolute.
struct PollSettings {
    std::string plugin_path;
    std::vector<PollDevice> devices;
    // The line options of the command line, over the devices' settings.
    runtime::LineOverrides line_overrides;
    long long rounds = 0;  // 0: until stopped
    long long interval_ms = 1000;
    long long round_timeout_ms = -1;  // -1: the controller's default
    std::string out_dir = ".";
    std::string plugin_log;  // a file, "stderr" or "-"
    // The plug-in's log file's bound (0 bytes: none; `keep` old files beside the current).
    std::uint64_t plugin_log_max_bytes = 0;
    int plugin_log_keep = 0;
    // The outputs, their options checked (check_outputs), and what they share.
    Outputs outputs;
    SharedOutputs shared;
    // Reads the devices and their settings again, as at the start, for a reload; false with
    // the reason. Unset: a reload hands the devices the settings they started with.
    std::function<bool(std::vector<PollDevice>& devices, std::string& error)> reread_devices;
};

// The sinks of `outputs` that are on, in their order.
std::vector<std::unique_ptr<Sink>> make_sinks(const Outputs& outputs, const SinkInputs& inputs);

class Session {
public:
    // `fail` prints one diagnostic line (without "tarvex-host: ").
    Session(PollSettings settings, std::function<void(const std::string&)> fail);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Before open(): the lines the devices get (tests script one), sinks of the caller's
    // beside those of make_sinks (after them), or in place of them.
    runtime::Controller::LineFactory line_factory;
    void add_sink(std::unique_ptr<Sink> sink) { extra_sinks_.push_back(std::move(sink)); }
    bool listed_sinks = true;  // false: only the sinks added
    // Where the console's lines go (the terminal by default, not the diverted output),
    // without their journal priority.
    std::function<void(const std::string&)> print;
    // Raised (by SIGHUP) to have the devices, their settings and rule files read again
    // (reload.h); the session lowers it when it has, between two rounds.
    std::atomic<bool>* reload = nullptr;

    // Loads the plug-in, makes the devices and lines, opens the history, starts the sinks,
    // sets the devices up and replays the history's last records. 0 to go on, else the
    // exit status, the reason given through `fail`.
    int open(const std::atomic<bool>* stop);
    // The rounds, until their count or `stop`; then the sinks are stopped and the lines
    // closed. The exit status.
    int run(const std::atomic<bool>* stop);

    const SinkFaults& faults() const { return faults_; }
    HostFigures& figures() { return figures_; }
    runtime::Controller& controller() { return *controller_; }
    std::uint64_t completed_rounds() const { return completed_; }

private:
    class Quiet;
    struct QueuedWrite {
        WriteRequest request;
        std::function<void(const WriteAnswer&)> done;
    };

    int build(std::string& error);
    void start_banner();
    void replay_cache();
    void dispatch(const RoundReport& report);
    void settle_sinks();
    RoundReport report_of(const runtime::DeviceRound& round, std::uint64_t number,
                          const std::string& label);
    void read_document(std::size_t index, RoundReport& report);
    void between_rounds(std::chrono::steady_clock::time_point next);
    void reload_devices();
    WriteAnswer write(const WriteRequest& request);
    bool queue_write(WriteRequest request, std::function<void(const WriteAnswer&)> done);
    void stop_sinks();
    void say(const std::string& text);

    PollSettings settings_;
    std::function<void(const std::string&)> fail_;
    const std::atomic<bool>* stop_ = nullptr;

    // Torn down in reverse: the controller (lines, then devices), then the sinks (the
    // view's decoder holds devices of the plug-in), then the library.
    Console console_;
    SinkFaults faults_;
    HostFigures figures_;
    std::unique_ptr<HttpRoutes> routes_;
    History history_;
    std::vector<std::optional<HistoryRow>> cached_;
    BenchHost host_;
    runtime::Plugin plugin_;
    std::vector<std::unique_ptr<Sink>> extra_sinks_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    std::vector<std::unique_ptr<Sink>> broken_sinks_;  // their start() threw
    bool copy_document_ = true;  // some sink keeps a report's document past the call
    SinkContext context_;
    std::vector<SinkDevice> devices_;
    std::unique_ptr<runtime::Controller> controller_;
    bool sinks_stopped_ = false;
    std::uint64_t completed_ = 0;

    std::mutex writes_mutex_;
    std::deque<QueuedWrite> writes_;
};

// The exit status of a poll: `status` if the loop set one (a round that never ended), else
// 1 when an output failed or no round completed, each told through `report` in a line;
// else 0. A round that failed on the line is normal and changes nothing.
int poll_status(int status, std::uint64_t completed_rounds, const SinkFaults& faults,
                const std::function<void(const std::string&)>& report);

}  // namespace bench
