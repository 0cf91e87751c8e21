/*
 * Turns a device's line settings into a key for sharing, a printable name, a compatibility test
 * and the Line object itself. Where a transport is picked, tcp is tested first, then rtu_tcp, and
 * the serial port is what remains. Bad settings do not make make_line return null: the reason
 * travels inside the returned line and comes out of its open().
 */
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

// The port is not compared, so line_key has to tell serial lines apart. Repeat windows are
// compared as resolved: with timeout_ms 800, a repeat_ms of 0 and one of 800 both give 800 and
// match.
bool same_line(const LineSettings& a, const LineSettings& b) {
    if (a.timeout_ms != b.timeout_ms || a.recovery_ms != b.recovery_ms ||
        a.retries != b.retries || a.repeat_window_ms() != b.repeat_window_ms())
        return false;
    if (!a.tcp.empty() || !b.tcp.empty()) return a.tcp == b.tcp;
    // Behind an RTU-over-TCP server the framing still sets the silent interval.
    return a.rtu_tcp == b.rtu_tcp && a.baud == b.baud && a.parity == b.parity &&
           a.data_bits == b.data_bits && a.stop_bits == b.stop_bits;
}

namespace {

// A line whose settings cannot be used: it says why when it is opened.
class UnusableLine final : public Line {
public:
    explicit UnusableLine(std::string why) : why_(std::move(why)) {}
    bool open(std::string& error) override {
        error = why_;
        return false;
    }
    void close() override {}
    // Refuses every request, so nothing is ever queued and idle() and wait_idle() can answer true
    // at once.
    bool submit(SPModbus&, const ModbusRequest&) override { return false; }
    bool wait_idle(std::chrono::milliseconds) override { return true; }
    bool idle() const override { return true; }
    std::uint64_t failures() const override { return 0; }

private:
    std::string why_;
};

}  // namespace

std::unique_ptr<Line> make_line(const LineSettings& settings) {
    if (!settings.tcp.empty()) {
        TcpSettings tcp;
        std::string error;
        if (!parse_tcp_endpoint(settings.tcp, tcp, error))
            return std::make_unique<UnusableLine>("tcp setting " + error);
        tcp.timeout_ms = settings.timeout_ms;
        tcp.recovery_ms = settings.recovery_ms;
        tcp.retries = settings.retries;
        tcp.repeat_ms = settings.repeat_ms;
        return std::make_unique<TransportLine<TcpLine>>(std::move(tcp));
    }
    if (!settings.rtu_tcp.empty()) return std::make_unique<TransportLine<RtuTcpLine>>(settings);
    return std::make_unique<TransportLine<SerialLine>>(settings);
}

}  // namespace runtime
