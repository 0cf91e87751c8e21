#include "runtime/serial_line.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <modbus.h>

namespace runtime {

namespace {

// A whole number given as a JSON number or as text; false for anything else.
bool whole_number(const Json::Value& v, long& out) {
    if (v.isIntegral()) {
        out = static_cast<long>(v.asInt64());
        return true;
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (d != static_cast<double>(static_cast<long>(d))) return false;
        out = static_cast<long>(d);
        return true;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        if (s.empty()) return false;
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(s.c_str(), &end, 10);
        if (errno != 0 || end == s.c_str() || *end != '\0') return false;
        out = n;
        return true;
    }
    return false;
}

bool read_int(const Json::Value& serial, const char* name, long lo, long hi, int& out,
              std::string& error) {
    if (!serial.isMember(name) || serial[name].isNull()) return true;
    long n = 0;
    if (!whole_number(serial[name], n) || n < lo || n > hi) {
        std::ostringstream os;
        os << "serial setting \"" << name << "\" must be a whole number from " << lo << " to "
           << hi << ", not " << serial[name].toStyledString();
        error = os.str();
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

}  // namespace

bool parse_line_settings(const Json::Value& serial, DeviceLineSettings& out, std::string& error) {
    if (serial.isNull()) return true;
    if (!serial.isObject()) {
        error = "serial settings must be a JSON object";
        return false;
    }
    if (serial.isMember("port") && !serial["port"].isNull()) {
        if (!serial["port"].isString() || serial["port"].asString().empty()) {
            error = "serial setting \"port\" must be a non-empty text";
            return false;
        }
        out.line.port = serial["port"].asString();
    }
    if (!read_int(serial, "baud", 50, 4000000, out.line.baud, error)) return false;
    if (!read_int(serial, "data_bits", 5, 8, out.line.data_bits, error)) return false;
    if (!read_int(serial, "stop_bits", 1, 2, out.line.stop_bits, error)) return false;
    if (!read_int(serial, "unit", 1, 247, out.unit, error)) return false;
    if (!read_int(serial, "timeout_ms", 1, 60000, out.line.timeout_ms, error)) return false;
    if (!read_int(serial, "recovery_ms", 0, 600000, out.line.recovery_ms, error)) return false;
    if (serial.isMember("parity") && !serial["parity"].isNull()) {
        const std::string p = serial["parity"].isString() ? serial["parity"].asString() : "";
        if (p == "N" || p == "n" || p == "none") out.line.parity = 'N';
        else if (p == "E" || p == "e" || p == "even") out.line.parity = 'E';
        else if (p == "O" || p == "o" || p == "odd") out.line.parity = 'O';
        else {
            error = "serial setting \"parity\" must be \"N\", \"E\" or \"O\"";
            return false;
        }
    }
    return true;
}

bool validate_line_settings(const DeviceLineSettings& s, std::string& error) {
    const LineSettings& l = s.line;
    if (l.port.empty()) error = "no serial port given";
    else if (l.baud < 50 || l.baud > 4000000) error = "baud rate out of range";
    else if (l.parity != 'N' && l.parity != 'E' && l.parity != 'O') error = "parity must be N, E or O";
    else if (l.data_bits < 5 || l.data_bits > 8) error = "data bits must be 5 to 8";
    else if (l.stop_bits != 1 && l.stop_bits != 2) error = "stop bits must be 1 or 2";
    else if (l.timeout_ms < 1 || l.timeout_ms > 60000) error = "timeout must be 1 to 60000 ms";
    else if (l.recovery_ms < 0 || l.recovery_ms > 600000) error = "recovery must be 0 to 600000 ms";
    else if (s.unit < 1 || s.unit > 247) error = "unit address must be 1 to 247";
    else return true;
    return false;
}

SerialLine::SerialLine(LineSettings settings)
    : QueuedLine(settings.timeout_ms, settings.recovery_quiet_ms()), settings_(std::move(settings)) {}

SerialLine::~SerialLine() { close(); }

int SerialLine::silent_interval_us(const LineSettings& s) {
    if (s.baud > 19200) return 1750;
    // start bit, data bits, parity bit, stop bits
    const int bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
    return static_cast<int>((3.5 * bits * 1e6) / s.baud + 0.5);
}

_modbus* SerialLine::connect(std::string& error) {
    DeviceLineSettings check{settings_, 1};
    if (!validate_line_settings(check, error)) return nullptr;
    modbus_t* ctx = connect_context(
        modbus_new_rtu(settings_.port.c_str(), settings_.baud, settings_.parity,
                       settings_.data_bits, settings_.stop_bits),
        "cannot open " + settings_.port, error);
    if (ctx == nullptr) return nullptr;
    struct stat st {};
    if (::fstat(modbus_get_socket(ctx), &st) == 0) {
        device_ = st.st_rdev;
        inode_ = st.st_ino;
        // Linux numbers the pseudo-terminals' secondary sides 136 to 143.
        transmits_ = !(S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143);
    }
    modbus_flush(ctx);
    return ctx;
}

// Whatever the unit or anything else sent while the request was still on the wire
// cannot be the answer to it: the unit answers only a request it has received whole.
void SerialLine::after_send(int fd) {
    if (!transmits_ || fd < 0) return;
    ::tcdrain(fd);
    ::tcflush(fd, TCIFLUSH);
}

bool SerialLine::replaced() const {
    struct stat st {};
    if (::stat(settings_.port.c_str(), &st) != 0) return true;
    return st.st_rdev != device_ || st.st_ino != inode_;
}

}  // namespace runtime
