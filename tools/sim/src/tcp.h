// Modbus TCP on the unit's side: the listening socket and its address.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

namespace tarvex_sim {

// Splits "ADDR:PORT" ("[ADDR]:PORT" for IPv6) into its parts. ADDR must be
// given: the simulator listens only where it is told to.
bool split_listen_address(const std::string& text, std::string& host, std::string& port);

// "127.0.0.1:502", "[::1]:502".
std::string socket_address_text(const sockaddr* addr, socklen_t length);

class TcpListener {
 public:
  // Binds and listens (non-blocking). Port 0 takes any free port; address()
  // then names the one bound.
  static std::unique_ptr<TcpListener> open(const std::string& listen_address, std::string& why);

  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  int fd() const { return fd_; }
  const std::string& address() const { return address_; }

 private:
  TcpListener() = default;

  int fd_ = -1;
  std::string address_;
};

}  // namespace tarvex_sim
