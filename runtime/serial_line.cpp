#include "runtime/serial_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include <modbus.h>

namespace runtime {

namespace {

constexpr int kMaxReadCount = 125;  // the most registers one 03 reply carries

std::string describe(const ModbusRequest& r) {
    std::ostringstream os;
    switch (r.function) {
        case ModbusFunction::ReadHolding: os << "read " << r.address << "+" << r.count; break;
        case ModbusFunction::WriteSingle: os << "write " << r.address << "=" << r.values[0]; break;
        case ModbusFunction::WriteMultiple: os << "write " << r.address << "+" << r.count; break;
    }
    return os.str();
}

std::uint16_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

SerialLine::SerialLine(LineSettings settings) : settings_(std::move(settings)) {}

SerialLine::~SerialLine() { close(); }

bool SerialLine::open(std::string& error) {
    if (ctx_ != nullptr) return true;
    DeviceLineSettings check{settings_, 1};
    if (!validate_line_settings(check, error)) return false;
    ctx_ = modbus_new_rtu(settings_.port.c_str(), settings_.baud, settings_.parity,
                          settings_.data_bits, settings_.stop_bits);
    if (ctx_ == nullptr) {
        error = std::string("cannot set up the line: ") + modbus_strerror(errno);
        return false;
    }
    const auto ms = static_cast<std::uint32_t>(settings_.timeout_ms);
    modbus_set_response_timeout(ctx_, ms / 1000, (ms % 1000) * 1000);
    // A reply cut short is given up after the same time, not after libmodbus's fixed
    // half second between bytes.
    modbus_set_byte_timeout(ctx_, ms / 1000, (ms % 1000) * 1000);
    // Framing recovery is done here, after every failure, rather than by libmodbus:
    // its own recovery would also reconnect and sleep on its own schedule.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    if (modbus_connect(ctx_) == -1) {
        error = "cannot open " + settings_.port + ": " + modbus_strerror(errno);
        modbus_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    modbus_flush(ctx_);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void SerialLine::close() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
}

bool SerialLine::submit(SPModbus& dev, const ModbusRequest& request) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stop_ || ctx_ == nullptr) return false;
        queue_.push_back(Job{&dev, request});
    }
    work_cv_.notify_one();
    return true;
}

bool SerialLine::idle() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return !busy_ && queue_.empty();
}

bool SerialLine::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mutex_);
    return idle_cv_.wait_for(lk, timeout, [this] { return !busy_ && queue_.empty(); });
}

void SerialLine::run() {
    std::vector<std::uint16_t> words(kMaxReadCount, 0);
    for (;;) {
        Job job{};
        {
            std::unique_lock<std::mutex> lk(mutex_);
            work_cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            if (stop_) {
                queue_.clear();
                busy_ = false;
                idle_cv_.notify_all();
                return;
            }
            job = queue_.front();
            queue_.pop_front();
            busy_ = true;
        }

        int n = 0;
        std::string what;
        if (execute(job.request, words.data(), n, what)) {
            deliver_reply(*job.dev, job.request, words.data(), n);
            if (on_reply) on_reply(*job.dev, job.request);
        } else {
            ++failures_;
            std::cout << "serial " << settings_.port << " unit " << int{job.request.unit} << ": "
                      << describe(job.request) << " failed: " << what << std::endl;
            recover_framing();
            deliver_error(*job.dev);
            if (on_failure) on_failure(*job.dev, LineFailure{job.request, what});
        }

        {
            std::lock_guard<std::mutex> lk(mutex_);
            busy_ = false;
            if (queue_.empty()) idle_cv_.notify_all();
        }
    }
}

bool SerialLine::execute(const ModbusRequest& req, std::uint16_t* words, int& n,
                         std::string& what) {
    // Whatever arrived since the last exchange belongs to no request of ours.
    modbus_flush(ctx_);
    modbus_set_slave(ctx_, req.unit);
    if (req.function != ModbusFunction::ReadHolding) {
        std::uint16_t echo = 0;
        if (!execute_write(req, echo, what)) return false;
        words[0] = echo;
        n = 1;
        return true;
    }
    if (req.count < 1 || req.count > kMaxReadCount) {
        what = "register count out of range";
        return false;
    }
    const int rc = modbus_read_registers(ctx_, req.address, req.count, words);
    if (rc == -1) {
        what = modbus_strerror(errno);
        return false;
    }
    if (rc != req.count) {
        what = "reply holds " + std::to_string(rc) + " registers";
        return false;
    }
    n = rc;
    return true;
}

// Writes go out as raw frames so that the unit's echo reaches the device as sent:
// the device, not the master, decides whether the echo confirms the write.
bool SerialLine::execute_write(const ModbusRequest& req, std::uint16_t& echo, std::string& what) {
    const bool single = req.function == ModbusFunction::WriteSingle;
    const auto fc = static_cast<std::uint8_t>(req.function);
    if (!single && (req.count < 1 || req.count > ModbusRequest::kMaxValues)) {
        what = "register count out of range";
        return false;
    }
    std::vector<std::uint8_t> frame{req.unit, fc, static_cast<std::uint8_t>(req.address >> 8),
                                    static_cast<std::uint8_t>(req.address)};
    if (single) {
        frame.push_back(static_cast<std::uint8_t>(req.values[0] >> 8));
        frame.push_back(static_cast<std::uint8_t>(req.values[0]));
    } else {
        frame.push_back(static_cast<std::uint8_t>(req.count >> 8));
        frame.push_back(static_cast<std::uint8_t>(req.count));
        frame.push_back(static_cast<std::uint8_t>(2 * req.count));
        for (int i = 0; i < req.count; ++i) {
            const auto v = req.values[static_cast<std::size_t>(i)];
            frame.push_back(static_cast<std::uint8_t>(v >> 8));
            frame.push_back(static_cast<std::uint8_t>(v));
        }
    }
    if (modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size())) == -1) {
        what = modbus_strerror(errno);
        return false;
    }
    std::uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH] = {};
    const int rc = modbus_receive_confirmation(ctx_, rsp);
    if (rc == -1) {
        what = modbus_strerror(errno);
        return false;
    }
    if (rc == 0 || rsp[0] != req.unit) {
        what = "reply from another unit";
        return false;
    }
    if (rsp[1] == (fc | 0x80)) {
        what = modbus_strerror(rc >= 3 ? MODBUS_ENOBASE + rsp[2] : EMBBADEXC);
        return false;
    }
    // unit, function, address, value or quantity, CRC
    if (rsp[1] != fc || rc < 8) {
        what = "malformed reply";
        return false;
    }
    if (word_at(rsp + 2) != static_cast<std::uint16_t>(req.address)) {
        what = "reply names register " + std::to_string(word_at(rsp + 2));
        return false;
    }
    echo = word_at(rsp + 4);
    return true;
}

void SerialLine::recover_framing() {
    const int fd = modbus_get_socket(ctx_);
    if (fd >= 0) {
        // A reply that comes after the timeout is still on its way; wait until the line
        // has been silent for the recovery time, but not forever on a noisy line.
        const int quiet_ms = settings_.recovery_quiet_ms();
        const auto give_up =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(5 * quiet_ms + 1000);
        std::uint8_t scrap[256];
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, quiet_ms);
            if (rc == 0) break;  // silence
            if (rc < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if ((p.revents & POLLIN) == 0) break;  // hung up or failed: nothing to drain
            if (::read(fd, scrap, sizeof scrap) <= 0) break;
        }
    }
    modbus_flush(ctx_);
}

}  // namespace runtime
