/*
 * Turns an address given as text into a listening, non-blocking TCP socket. The text is split and
 * checked, resolved to candidate addresses, and the first candidate that can be bound is kept; the
 * listener then owns that descriptor and reports the address really bound. Failures come back as a
 * null pointer with the reason in `why`.
 */
#include "tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex_sim {

// Splits at the last colon, so "[::1]:502" gives "::1" and "502", while "::1:502" is refused
// because its host part still holds a colon. The outputs may already be changed when this returns
// false.
bool split_listen_address(const std::string& text, std::string& host, std::string& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  // At most five digits reach std::stoul, so it cannot throw; 99999 gets past this test and fails
  // the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stoul(port) <= 65535;
}

std::string socket_address_text(const sockaddr* addr, socklen_t length) {
  char host[NI_MAXHOST] = {0};
  char port[NI_MAXSERV] = {0};
  // The numeric flags avoid a name lookup, which could block the serving loop for each new
  // connection.
  if (getnameinfo(addr, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  const bool v6 = addr->sa_family == AF_INET6;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + port;
}

std::unique_ptr<TcpListener> TcpListener::open(const std::string& listen_address,
                                               std::string& why) {
  std::string host;
  std::string port;
  if (!split_listen_address(listen_address, host, port)) {
    why = "--tcp wants ADDR:PORT, not '" + listen_address + "'";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    why = "cannot listen on " + listen_address + ": " + gai_strerror(rc);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<TcpListener> listener(new TcpListener());
  std::string last_error = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // A restarted simulator gets its port back while old connections linger.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 16) != 0) {
      // Saved before close(), which may overwrite errno.
      last_error = std::strerror(errno);
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the socket itself, because with port 0 the system picks the port only at bind time.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // From here on the listener's destructor closes the descriptor.
    listener->fd_ = fd;
    listener->address_ = socket_address_text(reinterpret_cast<const sockaddr*>(&bound), length);
    break;
  }
  freeaddrinfo(found);
  if (listener->fd_ < 0) {
    why = "cannot listen on " + listen_address + ": " + last_error;
    return nullptr;
  }
  return listener;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tarvex_sim
