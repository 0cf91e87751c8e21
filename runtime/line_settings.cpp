/*
 * Reads, merges and checks line settings from JSON and from program options. Each source is laid
 * over the same DeviceLineSettings, so a member it leaves out keeps the value of the source before
 * it. apply_line_source refuses a source that names two transports, then runs the serial, tcp and
 * rtu_tcp readers, which write their results straight into the output. apply_line_overrides copies
 * options without checking them, so validate_line_settings belongs after the last source, when the
 * set is complete.
 */
#include "runtime/line_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <json/writer.h>

#include "runtime/tcp_line.h"

namespace runtime {

namespace {

// A whole number given as a JSON number or as text; false for anything else.
// Every member is an int; beyond its range a number is refused before it is converted
// (jsoncpp throws for an unsigned one past the signed range, a double that does not fit
// is undefined, and long is 32 bits on the controller).
bool whole_number(const Json::Value& v, long& out) {
    constexpr double kIntMin = std::numeric_limits<int>::min();
    constexpr double kIntMax = std::numeric_limits<int>::max();
    if (v.isIntegral()) {
        // Integral but wider than an int, such as 3000000000: refused here, since asInt would
        // throw.
        if (!v.isInt()) return false;
        out = v.asInt();
        return true;
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too. A fraction such as 2.5 differs from its floor, 2, and is refused as well.
        if (!(d >= kIntMin && d <= kIntMax) || d != std::floor(d)) return false;
        out = static_cast<long>(d);
        return true;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        if (s.empty()) return false;
        char* end = nullptr;
        // strtol sets errno on overflow but never clears it, so a value left by an earlier call
        // would look like a failure.
        errno = 0;
        const long n = std::strtol(s.c_str(), &end, 10);
        // The whole text must be used up: "9600" passes, while "9600x" stops at the x and is
        // refused. Text is held only to the range of long here; the callers apply their own
        // narrower limits.
        if (errno != 0 || end == s.c_str() || *end != '\0') return false;
        out = n;
        return true;
    }
    return false;
}

// Reads one optional member within lo to hi, both inclusive. An absent or null member counts as
// success and leaves out alone, which is how defaults survive; a bad one also leaves out alone but
// fills error.
bool read_int(const Json::Value& serial, const char* name, long lo, long hi, int& out,
              std::string& error) {
    if (!serial.isMember(name) || serial[name].isNull()) return true;
    long n = 0;
    if (!whole_number(serial[name], n) || n < lo || n > hi) {
        // The value as compact JSON, shortened: the reason is one line whatever was given.
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        std::string shown = Json::writeString(writer, serial[name]);
        // Long values are cut to 40 bytes plus the dots, so a large array or object given by
        // mistake cannot flood the message.
        if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
        std::ostringstream os;
        os << "serial setting \"" << name << "\" must be a whole number from " << lo << " to " << hi
           << ", not " << shown;
        error = os.str();
        return false;
    }
    // The narrowing loses nothing, because n lies between lo and hi and the callers' limits all
    // fit an int.
    out = static_cast<int>(n);
    return true;
}

}  // namespace

// Stops at the first bad member, but members read before it are already stored: with a good baud
// and a bad data_bits, out holds the new baud when this returns false. A caller must not go on
// with out after a failure.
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
        // Naming a port drops an address from an earlier source, so that one transport stays set;
        // validate_line_settings refuses more than one.
        out.line.tcp.clear();
        out.line.rtu_tcp.clear();
    }
    if (!read_int(serial, "baud", 50, 4000000, out.line.baud, error)) return false;
    if (!read_int(serial, "data_bits", 5, 8, out.line.data_bits, error)) return false;
    if (!read_int(serial, "stop_bits", 1, 2, out.line.stop_bits, error)) return false;
    if (!read_int(serial, "unit", 1, 247, out.unit, error)) return false;
    if (!read_int(serial, "timeout_ms", 1, 60000, out.line.timeout_ms, error)) return false;
    if (!read_int(serial, "recovery_ms", 0, 600000, out.line.recovery_ms, error)) return false;
    if (!read_int(serial, "retries", 0, 10, out.line.retries, error)) return false;
    if (!read_int(serial, "repeat_ms", 0, 600000, out.line.repeat_ms, error)) return false;
    if (serial.isMember("parity") && !serial["parity"].isNull()) {
        // A parity that is not text becomes the empty string, which matches no accepted spelling
        // and so ends in the same error.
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

namespace {

// "HOST:PORT" or {"host": ..., "port": ...} as the canonical "host:port"; `name` names
// the member in a reason.
bool read_endpoint(const Json::Value& tcp, const char* name, std::string& out, std::string& error) {
    // Both accepted shapes are brought to text and go through parse_tcp_endpoint, so they meet the
    // same checks. Storing the rewritten form rather than the given text matters because line_key
    // and same_line compare addresses as plain strings. out is written only on success.
    std::string text;
    if (tcp.isString()) {
        text = tcp.asString();
    } else if (tcp.isObject()) {
        long port = 0;
        if (!tcp["host"].isString() || tcp["host"].asString().empty() ||
            !whole_number(tcp["port"], port) || port < 1 || port > 65535) {
            error =
                std::string(name) + " setting needs a \"host\" text and a \"port\" from 1 to 65535";
            return false;
        }
        TcpSettings given;
        given.host = tcp["host"].asString();
        given.port = static_cast<int>(port);
        text = endpoint_text(given);
    } else {
        error =
            std::string(name) + " setting must be \"HOST:PORT\" or {\"host\": ..., \"port\": ...}";
        return false;
    }
    TcpSettings parsed;
    if (!parse_tcp_endpoint(text, parsed, error)) {
        error = std::string(name) + " setting " + error;
        return false;
    }
    out = endpoint_text(parsed);
    return true;
}

}  // namespace

bool parse_tcp_address(const Json::Value& tcp, LineSettings& out, std::string& error) {
    if (tcp.isNull()) return true;
    if (!read_endpoint(tcp, "tcp", out.tcp, error)) return false;
    // The other transports are cleared only after the address has been accepted, so a bad one
    // leaves the earlier choice standing.
    out.port.clear();
    out.rtu_tcp.clear();
    return true;
}

bool parse_rtu_tcp_address(const Json::Value& rtu_tcp, LineSettings& out, std::string& error) {
    if (rtu_tcp.isNull()) return true;
    if (!read_endpoint(rtu_tcp, "rtu_tcp", out.rtu_tcp, error)) return false;
    out.port.clear();
    out.tcp.clear();
    return true;
}

bool apply_line_source(const Json::Value& serial, const Json::Value& tcp, DeviceLineSettings& out,
                       std::string& error) {
    return apply_line_source(serial, tcp, Json::Value::nullSingleton(), out, error);
}

bool apply_line_source(const Json::Value& serial, const Json::Value& tcp,
                       const Json::Value& rtu_tcp, DeviceLineSettings& out, std::string& error) {
    // Only a port that is present and not null competes with an address. A serial object holding
    // just a unit or a timeout may stand beside tcp or rtu_tcp.
    const bool port = serial.isObject() && serial.isMember("port") && !serial["port"].isNull();
    const char* clash = nullptr;
    if (port && !tcp.isNull()) clash = "give a serial port or a tcp address, not both";
    else if (port && !rtu_tcp.isNull())
        clash = "give a serial port or an rtu_tcp address, not both";
    else if (!tcp.isNull() && !rtu_tcp.isNull())
        clash = "give a tcp address or an rtu_tcp address, not both";
    // Checked before any reader runs, so a clash leaves out unchanged.
    if (clash != nullptr) {
        error = clash;
        return false;
    }
    // At most one transport is named by now, so the readers cannot clear each other's result. The
    // first failure ends the chain and its reason is the one reported.
    return parse_line_settings(serial, out, error) && parse_tcp_address(tcp, out.line, error) &&
           parse_rtu_tcp_address(rtu_tcp, out.line, error);
}

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters. Unsigned, they are copied as they are, which keeps UTF-8 names
        // readable.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            // A newline, 0x0A, splits into 0 and 10 and comes out as the four characters \x0a.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

void apply_line_overrides(const LineOverrides& o, DeviceLineSettings& out) {
    // A transport given here replaces whichever the settings named.
    if (o.port || o.tcp || o.rtu_tcp) {
        // Members not given become empty, so one option is enough to drop the earlier transport:
        // with only tcp given, port and rtu_tcp are cleared. With none of the three given, the
        // earlier transport stays.
        out.line.port = o.port.value_or("");
        out.line.tcp = o.tcp.value_or("");
        out.line.rtu_tcp = o.rtu_tcp.value_or("");
    }
    if (o.baud) out.line.baud = *o.baud;
    if (o.parity) out.line.parity = *o.parity;
    if (o.data_bits) out.line.data_bits = *o.data_bits;
    if (o.stop_bits) out.line.stop_bits = *o.stop_bits;
    if (o.unit) out.unit = *o.unit;
    if (o.timeout_ms) out.line.timeout_ms = *o.timeout_ms;
    if (o.recovery_ms) out.line.recovery_ms = *o.recovery_ms;
    if (o.retries) out.line.retries = *o.retries;
    if (o.repeat_ms) out.line.repeat_ms = *o.repeat_ms;
}

// Each failing branch sets error and falls through to the final return false; the two endpoint
// branches return directly because the parser has already given its reason. The framing ranges are
// checked for TCP lines too, so those members must hold valid values even where the line ignores
// them.
bool validate_line_settings(const DeviceLineSettings& s, std::string& error) {
    const LineSettings& l = s.line;
    TcpSettings endpoint;
    // Counts the transports that are set; exactly one is allowed.
    const int transports = int{!l.port.empty()} + int{!l.tcp.empty()} + int{!l.rtu_tcp.empty()};
    if (transports == 0) error = "no serial port or tcp address given";
    else if (transports > 1)
        error = "give one of a serial port, a tcp address and an rtu_tcp address, not both";
    else if (!l.tcp.empty() && !parse_tcp_endpoint(l.tcp, endpoint, error)) return false;
    else if (!l.rtu_tcp.empty() && !parse_tcp_endpoint(l.rtu_tcp, endpoint, error)) return false;
    else if (l.baud < 50 || l.baud > 4000000) error = "baud rate out of range";
    else if (l.parity != 'N' && l.parity != 'E' && l.parity != 'O')
        error = "parity must be N, E or O";
    else if (l.data_bits < 5 || l.data_bits > 8) error = "data bits must be 5 to 8";
    else if (l.stop_bits != 1 && l.stop_bits != 2) error = "stop bits must be 1 or 2";
    else if (l.timeout_ms < 1 || l.timeout_ms > 60000) error = "timeout must be 1 to 60000 ms";
    else if (l.recovery_ms < 0 || l.recovery_ms > 600000) error = "recovery must be 0 to 600000 ms";
    else if (l.retries < 0 || l.retries > 10) error = "retries must be 0 to 10";
    else if (l.repeat_ms < 0 || l.repeat_ms > 600000) error = "repeat window must be 0 to 600000 ms";
    else if (s.unit < 1 || s.unit > 247) error = "unit address must be 1 to 247";
    else return true;
    return false;
}

}  // namespace runtime
