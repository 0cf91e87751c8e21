// The serial line the simulator answers on: a pseudo-terminal it opens
// itself, or a real serial device.
#pragma once

#include <memory>
#include <string>

struct _modbus;

namespace tarvex_sim {

struct SerialSettings {
  std::string device;
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
};

class Line {
 public:
  // A new pseudo-terminal in raw mode. Masters open `path()` (the slave
  // side); the simulator serves the master side and keeps a slave
  // descriptor of its own so that the line survives masters coming and going.
  static std::unique_ptr<Line> open_pty(std::string& why);
  static std::unique_ptr<Line> open_serial(const SerialSettings& settings, std::string& why);

  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Waits up to `timeout_ms` until what was written has left for the master,
  // so that a simulator that stops does not take its last answer with it.
  void drain_output(int timeout_ms) const;

 private:
  Line() = default;

  int fd_ = -1;
  int held_slave_fd_ = -1;
  _modbus* modbus_ = nullptr;
  std::string path_;
};

}  // namespace tarvex_sim
