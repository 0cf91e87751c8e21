/*
 * Parses and checks TCP endpoints, opens connections to them under a timeout, and exchanges Modbus
 * TCP frames over one connection. connect() must succeed before transact(), which numbers each
 * request, sends it and collects bytes in in_ until a whole frame with that number is there. in_
 * outlives a single exchange, since one read may end inside a frame or run into the next. Hence
 * connect() and recover() both empty it: framing depends on its first byte being the start of a
 * header.
 */
#include "runtime/tcp_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace runtime {

// Splits an endpoint and writes host_out and port_out only on success, so a caller's earlier
// values survive a bad text. "[::1]:502" has its bracket at index 4, which gives host "::1" and,
// from index 6, port "502".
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
        // The last colon is the separator, so a bare "::1:502" leaves "::1" as host, and the colon
        // still in it gets the text refused.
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
    // Digits alone keep out the signs and blanks strtol would accept, and five of them cannot
    // overflow a long. Anything else becomes -1, which fails the range check below for a min_port
    // of 0 or more.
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

// The first failing check in the chain sets the error; when none fails, error is left untouched.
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

// Tries each address the name resolves to, in order, until one connects. The timeout applies to
// each attempt: with 500 ms, three silent addresses take about 1.5 s. Returns a blocking
// descriptor the caller must close, or -1 with errno set.
int connect_tcp(const TcpSettings& to, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(to.port);
    if (::getaddrinfo(to.host.c_str(), service.c_str(), &hints, &found) != 0) {
        // getaddrinfo reports through its own return codes, while callers read errno, so one is
        // set for them.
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
        // A non-blocking connect finishes in the background. Writable means only that it has
        // ended; SO_ERROR tells whether it succeeded.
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
        // Set last, because close() and freeaddrinfo() may change errno; it holds the failure of
        // the last address tried.
        errno = error;
        return -1;
    }
    // Blocking again: the line waits with poll() and then reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without this, a small request could be held back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

TcpLine::TcpLine(TcpSettings settings)
    : QueuedLine(settings.timeout_ms, settings.retries), settings_(std::move(settings)) {}

// Closing has to happen here: a virtual call from a base destructor no longer reaches this class's
// disconnect().
TcpLine::~TcpLine() { close(); }

int TcpLine::connect(std::string& error, bool& /*absent*/) {
    if (!validate_tcp_settings(DeviceTcpSettings{settings_, 1}, error)) return -1;
    const int fd = connect_tcp(settings_, settings_.timeout_ms);
    if (fd < 0)
        error = "cannot connect to " + printable(endpoint_text(settings_)) + ": " + std::strerror(errno);
    // Remains of a former connection would put the new stream out of step.
    in_.clear();
    return fd;
}

void TcpLine::disconnect() { ::close(descriptor()); }

// The request goes out with an MBAP header of the line's own, so that the transaction id
// it carries is known and the reply can be matched to it. In the steady state a request
// costs three system calls: the send, one wait and one read of the whole reply.
Outcome TcpLine::transact(const ModbusRequest& /*request*/, const std::vector<std::uint8_t>& pdu,
                          Reply& reply) {
    const int fd = descriptor();
    transaction_ = static_cast<std::uint16_t>(transaction_ + 1);
    const std::size_t length = pdu.size();
    // The vector starts zeroed, which leaves bytes 2 and 3 as protocol id 0. The length counts
    // from the unit id on: a pdu of 6 bytes makes an adu of 12 with length 6.
    std::vector<std::uint8_t> adu(6 + length);
    adu[0] = static_cast<std::uint8_t>(transaction_ >> 8);
    adu[1] = static_cast<std::uint8_t>(transaction_ & 0xFF);
    adu[4] = static_cast<std::uint8_t>(length >> 8);
    adu[5] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(pdu.begin(), pdu.end(), adu.begin() + 6);
    if (Outcome sent = send_on_socket(fd, adu); !sent.good()) return sent;

    using Clock = std::chrono::steady_clock;
    // Fixed once per request, so stale frames passed over below do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms());
    for (;;) {
        while (in_.size() >= 7) {
            const int rest = (in_[4] << 8) | in_[5];
            if (in_[2] != 0 || in_[3] != 0 || rest < 2 || rest > 254) {
                // Not Modbus TCP, or out of step: nothing in the stream can be trusted.
                counters().discarded += in_.size();
                in_.clear();
                return Outcome::refused("malformed reply");
            }
            const auto total = static_cast<std::size_t>(6 + rest);
            // The frame is incomplete; what has come stays in in_ while more is awaited.
            if (in_.size() < total) break;
            const auto transaction = static_cast<std::uint16_t>((in_[0] << 8) | in_[1]);
            if (transaction != transaction_) {
                // An earlier request's reply, late or repeated by a gateway.
                counters().discarded += total;
                in_.erase(in_.begin(), in_.begin() + static_cast<long>(total));
                continue;
            }
            std::copy(in_.begin(), in_.begin() + static_cast<long>(total), reply.bytes.begin());
            reply.length = static_cast<int>(total);
            // The function code follows the 7 header bytes, the last of which is the unit id.
            reply.offset = 7;
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(total));
            return Outcome::ok();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Outcome::refused(std::strerror(ETIMEDOUT));
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return io_failure(errno, nullptr);
        if (rc == 0) return Outcome::refused(std::strerror(ETIMEDOUT));
        std::uint8_t buf[kMaxAdu * 2];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero bytes after poll() reported input means the other side closed the connection.
        if (n == 0) return Outcome::hung_up(std::strerror(ECONNRESET));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_failure(errno, nullptr);
        in_.insert(in_.end(), buf, buf + n);
    }
}

// A late reply is known by its transaction id whenever it comes, but a gateway answers
// one request after the other: the next one waits until the late answer is out.
void TcpLine::recover(int /*unit*/) {
    const int quiet = settings_.recovery_quiet_ms();
    const int fd = descriptor();
    using Clock = std::chrono::steady_clock;
    // Each arrival restarts the quiet wait, so a chattering peer needs a limit: a quiet time of
    // 200 ms gives up after about 2000 ms.
    const auto give_up = Clock::now() + std::chrono::milliseconds(5 * quiet + 1000);
    std::uint8_t scrap[256];
    while (Clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet) != 1) break;
        const ssize_t got = ::recv(fd, scrap, sizeof scrap, 0);
        if (got <= 0) break;
        counters().discarded += static_cast<std::uint64_t>(got);
    }
    // The rest of a partly received frame may just have been thrown away, so its beginning must go
    // too.
    in_.clear();
}

}  // namespace runtime
