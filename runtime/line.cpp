#include "runtime/line.h"

#include "runtime/serial_line.h"

namespace runtime {

std::string line_key(const LineSettings& settings) { return settings.port; }

bool same_line(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits && a.timeout_ms == b.timeout_ms &&
           a.recovery_quiet_ms() == b.recovery_quiet_ms();
}

std::unique_ptr<Line> make_line(const LineSettings& settings) {
    return std::make_unique<TransportLine<SerialLine>>(settings);
}

}  // namespace runtime
