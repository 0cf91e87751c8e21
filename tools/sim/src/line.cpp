#include "line.h"

#include <fcntl.h>
#include <modbus.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarvex_sim {
namespace {

bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

void set_flags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  const int fdfl = fcntl(fd, F_GETFD);
  if (fdfl >= 0) fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

}  // namespace

std::unique_ptr<Line> Line::open_pty(std::string& why) {
  std::unique_ptr<Line> line(new Line());
  line->fd_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (line->fd_ < 0) {
    why = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  char name[256] = {0};
  if (grantpt(line->fd_) != 0 || unlockpt(line->fd_) != 0 ||
      ptsname_r(line->fd_, name, sizeof name) != 0) {
    why = std::string("cannot prepare the pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  line->path_ = name;
  line->held_slave_fd_ = open(name, O_RDWR | O_NOCTTY);
  if (line->held_slave_fd_ < 0) {
    why = "cannot open " + line->path_ + ": " + std::strerror(errno);
    return nullptr;
  }
  // Raw on both sides: no echo of answers back to us, no line editing, no
  // CR/LF translation of binary frames.
  if (!make_raw(line->held_slave_fd_) || !make_raw(line->fd_)) {
    why = "cannot set " + line->path_ + " to raw mode: " + std::strerror(errno);
    return nullptr;
  }
  set_flags(line->fd_);
  set_flags(line->held_slave_fd_);
  return line;
}

std::unique_ptr<Line> Line::open_serial(const SerialSettings& s, std::string& why) {
  std::unique_ptr<Line> line(new Line());
  line->path_ = s.device;
  line->modbus_ = modbus_new_rtu(s.device.c_str(), s.baud, s.parity, s.data_bits, s.stop_bits);
  if (line->modbus_ == nullptr) {
    why = "cannot use " + s.device + ": " + modbus_strerror(errno);
    return nullptr;
  }
  if (modbus_connect(line->modbus_) != 0) {
    why = "cannot open " + s.device + ": " + modbus_strerror(errno);
    modbus_free(line->modbus_);
    line->modbus_ = nullptr;
    return nullptr;
  }
  line->fd_ = modbus_get_socket(line->modbus_);
  set_flags(line->fd_);
  return line;
}

Line::~Line() {
  if (modbus_ != nullptr) {
    modbus_close(modbus_);
    modbus_free(modbus_);
    return;  // the context owned fd_
  }
  if (held_slave_fd_ >= 0) close(held_slave_fd_);
  if (fd_ >= 0) close(fd_);
}

void Line::drain_output(int timeout_ms) const {
  if (modbus_ != nullptr) {
    tcdrain(fd_);
    return;
  }
  // Bytes written to the master reach the slave's queue a moment later, and
  // closing the master discards what the slave has not read. So wait until
  // the queue has stayed empty for a few looks in a row.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int quiet_looks = 0;
  while (quiet_looks < 4 && std::chrono::steady_clock::now() < deadline) {
    int pending = 0;
    if (ioctl(held_slave_fd_, FIONREAD, &pending) != 0) return;
    quiet_looks = pending > 0 ? 0 : quiet_looks + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarvex_sim
