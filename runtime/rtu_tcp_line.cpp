/*
 * Opens and closes the TCP connection that carries RTU frames; framing, matching and proving of
 * replies stay with the base class.
 */
#include "runtime/rtu_tcp_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace runtime {

RtuTcpLine::RtuTcpLine(LineSettings settings)
    : RtuLine(settings, true), settings_(std::move(settings)) {
    // A failed parse leaves the host empty; connect() tests for that and reports it, so the text
    // is dropped here.
    std::string ignored;
    parse_tcp_endpoint(settings_.rtu_tcp, endpoint_, ignored);
}

RtuTcpLine::~RtuTcpLine() { close(); }

int RtuTcpLine::connect(std::string& error, bool& /*absent*/) {
    const std::string failure = "cannot connect to " + printable(settings_.rtu_tcp);
    if (endpoint_.host.empty()) {
        error = failure + ": not HOST:PORT";
        return -1;
    }
    const int fd = connect_tcp(endpoint_, settings_.timeout_ms);
    if (fd < 0) error = failure + ": " + std::strerror(errno);
    return fd;
}

void RtuTcpLine::disconnect() { ::close(descriptor()); }

}  // namespace runtime
