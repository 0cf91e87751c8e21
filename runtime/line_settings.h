#pragma once
// How a line is driven and where a device sits on it, read from the "serial" and "tcp"
// members of a device's settings.

#include <algorithm>
#include <optional>
#include <string>

#include <json/value.h>

namespace runtime {

// How one line is driven. Devices sharing a line share these.
struct LineSettings {
    std::string port;  // serial device, e.g. /dev/ttyUSB0 or a pseudo-terminal
    int baud = 9600;
    char parity = 'N';     // 'N', 'E' or 'O'
    int data_bits = 8;     // 5 to 8
    int stop_bits = 1;     // 1 or 2
    int timeout_ms = 500;  // response timeout of one request
    // Silence the line must show after a failed request before the next one goes out.
    // An RTU line derives it from what can still arrive (the repeat window, the unit's
    // learnt turnaround, the silent interval) and keeps this if it is longer; Modbus TCP
    // keeps this alone (0: none, transaction ids tell a late reply).
    int recovery_ms = 0;
    // Modbus TCP instead of the serial port: "HOST:PORT" of a gateway or a unit. The
    // framing members then mean nothing; timeout_ms and recovery_ms still hold.
    std::string tcp;
    // RTU frames, CRC included, over a TCP connection instead of the serial port:
    // "HOST:PORT" of a serial-to-Ethernet server in transparent mode. The framing members
    // then describe the serial side behind it and mean nothing to the line.
    std::string rtu_tcp;
    // How often a request the line refused (no answer, a bad or doubtful frame, a busy
    // unit) is asked again before its round is given up.
    int retries = 2;
    // The longest a repeated reply may trail its original (a repeater, a relay, a
    // converter), or a late one its request's timeout, and still be guarded against on
    // an RTU line; 0 means kRepeatWindowMs or timeout_ms, whichever is longer. A reply
    // that may be such a copy is proved by asking again after this much silence.
    int repeat_ms = 0;

    static constexpr int kRepeatWindowMs = 500;
    int repeat_window_ms() const {
        return repeat_ms > 0 ? repeat_ms : std::max(kRepeatWindowMs, timeout_ms);
    }
    // The longest silence the line keeps after a failed request.
    int recovery_quiet_ms() const {
        return std::max({recovery_ms, repeat_window_ms(), timeout_ms});
    }
};

// A device's place on a line: the line and its unit address on the bus.
struct DeviceLineSettings {
    LineSettings line;
    int unit = 1;  // 1 to 247
};

// Reads the "serial" member of a device's settings object over `out`, which holds the
// defaults (the driver's baud rate and unit address). Members: "port" (text), "baud",
// "data_bits", "stop_bits", "unit", "timeout_ms", "recovery_ms", "retries", "repeat_ms"
// (numbers or numeric texts) and
// "parity" ("N", "E", "O" or "none", "even", "odd"). An absent or null member keeps
// its default. False, with one line in `error`, on the first bad member.
bool parse_line_settings(const Json::Value& serial, DeviceLineSettings& out, std::string& error);

// Reads a "tcp" member over `out`: "HOST:PORT" or {"host": HOST, "port": N}. The address
// replaces a serial port given before; null keeps `out`. False with one line in `error`.
bool parse_tcp_address(const Json::Value& tcp, LineSettings& out, std::string& error);

// Reads an "rtu_tcp" member over `out`: "HOST:PORT" or {"host": HOST, "port": N}, as
// "tcp". The address replaces a serial port or tcp address given before.
bool parse_rtu_tcp_address(const Json::Value& rtu_tcp, LineSettings& out, std::string& error);

// One source of line settings (the settings, a configuration entry, the command line):
// its "serial" object and its "tcp" or "rtu_tcp" address, over `out`. A source that names
// a port or an address replaces the transport of the sources before it; naming two is an
// error.
bool apply_line_source(const Json::Value& serial, const Json::Value& tcp, DeviceLineSettings& out,
                       std::string& error);
bool apply_line_source(const Json::Value& serial, const Json::Value& tcp,
                       const Json::Value& rtu_tcp, DeviceLineSettings& out, std::string& error);

// A port path or host name as a diagnostic shows it: control characters as \xNN, so that
// every line stays one line.
std::string printable(const std::string& text);

// Line settings from a program's own options, each checked as it was read: a member that
// is given replaces what the settings said. A port replaces a tcp address and the other
// way round; the program makes sure no source gives both.
struct LineOverrides {
    std::optional<std::string> port;
    std::optional<std::string> tcp;      // "HOST:PORT", an IPv6 host in brackets
    std::optional<std::string> rtu_tcp;  // the same, for RTU frames over TCP
    std::optional<int> baud;
    std::optional<char> parity;
    std::optional<int> data_bits;
    std::optional<int> stop_bits;
    std::optional<int> unit;
    std::optional<int> timeout_ms;
    std::optional<int> recovery_ms;
    std::optional<int> retries;
    std::optional<int> repeat_ms;
};
void apply_line_overrides(const LineOverrides& overrides, DeviceLineSettings& out);

// Checks a complete set of settings (ranges, a port or a tcp address given); false with
// a reason.
bool validate_line_settings(const DeviceLineSettings& s, std::string& error);

}  // namespace runtime
