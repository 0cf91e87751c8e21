#pragma once
// The Modbus TCP back end of the host runtime: units behind a serial-to-Ethernet gateway
// (or speaking Modbus TCP themselves), reached over one TCP connection, built on libmodbus.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/line_settings.h"
#include "runtime/queued_line.h"

namespace runtime {

// How one connection is made. Devices behind the same gateway share these.
struct TcpSettings {
    std::string host;  // a name, an IPv4 address or an IPv6 address
    int port = 502;
    int timeout_ms = 500;  // response timeout of one request, and of connecting
    // Silence the connection must show after a failed request before the next one goes
    // out, so that a gateway still waiting on a late unit has answered before it is asked
    // again; at least the repeat window. A late reply itself is known by its transaction id.
    int recovery_ms = 0;
    int retries = 2;  // how often a refused request is asked again
    // How late an answer is still waited out after a failure; 0: 500 ms or the timeout,
    // whichever is longer, as on a serial line.
    int repeat_ms = 0;

    int recovery_quiet_ms() const {
        return std::max(recovery_ms, repeat_ms > 0 ? repeat_ms : std::max(500, timeout_ms));
    }
};

// A device's place behind a gateway: the connection and its unit id there.
struct DeviceTcpSettings {
    TcpSettings line;
    int unit = 1;  // 1 to 247
};

// "HOST:PORT" into its host and port: "10.0.0.5:502", "[fe80::1]:502", "gateway.local:1502";
// an IPv6 address needs its brackets; the port from `min_port` (0 where any free port
// will do) to 65535. The one reading of an address, for peers and for listening alike.
// False with a reason in `error`.
bool parse_host_port(const std::string& text, int min_port, std::string& host, int& port,
                     std::string& error);

// Reads "HOST:PORT" into `out`: "10.0.0.5:502", "[fe80::1]:502", "gateway.local:1502".
// An IPv6 address needs its brackets. False with a reason in `error`.
bool parse_tcp_endpoint(const std::string& text, TcpSettings& out, std::string& error);

// Checks a complete set of settings (a host given, ranges); false with a reason.
bool validate_tcp_settings(const DeviceTcpSettings& s, std::string& error);

// "host:port", with brackets around an IPv6 address.
std::string endpoint_text(const TcpSettings& s);

// A connected, blocking socket to `to` within `timeout_ms`, without delay for small
// segments; -1 with errno.
int connect_tcp(const TcpSettings& to, int timeout_ms);

class TcpLine final : public QueuedLine {
public:
    explicit TcpLine(TcpSettings settings);
    ~TcpLine() override;

    const TcpSettings& settings() const { return settings_; }

private:
    int connect(std::string& error, bool& absent) override;
    void disconnect() override;
    std::string name() const override { return "tcp " + printable(endpoint_text(settings_)); }
    Outcome transact(const ModbusRequest& request, const std::vector<std::uint8_t>& pdu,
                     Reply& reply) override;
    void recover(int unit) override;
    void forget() override { in_.clear(); }

    TcpSettings settings_;
    // The transaction id of the request under way: a reply carrying another one answers
    // an earlier request (late, or repeated by a gateway) and is passed over.
    std::uint16_t transaction_ = 0;
    // Received and not yet taken: the start of the next reply, if a segment held more.
    std::vector<std::uint8_t> in_;
};

}  // namespace runtime
