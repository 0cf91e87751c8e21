#pragma once
// The host runtime's side of a serial line: executes a device's Modbus requests and
// delivers each outcome back to it (process_payload on success, on_error on failure).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "host/sp_modbus.h"

namespace runtime {

class DeviceHost;

enum class ModbusFunction : std::uint8_t { ReadHolding = 3, WriteSingle = 6, WriteMultiple = 16 };

struct ModbusRequest {
    static constexpr int kMaxValues = 123;  // the most registers one 16 request carries

    ModbusFunction function = ModbusFunction::ReadHolding;
    std::uint8_t unit = 1;
    int address = 0;
    int count = 0;                                   // registers read or written
    std::array<std::uint16_t, kMaxValues> values{};  // written values
};

// What went wrong with one request, as the line reports it after delivering on_error.
struct LineFailure {
    ModbusRequest request;
    std::string what;  // libmodbus's text, or the malformation found
};

// Where a line stands, for a controller or a tool to show.
struct LineStatus {
    bool up = false;  // open; false before open(), after close() and while reopening
    std::chrono::system_clock::time_point since{};  // when it last went up or down
    std::string reason;                             // why it is down; empty while up
    std::uint64_t hangups = 0;                      // times the line went away under the runtime
    std::uint64_t reconnects = 0;                   // times it was reopened after that
    std::uint64_t reopen_attempts = 0;              // failed attempts since it last went down
    // Bytes thrown away because they arrived outside an exchange: late, repeated or noise.
    std::uint64_t discarded_bytes = 0;
    // Requests asked again after the line refused their reply (or got none), over every
    // device on the line; each device's own are counted by the controller.
    std::uint64_t retries = 0;
    // Replies found doubtful because they could not be proved to answer the request under
    // way (a copy of a recent reply with nothing after it, one after input the line could
    // not place, one another frame followed).
    std::uint64_t doubtful_replies = 0;
    // Whether any unit on the line has ever given a good reply since it was opened.
    bool answered = false;
};

// Something about a line a person must hear of, as it happens.
struct LineEvent {
    enum class Kind {
        NeverAnswered,  // a unit has not given a single good reply since the line opened
        Down,           // the line went away; `text` says why
        Up,             // it is back after `seconds`
        OtherDevice,    // the reopened port is not the device first opened; `text` names both
    };
    Kind kind = Kind::Down;
    std::string line;  // how the line is named: "serial /dev/ttyUSB0", "tcp 10.0.0.5:502"
    int unit = 0;      // NeverAnswered: the unit address
    double seconds = 0;
    std::string text;
};

class ModbusLine {
public:
    virtual ~ModbusLine() = default;
    // Accepts a request for later execution; false if it cannot be taken at all.
    virtual bool submit(SPModbus& dev, const ModbusRequest& request) = 0;
};

// Fills the device's reply words and hands them over, as a master does on success.
void deliver_reply(SPModbus& dev, const ModbusRequest& request, const std::uint16_t* words, int n);
// Reports a failed request to the device, as a master does on a timeout or bad frame.
void deliver_error(SPModbus& dev);

// Binds a device created by a plug-in to a host back end and a line.
bool bind_device(VDeviceInterface& dev, DeviceHost* host, ModbusLine* line);

}  // namespace runtime
