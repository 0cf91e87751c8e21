#pragma once
// What every line back end of the host runtime shares, whatever carries its frames: one
// queue of the requests of every device on the line, executed one at a time on the
// line's own thread, which also delivers each outcome (process_payload or on_error), as a
// controller's master does; a refused request is asked again; and a line that hangs up
// is closed and reopened with a growing pause until it answers again. A transport (RTU on
// a serial port or over TCP, Modbus TCP) supplies how to connect, how its frames go out
// and come in, and how a reply is proved to be the answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/line_outcome.h"
#include "runtime/modbus_line.h"

namespace runtime {

class QueuedLine : public ModbusLine {
public:
    // The pauses between attempts to reopen a line that hung up (or whose port is not
    // there yet): the first, doubled after each failed attempt up to the last.
    static constexpr std::chrono::milliseconds kFirstReopenPause{500};
    static constexpr std::chrono::milliseconds kLongestReopenPause{10000};

    ~QueuedLine() override;
    QueuedLine(const QueuedLine&) = delete;
    QueuedLine& operator=(const QueuedLine&) = delete;

    // Connects and starts the line thread. False with a reason if the line cannot be
    // opened or its settings are refused. A port that is not there yet (an adapter not
    // plugged in) is no reason: the line starts down and is reopened as after a hang-up.
    bool open(std::string& error);
    // Stops the thread after the request under way; queued requests are dropped
    // and never answered. Safe to call twice.
    void close();

    // A request taken while the line is down waits for it up to the response timeout and
    // then fails, as it would on a unit that does not answer.
    bool submit(SPModbus& dev, const ModbusRequest& request) override;

    // Waits until no request is queued or executing; false if `timeout` passed first.
    // A device that issues its next request from inside process_payload keeps the
    // line busy, so an idle line means every device's sequence has ended.
    bool wait_idle(std::chrono::milliseconds timeout);
    bool idle() const;

    LineStatus status() const;

    // Called on the line thread after each outcome has been delivered to the device
    // (process_payload or on_error has returned). Set before open().
    std::function<void(SPModbus&, const ModbusRequest&)> on_reply;
    std::function<void(SPModbus&, const LineFailure&)> on_failure;
    // Called on the line thread each time a device's request is asked again.
    std::function<void(SPModbus&, const ModbusRequest&)> on_retry;
    // Called on the line thread for what a person must hear of: a unit that has never
    // answered, the line going down and coming back, a reopened port that is another
    // device. Set before open().
    std::function<void(const LineEvent&)> on_event;

    std::uint64_t failures() const { return failures_; }
    // Bytes thrown away because they arrived outside an exchange: late, repeated or noise.
    std::uint64_t discarded_bytes() const { return counters_.discarded; }

protected:
    // `timeout_ms`: response timeout of one request; `retries`: how often a refused
    // request is asked again.
    QueuedLine(int timeout_ms, int retries);

    // Checks the settings and opens the transport: its descriptor, or -1 with a reason,
    // and `absent` when the port is not there (yet) rather than refused.
    virtual int connect(std::string& error, bool& absent) = 0;
    // Closes what connect() opened.
    virtual void disconnect() = 0;
    // "serial /dev/ttyUSB0", "tcp 10.0.0.5:502": how log lines name the line.
    virtual std::string name() const = 0;
    // Puts one request (unit, function, data) on the line and reads its reply, framed as
    // the transport frames it.
    virtual Outcome transact(const ModbusRequest& request, const std::vector<std::uint8_t>& pdu,
                             Reply& reply) = 0;
    // Whether a reply of the right shape answers the request just sent.
    virtual Outcome prove(const ModbusRequest& /*request*/, const Reply& /*reply*/) {
        return Outcome::ok();
    }
    // After a failed request: waits until nothing sent before can still come, so that
    // the rest of a late, long or noisy reply cannot be taken for the next one.
    virtual void recover(int unit) = 0;
    // What was learnt of the line before it went away belongs to that line.
    virtual void forget() {}
    // Where a read whose reply looked like another request's may be asked in two parts
    // that prove themselves: the first part's registers, or 0 for no such parts.
    virtual int split_point(const ModbusRequest& /*request*/) const { return 0; }
    // Whether the line's device has been replaced (a path re-created) since connect().
    virtual bool replaced() const { return false; }

    // Hands an event to on_event, naming the line.
    void report(LineEvent::Kind kind, std::string text, int unit = 0, double seconds = 0) const;

    // Writes a whole frame to a socket, without SIGPIPE should the peer have gone.
    static Outcome send_on_socket(int fd, const std::vector<std::uint8_t>& bytes);

    // The open descriptor, on the line thread (and in connect()).
    int descriptor() const { return fd_; }
    int timeout_ms() const { return timeout_ms_; }
    LineCounters& counters() { return counters_; }

private:
    struct Job {
        SPModbus* dev;
        ModbusRequest request;
        std::chrono::steady_clock::time_point expires;  // while the line is down
    };
    // What the line knows of one unit.
    struct UnitRecord {
        bool answered = false;     // a good reply since the line was opened
        bool told_silent = false;  // "never answered" was reported
    };

    void run();
    void serve(const Job& job, std::uint16_t* words);
    void log_failure(const Job& job, const std::string& what) const;
    // Delivers the failure to the device, then to on_failure. `line_gone`: the line, not
    // the unit, failed the request.
    void fail(const Job& job, const std::string& what, bool line_gone = false);
    // Executes one request; on success fills `words`/`n`.
    Outcome execute(const ModbusRequest& req, std::uint16_t* words, int& n);
    // Asks a read in two parts of lengths whose replies can be told from any copy still
    // on its way, as cheaper proof than a silence for blocks that hold equal bytes.
    Outcome execute_in_parts(const ModbusRequest& req, int first, std::uint16_t* words, int& n);
    // Whether a refused request's descriptor shows that the line itself has gone.
    bool gone() const;
    void go_down(const std::string& reason);
    void try_reopen();
    void release();

    const int timeout_ms_;
    const int retries_;
    // Line thread only.
    std::map<int, UnitRecord> units_;
    int fd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    mutable std::condition_variable idle_cv_;
    std::deque<Job> queue_;
    bool open_ = false;
    bool busy_ = false;
    bool stop_ = false;
    bool down_ = false;
    LineStatus status_;
    std::chrono::steady_clock::time_point down_at_{};
    std::chrono::steady_clock::time_point next_attempt_{};
    std::chrono::milliseconds pause_{kFirstReopenPause};

    std::atomic<std::uint64_t> failures_{0};
    LineCounters counters_;
};

}  // namespace runtime
