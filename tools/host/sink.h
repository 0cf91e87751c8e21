#pragma once
// The bench host's outputs as sinks. The poll session runs the rounds, takes each
// completed round's signal document once, as text (code 801) and as the device's own
// document copied while the line is idle (code 803; nothing is parsed back), and hands one
// report to every sink; nothing travels back up, and no sink reads back what another
// wrote. A sink that throws has a fault under its name; the others and the polling go on.
//
// A sink lives in a file of its own; its output (poll_output.h: options, their check, a
// start line, the sink) is listed in one place, poll_outputs(). Order of use, all on the
// poll thread: start() once with the devices, report() for each device and round (the
// cache replay at start included), between_rounds() while every line is idle, stop()
// once. report() and between_rounds() never block on anything slow (a network, a disk
// that may hang): such work goes to the sink's own thread behind a bounded queue, and
// what it drops is counted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "runtime/controller.h"

namespace alarms {
class AlarmFeed;
}

namespace bench {

// A device as the sinks know it.
struct SinkDevice {
    std::size_t index = 0;  // the controller's index of the device
    unsigned int data_id = 0;
    std::string line;  // the line as a person names it: "/dev/ttyUSB0", "tcp 10.0.0.5:502"
    int unit = 0;      // the unit address on that line
    Json::Value settings{Json::objectValue};  // as handed to InitSetting
};

enum class ReportKind {
    Round,  // a poll round
    Cache,  // the record the history held, handed back at start: nothing new was measured
};

// What one device's round came to, as the session saw it.
struct RoundReport {
    ReportKind kind = ReportKind::Round;
    std::uint64_t round = 0;  // 1, 2, ... for rounds; 0 for the cache replay
    // How the console names it: "round 3", "cache (history row 12 of 2026-12-21 9:39:13)".
    std::string label;
    std::size_t device = 0;  // index into the devices given to start()
    unsigned int data_id = 0;
    runtime::DeviceOutcome outcome = runtime::DeviceOutcome::NoRecord;
    std::string failure;  // why, when the outcome is not Completed
    double seconds = 0;   // the round's duration; 0 for the cache replay
    // When the session made the report (the round's end).
    std::chrono::system_clock::time_point at{};
    // For a completed round: the record the device saved (4879 bytes), the document's text
    // as code 801 gave it and the document it was written from (code 803, copied); shared
    // by every sink, never changed. Null otherwise, and `text` and `document` also when
    // either could not be had (then `failure` says so and the outcome is Failed).
    // `document` outlives report() only when some sink keeps it (Sink::keeps_document);
    // else it is the device's own, read in place while the lines are idle.
    std::shared_ptr<const std::string> record;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const Json::Value> document;
    // The device's line as it stood after the round (up or down, reconnects, retries).
    runtime::LineStatus line;
    // The device's own requests asked again during this round (the line's total is in
    // `line`).
    std::uint64_t retries = 0;
    // For a completed round: the round time the device stamped on its record,
    // "YYYY-MM-DD HH:MM:SS" local time, as the history keeps it.
    std::string round_time;

    bool completed() const { return outcome == runtime::DeviceOutcome::Completed && document; }
};

// A register write asked for from outside (the live view, MQTT), run by the session
// between rounds: a device never sees a write and a round at once.
struct WriteRequest {
    unsigned int data_id = 0;
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;  // one: code 206; several: code 210
    std::string origin;                 // "web view", "mqtt": for the console line
};

struct WriteAnswer {
    bool sent = false;  // false: nothing reached the unit (`error` says why: line down...)
    int code = 0;       // 206 or 210 when sent
    int outcome = -1;   // as the device reports it: 1 confirmed, 3 mismatched, -1 not confirmed
    std::string error;
};

// What a sink can ask of the session between rounds.
class QuietTime {
public:
    virtual ~QuietTime() = default;
    // Runs a register write through the device and waits for its outcome.
    virtual WriteAnswer write(const WriteRequest& request) = 0;
    // When the next round is due; work that can wait should stop before it.
    virtual std::chrono::steady_clock::time_point next_round() const = 0;
};

// Failures of the outputs, counted under the name of the sink that had them, for the
// console (a line per sink and round in which it failed) and the exit status. Safe from
// any thread.
class SinkFaults {
public:
    // A fault as noted, for whoever also keeps a record of them (the event log).
    struct Note {
        std::string sink;
        std::string what;
        // Set by note_device(): the device and the failure in the event log's words.
        bool has_device = false;
        unsigned int data_id = 0;
        std::string failure;  // "history save", "document write"
        std::string error;
    };
    using Listener = std::function<void(const Note&)>;

    void note(const std::string& sink, const std::string& what);
    // A device's output failed: noted as "data id N: FAILURE failed: ERROR".
    void note_device(const std::string& sink, unsigned int data_id, const std::string& failure,
                     const std::string& error);
    // Called for every fault noted from now on, on the noting thread, outside the lock.
    void listen(Listener listener);
    // The failures noted since the last call, one line per sink: the first of them and
    // how many more ("history: disk full (and 3 more)").
    std::vector<std::string> take_new();
    std::uint64_t total() const;
    // Every failure so far by sink name.
    std::map<std::string, std::uint64_t> counts() const;

private:
    struct Entry {
        std::uint64_t total = 0;
        std::uint64_t fresh = 0;
        std::string first_fresh;
    };
    void add(const Note& note);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::vector<Listener> listeners_;
};

// The host's own figures, published by the session and by sinks under Prometheus-style
// names (units in the name, "_total" for counters) and read by whoever renders them (the
// metrics sink). Safe from any thread.
class HostFigures {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;
    enum class Type { Counter, Gauge };
    struct Sample {
        std::string name;
        Labels labels;
        double value = 0;
    };
    struct Family {
        std::string name;
        Type type = Type::Gauge;
        std::string help;
        std::vector<Sample> samples;
    };

    // Declares a family once (later calls with the same name change nothing).
    void describe(const std::string& name, Type type, const std::string& help);
    // Adds to a counter or sets a gauge; an undeclared name is declared as a gauge.
    void add(const std::string& name, const Labels& labels, double delta);
    void set(const std::string& name, const Labels& labels, double value);
    // Every family and its samples, in the order they were declared.
    std::vector<Family> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::vector<Family> families_;
};

// GET resources that sinks add to the live view's server (/metrics), registered before
// it serves. A handler runs on a server thread and must be safe to call from there.
struct HttpAnswer {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

class HttpRoutes {
public:
    using Handler = std::function<HttpAnswer()>;
    void get(const std::string& path, Handler handler);
    // Nullptr when no sink serves `path`.
    const Handler* find(const std::string& path) const;
    bool empty() const { return routes_.empty(); }

private:
    std::map<std::string, Handler> routes_;
};

// A host call a device made, as it happens, on the thread that made it (mostly the
// line's): valid only during the call.
struct HostCall {
    unsigned int data_id = 0;
    const char* call = "";  // "SendSP", "SaveDeviceHistory", ...
    const Json::Value* args = nullptr;
    bool cache_load = false;  // made while the device took a saved record
    // The record a call carries (SendSP, SaveDeviceHistory), beside `args` rather than in
    // it: whoever writes the call out adds it as "data", lower-case hex.
    const unsigned char* data = nullptr;
    std::size_t data_len = 0;
};
using HostCallListener = std::function<void(const HostCall&)>;

// What the session hands every sink at start.
struct SinkContext {
    // The names of the session's sinks, and "plug-in log": whatever can note a fault.
    std::vector<std::string> outputs;
    SinkFaults* faults = nullptr;
    HostFigures* figures = nullptr;
    HttpRoutes* routes = nullptr;  // null without --http
    // Prints one line (ended by '\n') on the console; safe from any thread.
    std::function<void(const std::string&)> print;
    // The session's one queue of writes from outside (the view's and MQTT's alike), run
    // between rounds in the order queued; the answer comes through `done` on the poll
    // thread. False when the session takes no writes or the queue is full.
    std::function<bool(WriteRequest, std::function<void(const WriteAnswer&)> done)> queue_write;
    // Subscribes to every host call of the devices from now on (the event log); the
    // listener must be quick and safe from any thread. Null when nobody offers them.
    std::function<void(HostCallListener)> listen_host_calls;
    // The alarm journal's events and standing alarms, set by the journal as it starts,
    // for the outputs after it (the view, MQTT). Null when there is none.
    alarms::AlarmFeed* alarms = nullptr;
};

class Sink {
public:
    virtual ~Sink() = default;
    // How its faults and its console lines name it: "history", "document", "mqtt".
    virtual std::string name() const = 0;
    // False with a reason when the output cannot be used at all: the host does not start.
    virtual bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
                       std::string& error) = 0;
    virtual void report(const RoundReport& report) = 0;
    // Whether the sink holds on to a report's document past report() (a page, a scrape):
    // the session copies each round's document only when some sink does.
    virtual bool keeps_document() const { return true; }
    virtual void between_rounds(QuietTime& /*quiet*/) {}
    // Waits, at most until `deadline`, for the work its own thread took on so far to be
    // done, so that the faults of a round are mostly told with it. True when done; a sink
    // that is behind (a disk that hangs) answers false without waiting again.
    virtual bool settle(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
    // Flushes and closes (what is queued gets a bounded time to be written, and what is
    // left then is counted as dropped); after it no call comes.
    virtual void stop() {}
};

}  // namespace bench
