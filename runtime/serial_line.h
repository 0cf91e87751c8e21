#pragma once
// The serial back end of the host runtime: a Modbus-RTU master on one serial line,
// built on libmodbus.

#include <time.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "runtime/line_settings.h"
#include "runtime/rtu_framing.h"

struct _modbus;

namespace runtime {

// RTU on one serial line (an RS-485 bus). Between frames the line keeps the RTU silent
// interval, so that a late or repeated reply is not taken for the next request's answer.
class SerialLine final : public RtuLine {
public:
    explicit SerialLine(LineSettings settings);
    ~SerialLine() override;

    const LineSettings& settings() const { return settings_; }

    // 3.5 character times at the line's baud rate and framing, 1750 us above 19200 baud.
    static int silent_interval_us(const LineSettings& settings) {
        return rtu_silent_interval_us(settings);
    }

private:
    int connect(std::string& error, bool& absent) override;
    void disconnect() override;
    std::string name() const override { return "serial " + printable(settings_.port); }
    bool replaced() const override;
    Outcome send(const std::vector<std::uint8_t>& adu) override;
    // Whether the device just opened is the one the line first opened; false, naming
    // both, when the path now names another.
    bool same_device(const struct stat& st, std::string& what);

    LineSettings settings_;
    _modbus* ctx_ = nullptr;
    // The device opened, to tell when the port's path names another one.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The device first opened: a port reopened after a hang-up must still be it.
    bool first_known_ = false;
    dev_t first_device_ = 0;
    timespec first_changed_{};
    bool told_other_ = false;
    // A real UART still transmits after write() returns; a pseudo-terminal has passed
    // the request on by then.
    bool transmits_ = true;
};

}  // namespace runtime
