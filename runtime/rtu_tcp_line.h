#pragma once
// RTU over TCP: the frames of a serial line, CRC included, carried over one TCP
// connection, as a serial-to-Ethernet server in transparent mode passes them on. Nothing
// in the stream ties a reply to its request, and such servers pass on repeats and noise
// as the wire does, so the line frames and proves each reply as the serial line does.

#include <cstdint>
#include <string>

#include "runtime/line_settings.h"
#include "runtime/rtu_framing.h"
#include "runtime/tcp_line.h"

namespace runtime {

class RtuTcpLine final : public RtuLine {
public:
    // `settings.rtu_tcp` is the server's "HOST:PORT"; the framing members describe the
    // serial side behind it and set the silent interval.
    explicit RtuTcpLine(LineSettings settings);
    ~RtuTcpLine() override;

    const LineSettings& settings() const { return settings_; }

private:
    int connect(std::string& error, bool& absent) override;
    void disconnect() override;
    std::string name() const override { return "rtu-tcp " + printable(settings_.rtu_tcp); }
    Outcome send(const std::vector<std::uint8_t>& adu) override {
        return send_on_socket(descriptor(), adu);
    }

    LineSettings settings_;
    TcpSettings endpoint_;
};

}  // namespace runtime
