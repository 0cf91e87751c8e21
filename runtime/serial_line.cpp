#include "runtime/serial_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <sys/ioctl.h>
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
    : RtuLine(settings, false), settings_(std::move(settings)) {}

SerialLine::~SerialLine() { close(); }

int SerialLine::connect(std::string& error, bool& absent) {
    DeviceLineSettings check{settings_, 1};
    if (!validate_line_settings(check, error)) return -1;
    const std::string failure = "cannot open " + printable(settings_.port);
    modbus_t* ctx = modbus_new_rtu(settings_.port.c_str(), settings_.baud, settings_.parity,
                                   settings_.data_bits, settings_.stop_bits);
    if (ctx == nullptr) {
        error = failure + ": " + modbus_strerror(errno);
        return -1;
    }
    // Its own reports would reach standard error, not the line's one-line diagnostics;
    // libmodbus only opens the port and sets its framing, the line reads and writes.
    modbus_set_debug(ctx, FALSE);
    if (modbus_connect(ctx) == -1) {
        const int e = errno;
        error = failure + ": " + modbus_strerror(e);
        // Not there (yet): an adapter not plugged in, a simulator not started.
        absent = e == ENOENT || e == ENODEV || e == ENXIO;
        modbus_free(ctx);
        return -1;
    }
    const int fd = modbus_get_socket(ctx);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (!same_device(st, error)) {
            modbus_close(ctx);
            modbus_free(ctx);
            return -1;
        }
        device_ = st.st_rdev;
        inode_ = st.st_ino;
        transmits_ = !pseudo_terminal(st);
    }
    ::tcflush(fd, TCIOFLUSH);
    ctx_ = ctx;
    return fd;
}

void SerialLine::disconnect() {
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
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
Outcome SerialLine::send(const std::vector<std::uint8_t>& adu) {
    const int fd = descriptor();
    std::size_t sent = 0;
    while (sent < adu.size()) {
        const ssize_t n = ::write(fd, adu.data() + sent, adu.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The port is opened without blocking: wait for room, as long as a reply may take.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, settings_.timeout_ms) == 1) continue;
            return Outcome::refused("the request could not be sent");
        }
        if (n <= 0) return io_failure(n < 0 ? errno : EIO, nullptr);
        sent += static_cast<std::size_t>(n);
    }
    if (!transmits_) return Outcome::ok();
    ::tcdrain(fd);
    int waiting = 0;
    // Thrown away unread, it may have been the original of a copy still to come.
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) framing().note_unknown_input();
    ::tcflush(fd, TCIFLUSH);
    return Outcome::ok();
}

bool SerialLine::replaced() const {
    struct stat st {};
    if (::stat(settings_.port.c_str(), &st) != 0) return true;
    return st.st_rdev != device_ || st.st_ino != inode_;
}

}  // namespace runtime
