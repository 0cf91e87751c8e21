#include "runtime/tcp_line.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <modbus.h>

namespace runtime {

bool parse_host_port(const std::string& text, int min_port, std::string& host_out, int& port_out,
                     std::string& error) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "\"" + printable(text) + "\" is not [IPV6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "\"" + printable(text) + "\" is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "\"" + printable(text) + "\": an IPv6 address goes in brackets, [ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        error = "\"" + printable(text) + "\" names no host";
        return false;
    }
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : -1;
    if (number < min_port || number > 65535) {
        error = "\"" + printable(text) + "\": the port must be a number from " + std::to_string(min_port) +
                " to 65535";
        return false;
    }
    host_out = host;
    port_out = static_cast<int>(number);
    return true;
}

bool parse_tcp_endpoint(const std::string& text, TcpSettings& out, std::string& error) {
    return parse_host_port(text, 1, out.host, out.port, error);
}

bool validate_tcp_settings(const DeviceTcpSettings& s, std::string& error) {
    const TcpSettings& l = s.line;
    if (l.host.empty()) error = "no host given";
    else if (l.port < 1 || l.port > 65535) error = "port must be 1 to 65535";
    else if (l.timeout_ms < 1 || l.timeout_ms > 60000) error = "timeout must be 1 to 60000 ms";
    else if (l.recovery_ms < 0 || l.recovery_ms > 600000) error = "recovery must be 0 to 600000 ms";
    else if (s.unit < 1 || s.unit > 247) error = "unit id must be 1 to 247";
    else return true;
    return false;
}

std::string endpoint_text(const TcpSettings& s) {
    const bool v6 = s.host.find(':') != std::string::npos;
    return (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

TcpLine::TcpLine(TcpSettings settings)
    : QueuedLine(settings.timeout_ms, settings.recovery_quiet_ms(), settings.retries),
      settings_(std::move(settings)) {}

TcpLine::~TcpLine() { close(); }

_modbus* TcpLine::connect(std::string& error) {
    if (!validate_tcp_settings(DeviceTcpSettings{settings_, 1}, error)) return nullptr;
    const std::string service = std::to_string(settings_.port);
    return connect_context(modbus_new_tcp_pi(settings_.host.c_str(), service.c_str()),
                           "cannot connect to " + printable(endpoint_text(settings_)), error);
}

// The request goes out with an MBAP header of the line's own, so that the transaction id
// it carries is known and the reply can be matched to it.
bool TcpLine::send(const std::uint8_t* frame, int length, std::string& what) {
    transaction_ = static_cast<std::uint16_t>(transaction_ + 1);
    // The MBAP header, then the frame.
    std::vector<std::uint8_t> adu(6 + static_cast<std::size_t>(length));
    adu[0] = static_cast<std::uint8_t>(transaction_ >> 8);
    adu[1] = static_cast<std::uint8_t>(transaction_ & 0xFF);
    adu[4] = static_cast<std::uint8_t>(length >> 8);
    adu[5] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(frame, frame + length, adu.begin() + 6);
    return send_on_socket(modbus_get_socket(context()), adu, what);
}

bool TcpLine::reply_matches(const std::uint8_t* adu, std::string& what) {
    const auto transaction = static_cast<std::uint16_t>((adu[0] << 8) | adu[1]);
    if (transaction != transaction_ || adu[2] != 0 || adu[3] != 0) {
        what = "reply to an earlier request (transaction " + std::to_string(transaction) + ")";
        return false;
    }
    return true;
}

}  // namespace runtime
