#pragma once
// The serial back end of the host runtime: a Modbus-RTU master on one serial line
// (an RS-485 bus), built on libmodbus. Requests of every device on the line go into
// one queue and are executed one at a time on the line's own thread, which also
// delivers each outcome (process_payload or on_error), as a controller's master does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "runtime/line_settings.h"
#include "runtime/modbus_line.h"

struct _modbus;

namespace runtime {

class SerialLine : public ModbusLine {
public:
    explicit SerialLine(LineSettings settings);
    ~SerialLine() override;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens the port and starts the line thread. False with a reason if the port
    // cannot be opened or the settings are refused.
    bool open(std::string& error);
    // Stops the thread after the request under way; queued requests are dropped
    // and never answered. Safe to call twice.
    void close();

    bool submit(SPModbus& dev, const ModbusRequest& request) override;

    // Waits until no request is queued or executing; false if `timeout` passed first.
    // A device that issues its next request from inside process_payload keeps the
    // line busy, so an idle line means every device's sequence has ended.
    bool wait_idle(std::chrono::milliseconds timeout);
    bool idle() const;

    // Called on the line thread after each outcome has been delivered to the device
    // (process_payload or on_error has returned). Set before open().
    std::function<void(SPModbus&, const ModbusRequest&)> on_reply;
    std::function<void(SPModbus&, const LineFailure&)> on_failure;

    std::uint64_t failures() const { return failures_; }
    const LineSettings& settings() const { return settings_; }

private:
    struct Job {
        SPModbus* dev;
        ModbusRequest request;
    };

    void run();
    // Executes one request; on success fills `words`/`n`, else `what`.
    bool execute(const ModbusRequest& req, std::uint16_t* words, int& n, std::string& what);
    bool execute_write(const ModbusRequest& req, std::uint16_t& echo, std::string& what);
    // Waits for the line to fall silent and throws away what arrived, so that the
    // rest of a late, long or noisy reply cannot be taken for the next one.
    void recover_framing();

    LineSettings settings_;
    _modbus* ctx_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    mutable std::condition_variable idle_cv_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stop_ = false;

    std::atomic<std::uint64_t> failures_{0};
};

}  // namespace runtime
