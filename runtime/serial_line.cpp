#include "runtime/serial_line.h"

#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <modbus.h>

namespace runtime {

namespace {

// Linux numbers the pseudo-terminals' secondary sides 136 to 143.
bool pseudo_terminal(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

std::string device_number(dev_t d) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%u", major(d), minor(d));
    return text;
}

}  // namespace

SerialLine::SerialLine(LineSettings settings)
    : QueuedLine(settings.timeout_ms, settings.recovery_quiet_ms(), settings.retries),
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
                        "cannot open " + printable(settings_.port), error);
    if (ctx == nullptr) return nullptr;
    struct stat st {};
    if (::fstat(modbus_get_socket(ctx), &st) == 0) {
        if (!same_device(st, error)) {
            modbus_close(ctx);
            modbus_free(ctx);
            return nullptr;
        }
        device_ = st.st_rdev;
        inode_ = st.st_ino;
        transmits_ = !pseudo_terminal(st);
    }
    modbus_flush(ctx);
    return ctx;
}

// A name under /dev/serial/by-id (or any link, as a simulator's) follows the adapter
// wherever the kernel numbers it, so the link decides. A device node named directly is
// held to the device first opened: another number there is another device, and a
// pseudo-terminal does not come back once its other side has closed, so one at the same
// number made since is another program's.
bool SerialLine::same_device(const struct stat& st, std::string& what) {
    if (!first_known_) {
        first_known_ = true;
        first_device_ = st.st_rdev;
        first_changed_ = st.st_ctim;
        return true;
    }
    struct stat link {};
    if (::lstat(settings_.port.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return true;
    const bool renumbered = st.st_rdev != first_device_;
    const bool remade = pseudo_terminal(st) && (st.st_ctim.tv_sec != first_changed_.tv_sec ||
                                                st.st_ctim.tv_nsec != first_changed_.tv_nsec);
    if (!renumbered && !remade) {
        told_other_ = false;
        return true;
    }
    what = printable(settings_.port) + " is now another device (" +
           (renumbered
                ? device_number(st.st_rdev) + ", was " + device_number(first_device_)
                : "a pseudo-terminal made since at the same number " + device_number(st.st_rdev)) +
           "); not polled. Name the port by a link that follows the unit, as under "
           "/dev/serial/by-id/";
    if (!told_other_) {
        told_other_ = true;
        report(LineEvent::Kind::OtherDevice, what);
    }
    return false;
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
