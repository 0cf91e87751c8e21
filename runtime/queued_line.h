#pragma once
// What every line back end of the host runtime shares, whatever carries its frames: one
// queue of the requests of every device on the line, executed one at a time on the
// line's own thread, which also delivers each outcome (process_payload or on_error), as a
// controller's master does; and a line that hangs up is closed and reopened with a
// growing pause until it answers again. A transport (RTU on a serial port, Modbus TCP)
// supplies how to connect and how its frames are told apart.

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

#include "runtime/modbus_line.h"

struct _modbus;

namespace runtime {

class QueuedLine : public ModbusLine {
public:
    // The pauses between attempts to reopen a line that hung up: the first, doubled
    // after each failed attempt up to the last.
    static constexpr std::chrono::milliseconds kFirstReopenPause{500};
    static constexpr std::chrono::milliseconds kLongestReopenPause{10000};

    ~QueuedLine() override;
    QueuedLine(const QueuedLine&) = delete;
    QueuedLine& operator=(const QueuedLine&) = delete;

    // Connects and starts the line thread. False with a reason if the line cannot be
    // opened or its settings are refused.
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
    // Called on the line thread for what a person must hear of: a unit that has never
    // answered, the line going down and coming back, a reopened port that is another
    // device. Set before open().
    std::function<void(const LineEvent&)> on_event;

    std::uint64_t failures() const { return failures_; }
    // Bytes thrown away because they arrived outside an exchange: late, repeated or noise.
    std::uint64_t discarded_bytes() const { return discarded_; }

protected:
    // `timeout_ms`: response timeout of one request; `recovery_quiet_ms`: the silence the
    // line must show after a failed request before the next one goes out; `retries`: how
    // often a refused request is asked again.
    QueuedLine(int timeout_ms, int recovery_quiet_ms, int retries = 2);

    // How many replies of a unit its usual answer time is learnt from.
    static constexpr std::size_t kTurnaroundSamples = 16;
    // How long a reply is remembered to recognise a repeat of it.
    static constexpr std::chrono::milliseconds kRepeatHorizon{2000};
    static constexpr std::size_t kRecentReplies = 128;

    // Checks the settings, creates a context and connects it; nullptr with a reason.
    virtual _modbus* connect(std::string& error) = 0;
    // "serial /dev/ttyUSB0", "tcp 10.0.0.5:502": how log lines name the line.
    virtual std::string name() const = 0;
    // The silence that separates frames, in microseconds; 0 where the transport
    // frames its messages itself.
    virtual int silent_interval_us() const { return 0; }
    // Puts one request frame (unit, function, data) on the line.
    virtual bool send(const std::uint8_t* frame, int length, std::string& what);
    // Writes a whole frame to a socket, without SIGPIPE should the peer have gone; false
    // with errno and `what` set.
    static bool send_on_socket(int fd, const std::vector<std::uint8_t>& bytes, std::string& what);
    // Called once the request has been sent.
    virtual void after_send(int /*fd*/) {}
    // Whether a reply that passed libmodbus's checks answers the request just sent.
    virtual bool reply_matches(const std::uint8_t* /*adu*/, std::string& /*what*/) { return true; }
    // Whether the line's device has been replaced (a path re-created) since connect().
    virtual bool replaced() const { return false; }
    // Whether a read that returns no bytes means the other side has gone (a socket), or
    // only that nothing is there yet (a terminal in raw mode with no minimum count).
    virtual bool empty_read_is_end() const { return true; }

    // Hands an event to on_event, naming the line.
    void report(LineEvent::Kind kind, std::string text, int unit = 0, double seconds = 0) const;

    // Sets a new context's timeouts and connects it; nullptr, freed, with `failure` and
    // libmodbus's reason in `error` if it is not there or does not connect.
    _modbus* connect_context(_modbus* ctx, const std::string& failure, std::string& error) const;
    // Sets a new context's timeouts, recovery and debug, as connect_context() does, for a
    // context whose descriptor the line connects itself.
    void configure_context(_modbus* ctx) const;

    // The connected context, on the line thread (and in connect()).
    _modbus* context() const { return ctx_; }

private:
    struct Job {
        SPModbus* dev;
        ModbusRequest request;
        std::chrono::steady_clock::time_point expires;  // while the line is down
    };
    // When one exchange's frames came, for telling a reply from a repeat.
    struct Exchange {
        std::chrono::steady_clock::time_point sent{};   // the request had left
        std::chrono::steady_clock::time_point first{};  // the reply's first byte was there
        std::chrono::steady_clock::time_point end{};    // the reply was read whole
        bool drained = false;  // input had to be thrown away just before the request
        // The line had been silent for the recovery time before the request: nothing
        // sent before it can still be on its way.
        bool after_recovery = false;
    };
    // What the line knows of one unit.
    struct UnitRecord {
        std::deque<double> turnarounds;  // ms from request to reply, of accepted replies
        bool answered = false;           // a good reply since the line was opened
        bool told_silent = false;        // "never answered" was reported
    };
    struct RecentReply {
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point at;
    };

    void run();
    void serve(const Job& job, std::uint16_t* words);
    void log_failure(const Job& job, const std::string& what) const;
    // Delivers the failure to the device, then to on_failure. `line_gone`: the line, not
    // the unit, failed the request.
    void fail(const Job& job, const std::string& what, bool line_gone = false);
    // Executes one request; on success fills `words`/`n`, else `what`, and `retry` tells
    // whether asking again may help.
    bool execute(const ModbusRequest& req, std::uint16_t* words, int& n, std::string& what,
                 bool& retry);
    bool exchange(const std::uint8_t* frame, int length, std::uint8_t* rsp, int& rsp_length,
                  std::string& what, Exchange& ex);
    // Waits until the line has been silent for the frame gap, throwing away what arrives,
    // so that a late or repeated reply is not taken for the answer to the next request.
    // `drained`: something had to be thrown away.
    bool settle(std::string& what, bool& drained);
    // Whether a reply of the right shape can be told for the answer to the request just
    // sent, on an RTU line where frames carry nothing that ties them to a request.
    bool prove_reply(int unit, const std::uint8_t* rsp, int rsp_length, const Exchange& ex,
                     std::string& what);
    // The line stays silent (but for a repeat of the same bytes) for the frame gap after
    // the reply and until `until`.
    bool nothing_follows(const std::uint8_t* rsp, int rsp_length,
                         std::chrono::steady_clock::time_point until, std::string& what);
    // Whether the same bytes came as a frame within the repeat horizon; remembers them.
    bool seen_recently(const std::uint8_t* rsp, int rsp_length,
                       std::chrono::steady_clock::time_point at);
    // Waits for the line to fall silent and throws away what arrived, so that the
    // rest of a late, long or noisy reply cannot be taken for the next one.
    void recover_framing();
    // Whether a failure means the line itself has gone (hung up, device removed).
    bool hung_up(int error) const;
    void go_down(const std::string& reason);
    void try_reopen();
    void release();

    const int timeout_ms_;
    const int recovery_quiet_ms_;
    const int retries_;
    // Line thread only.
    std::map<int, UnitRecord> units_;
    std::deque<RecentReply> recent_;
    _modbus* ctx_ = nullptr;
    std::thread thread_;
    // Whether the line has been seen silent for the frame gap since the last exchange.
    bool settled_ = false;
    // Whether the line has been seen silent for the recovery time since the last exchange.
    bool recovered_ = false;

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
    std::atomic<std::uint64_t> discarded_{0};
};

}  // namespace runtime
