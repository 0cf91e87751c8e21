#include "runtime/rtu_tcp_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <modbus.h>

#include "runtime/serial_line.h"

namespace runtime {

namespace {

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// A connected, blocking socket to host:port within `timeout_ms`; -1 with errno.
int connect_socket(const TcpSettings& to, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(to.port);
    if (::getaddrinfo(to.host.c_str(), service.c_str(), &hints, &found) != 0) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, timeout_ms);
            int so = 0;
            socklen_t len = sizeof so;
            if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0)
                rc = 0;
            else {
                errno = rc == 0 ? ETIMEDOUT : (so != 0 ? so : errno);
                rc = -1;
            }
        }
        if (rc != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    // Blocking again: libmodbus waits with select() and then reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

RtuTcpLine::RtuTcpLine(LineSettings settings)
    : QueuedLine(settings.timeout_ms, settings.recovery_quiet_ms(), settings.retries),
      settings_(std::move(settings)) {
    std::string ignored;
    parse_tcp_endpoint(settings_.rtu_tcp, endpoint_, ignored);
}

RtuTcpLine::~RtuTcpLine() { close(); }

int RtuTcpLine::silent_interval_us() const { return SerialLine::silent_interval_us(settings_); }

_modbus* RtuTcpLine::connect(std::string& error) {
    const std::string failure = "cannot connect to " + printable(settings_.rtu_tcp);
    if (endpoint_.host.empty()) {
        error = failure + ": not HOST:PORT";
        return nullptr;
    }
    // An RTU context (its framing, CRC and reading of replies) on a socket of the line's
    // own: the device name is never opened.
    modbus_t* ctx = modbus_new_rtu("rtu-over-tcp", 9600, 'N', 8, 1);
    if (ctx == nullptr) {
        error = failure + ": " + modbus_strerror(errno);
        return nullptr;
    }
    configure_context(ctx);
    const int fd = connect_socket(endpoint_, settings_.timeout_ms);
    if (fd < 0) {
        error = failure + ": " + modbus_strerror(errno);
        modbus_free(ctx);
        return nullptr;
    }
    modbus_set_socket(ctx, fd);
    return ctx;
}

// The request with its CRC, sent without SIGPIPE should the server have gone.
bool RtuTcpLine::send(const std::uint8_t* frame, int length, std::string& what) {
    std::vector<std::uint8_t> adu(frame, frame + length);
    const std::uint16_t crc = crc16(adu.data(), adu.size());
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    return send_on_socket(modbus_get_socket(context()), adu, what);
}

}  // namespace runtime
