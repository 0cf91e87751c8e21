/*
 * Derives a line's key, display name and transport from a device's settings, a non-empty tcp
 * member choosing TCP each time so that all three agree.
 */
#include "runtime/line.h"

#include "runtime/serial_line.h"
#include "runtime/tcp_line.h"

namespace runtime {

std::string line_key(const LineSettings& settings) {
    return settings.tcp.empty() ? settings.port : "tcp:" + settings.tcp;
}

std::string line_name(const LineSettings& settings) {
    return settings.tcp.empty() ? settings.port : "tcp " + settings.tcp;
}

// One side on TCP and the other on serial differ at once, since an empty tcp never equals a filled
// one. Recovery is compared by its effective value: with a 500 ms timeout, recovery_ms 0 and 1500
// match, as 2 x 500 + 500 = 1500.
bool same_line(const LineSettings& a, const LineSettings& b) {
    if (!a.tcp.empty() || !b.tcp.empty())
        return a.tcp == b.tcp && a.timeout_ms == b.timeout_ms &&
               a.recovery_quiet_ms() == b.recovery_quiet_ms();
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits && a.timeout_ms == b.timeout_ms &&
           a.recovery_quiet_ms() == b.recovery_quiet_ms();
}

std::unique_ptr<Line> make_line(const LineSettings& settings) {
    if (!settings.tcp.empty()) {
        // Validated before; an address that does not parse leaves no host, which open() reports.
        TcpSettings tcp;
        std::string ignored;
        parse_tcp_endpoint(settings.tcp, tcp, ignored);
        tcp.timeout_ms = settings.timeout_ms;
        tcp.recovery_ms = settings.recovery_ms;
        return std::make_unique<TransportLine<TcpLine>>(std::move(tcp));
    }
    return std::make_unique<TransportLine<SerialLine>>(settings);
}

}  // namespace runtime
