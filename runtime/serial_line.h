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

#include "runtime/modbus_line.h"

struct _modbus;

namespace runtime {

// How one line is driven. Devices sharing a line share these.
struct LineSettings {
    std::string port;     // serial device, e.g. /dev/ttyUSB0 or a pseudo-terminal
    int baud = 9600;
    char parity = 'N';    // 'N', 'E' or 'O'
    int data_bits = 8;    // 5 to 8
    int stop_bits = 1;    // 1 or 2
    int timeout_ms = 500; // response timeout of one request
    // Silence the line must show after a failed request before the next one goes out;
    // 0 means 2 x timeout_ms + 500. A unit that answers later than this can still have
    // its late reply taken for the answer to the next request of the same length.
    int recovery_ms = 0;

    int recovery_quiet_ms() const { return recovery_ms > 0 ? recovery_ms : 2 * timeout_ms + 500; }
};

// A device's place on a line: the line and its unit address on the bus.
struct DeviceLineSettings {
    LineSettings line;
    int unit = 1;  // 1 to 247
};

// Reads the "serial" member of a device's settings object over `out`, which holds the
// defaults (the driver's baud rate and unit address). Members: "port" (text), "baud",
// "data_bits", "stop_bits", "unit", "timeout_ms", "recovery_ms" (numbers or numeric texts) and
// "parity" ("N", "E", "O" or "none", "even", "odd"). An absent or null member keeps
// its default. False, with one line in `error`, on the first bad member.
bool parse_line_settings(const Json::Value& serial, DeviceLineSettings& out, std::string& error);

// Checks a complete set of settings (ranges, a port given); false with a reason.
bool validate_line_settings(const DeviceLineSettings& s, std::string& error);

// What went wrong with one request, as the line reports it after delivering on_error.
struct LineFailure {
    ModbusRequest request;
    std::string what;  // libmodbus's text, or the malformation found
};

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

    std::uint64_t replies() const { return replies_; }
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

    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::uint64_t> failures_{0};
};

}  // namespace runtime
