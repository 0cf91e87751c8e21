#include "runtime/line.h"

#include "runtime/rtu_tcp_line.h"
#include "runtime/serial_line.h"
#include "runtime/tcp_line.h"

namespace runtime {

std::string line_key(const LineSettings& settings) {
    if (!settings.tcp.empty()) return "tcp:" + settings.tcp;
    if (!settings.rtu_tcp.empty()) return "rtu-tcp:" + settings.rtu_tcp;
    return settings.port;
}

std::string line_name(const LineSettings& settings) {
    if (!settings.tcp.empty()) return "tcp " + printable(settings.tcp);
    if (!settings.rtu_tcp.empty()) return "rtu-tcp " + printable(settings.rtu_tcp);
    return printable(settings.port);
}

bool same_line(const LineSettings& a, const LineSettings& b) {
    if (a.timeout_ms != b.timeout_ms || a.recovery_quiet_ms() != b.recovery_quiet_ms() ||
        a.retries != b.retries)
        return false;
    if (!a.tcp.empty() || !b.tcp.empty()) return a.tcp == b.tcp;
    // Behind an RTU-over-TCP server the framing still sets the silent interval.
    return a.rtu_tcp == b.rtu_tcp && a.baud == b.baud && a.parity == b.parity &&
           a.data_bits == b.data_bits && a.stop_bits == b.stop_bits;
}

std::unique_ptr<Line> make_line(const LineSettings& settings) {
    if (!settings.tcp.empty()) {
        // Validated before; an address that does not parse leaves no host, which open() reports.
        TcpSettings tcp;
        std::string ignored;
        parse_tcp_endpoint(settings.tcp, tcp, ignored);
        tcp.timeout_ms = settings.timeout_ms;
        tcp.recovery_ms = settings.recovery_ms;
        tcp.retries = settings.retries;
        return std::make_unique<TransportLine<TcpLine>>(std::move(tcp));
    }
    if (!settings.rtu_tcp.empty()) return std::make_unique<TransportLine<RtuTcpLine>>(settings);
    return std::make_unique<TransportLine<SerialLine>>(settings);
}

}  // namespace runtime
