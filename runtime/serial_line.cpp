#include "runtime/serial_line.h"

#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <modbus.h>

namespace runtime {

SerialLine::SerialLine(LineSettings settings)
    : QueuedLine(settings.timeout_ms, settings.recovery_quiet_ms()),
      settings_(std::move(settings)) {}

SerialLine::~SerialLine() { close(); }

int SerialLine::silent_interval_us(const LineSettings& s) {
    if (s.baud > 19200) return 1750;
    // start bit, data bits, parity bit, stop bits
    const int bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
    return static_cast<int>((3.5 * bits * 1e6) / s.baud + 0.5);
}

_modbus* SerialLine::connect(std::string& error) {
    DeviceLineSettings check{settings_, 1};
    if (!validate_line_settings(check, error)) return nullptr;
    modbus_t* ctx =
        connect_context(modbus_new_rtu(settings_.port.c_str(), settings_.baud, settings_.parity,
                                       settings_.data_bits, settings_.stop_bits),
                        "cannot open " + settings_.port, error);
    if (ctx == nullptr) return nullptr;
    struct stat st {};
    if (::fstat(modbus_get_socket(ctx), &st) == 0) {
        device_ = st.st_rdev;
        inode_ = st.st_ino;
        // Linux numbers the pseudo-terminals' secondary sides 136 to 143.
        transmits_ = !(S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143);
    }
    modbus_flush(ctx);
    return ctx;
}

// Whatever the unit or anything else sent while the request was still on the wire
// cannot be the answer to it: the unit answers only a request it has received whole.
void SerialLine::after_send(int fd) {
    if (!transmits_ || fd < 0) return;
    ::tcdrain(fd);
    ::tcflush(fd, TCIFLUSH);
}

bool SerialLine::replaced() const {
    struct stat st {};
    if (::stat(settings_.port.c_str(), &st) != 0) return true;
    return st.st_rdev != device_ || st.st_ino != inode_;
}

}  // namespace runtime
