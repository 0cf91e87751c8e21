#include "runtime/queued_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <modbus.h>

#include "runtime/log.h"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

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

std::uint16_t word_at(const Reply& r, int i) {
    return static_cast<std::uint16_t>((r.at(i) << 8) | r.at(i + 1));
}

void put_word(std::vector<std::uint8_t>& frame, int v) {
    frame.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Exception codes a unit gives for a passing state (acknowledge, busy; a gateway whose
// unit did not answer): asking again may get the data. Illegal function, address or
// value, or a failure of the unit, answers the same again.
bool passing_exception(int code) { return code == 5 || code == 6 || code == 11; }

}  // namespace

Outcome io_failure(int error, const char* what) {
    switch (error) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EBADF:
        case EPIPE:
        case ENOTCONN:
        case ECONNABORTED:
        case ECONNREFUSED:
        case ECONNRESET:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN: return Outcome::hung_up(what != nullptr ? what : std::strerror(error));
        default: return Outcome::refused(what != nullptr ? what : std::strerror(error));
    }
}

QueuedLine::QueuedLine(int timeout_ms, int retries) : timeout_ms_(timeout_ms), retries_(retries) {}

// Derived lines call close() in their own destructors, while their connect() still exists;
// this one only finds the line closed.
QueuedLine::~QueuedLine() { close(); }

bool QueuedLine::open(std::string& error) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (open_) return true;
    }
    bool absent = false;
    fd_ = connect(error, absent);
    if (fd_ < 0 && !absent) return false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        open_ = true;
        stop_ = false;
        down_ = false;
        status_.up = true;
        status_.since = std::chrono::system_clock::now();
        status_.reason.clear();
    }
    // Not there yet is waited for as a port that went away is: the service keeps going
    // and polls once the adapter is plugged in.
    if (fd_ < 0) go_down(error);
    thread_ = std::thread([this] { run(); });
    return true;
}

void QueuedLine::close() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    release();
    std::lock_guard<std::mutex> lk(mutex_);
    if (open_) {
        open_ = false;
        status_.up = false;
        status_.since = std::chrono::system_clock::now();
        status_.reason = "closed";
    }
}

void QueuedLine::release() {
    if (fd_ < 0) return;
    disconnect();
    fd_ = -1;
}

bool QueuedLine::submit(SPModbus& dev, const ModbusRequest& request) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stop_ || !open_) return false;
        queue_.push_back(Job{&dev, request, Clock::now() + std::chrono::milliseconds(timeout_ms_)});
    }
    work_cv_.notify_one();
    return true;
}

bool QueuedLine::idle() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return !busy_ && queue_.empty();
}

bool QueuedLine::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mutex_);
    return idle_cv_.wait_for(lk, timeout, [this] { return !busy_ && queue_.empty(); });
}

LineStatus QueuedLine::status() const {
    std::lock_guard<std::mutex> lk(mutex_);
    LineStatus s = status_;
    s.discarded_bytes = counters_.discarded;
    s.doubtful_replies = counters_.doubtful;
    return s;
}

void QueuedLine::run() {
    std::vector<std::uint16_t> words(kMaxReadCount, 0);
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (stop_) {
            queue_.clear();
            busy_ = false;
            idle_cv_.notify_all();
            return;
        }
        if (down_) {
            // Woken by a new request, the stop, the next attempt or the first request's
            // expiry; every wake looks again at all of them.
            const auto now = Clock::now();
            if (now >= next_attempt_) {
                lk.unlock();
                try_reopen();
                lk.lock();
                continue;
            }
            if (queue_.empty() || now < queue_.front().expires) {
                auto until = next_attempt_;
                if (!queue_.empty() && queue_.front().expires < until)
                    until = queue_.front().expires;
                work_cv_.wait_until(lk, until);
                continue;
            }
        } else if (queue_.empty()) {
            work_cv_.wait(lk);
            continue;
        }

        const Job job = queue_.front();
        queue_.pop_front();
        busy_ = true;
        const bool down = down_;
        const std::string reason = status_.reason;
        lk.unlock();
        // A request for a line that is away fails as one to a silent unit would; the line
        // going down was reported once, so each such request is not.
        if (down) fail(job, "line down: " + reason, true);
        else serve(job, words.data());
        lk.lock();
        busy_ = false;
        if (queue_.empty()) idle_cv_.notify_all();
    }
}

void QueuedLine::serve(const Job& job, std::uint16_t* words) {
    const int unit = job.request.unit;
    for (int attempt = 0;; ++attempt) {
        int n = 0;
        Outcome out = execute(job.request, words, n);
        if (out.like_another) {
            // A block with another block's bytes (all zero, say): asked in two parts at
            // once rather than again after the silence a copy would need.
            if (const int first = split_point(job.request); first > 0) {
                Outcome parts = execute_in_parts(job.request, first, words, n);
                if (parts.good() || parts.kind == Outcome::Kind::HungUp) out = parts;
            }
        }
        if (out.good()) {
            units_[unit].answered = true;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                status_.answered = true;
            }
            deliver_reply(*job.dev, job.request, words, n);
            if (on_reply) on_reply(*job.dev, job.request);
            return;
        }
        if (out.kind == Outcome::Kind::HungUp || (out.kind == Outcome::Kind::Refused && gone())) {
            // The request under way is lost with the line: the device hears of it through
            // on_error, abandons its round, and the line is reopened behind its back. The
            // line is down before the device hears, so that a host asking then sees it so.
            log_failure(job, out.what);
            go_down(out.what);
            fail(job, out.what, true);
            return;
        }
        recover(unit);
        bool again = out.kind == Outcome::Kind::Refused && attempt < retries_;
        if (again) {
            std::lock_guard<std::mutex> lk(mutex_);
            again = !stop_;
            if (again) ++status_.retries;
        }
        if (!again) {
            log_failure(job, out.what);
            fail(job, out.what);
            return;
        }
        log_failure(job, out.what + "; asking again (" + std::to_string(attempt + 1) + " of " +
                             std::to_string(retries_) + ")");
        if (on_retry) on_retry(*job.dev, job.request);
    }
}

void QueuedLine::log_failure(const Job& job, const std::string& what) const {
    log_line(name() + " unit " + std::to_string(int{job.request.unit}) + ": " +
             describe(job.request) + " failed: " + what);
}

void QueuedLine::report(LineEvent::Kind kind, std::string text, int unit, double seconds) const {
    if (!on_event) return;
    LineEvent event;
    event.kind = kind;
    event.line = name();
    event.unit = unit;
    event.seconds = seconds;
    event.text = std::move(text);
    on_event(event);
}

void QueuedLine::fail(const Job& job, const std::string& what, bool line_gone) {
    ++failures_;
    UnitRecord& u = units_[job.request.unit];
    if (!line_gone && !u.answered && !u.told_silent) {
        // A unit that has never answered is most often a wrong baud rate, parity, wiring
        // or address, not a passing fault: say so once, not with every lost round.
        u.told_silent = true;
        report(LineEvent::Kind::NeverAnswered, what, job.request.unit);
    }
    deliver_error(*job.dev);
    if (on_failure) on_failure(*job.dev, LineFailure{job.request, what});
}

bool QueuedLine::gone() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    return replaced();
}

void QueuedLine::go_down(const std::string& reason) {
    release();
    log_line(name() + ": line down: " + reason + "; reopening");
    {
        std::lock_guard<std::mutex> lk(mutex_);
        down_ = true;
        down_at_ = Clock::now();
        pause_ = kFirstReopenPause;
        next_attempt_ = down_at_ + pause_;
        status_.up = false;
        status_.since = std::chrono::system_clock::now();
        status_.reason = reason;
        status_.reopen_attempts = 0;
        ++status_.hangups;
    }
    report(LineEvent::Kind::Down, reason);
}

void QueuedLine::try_reopen() {
    std::string error;
    bool absent = false;
    fd_ = connect(error, absent);
    double away = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (fd_ < 0) {
            ++status_.reopen_attempts;
            pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kLongestReopenPause));
            next_attempt_ = Clock::now() + pause_;
            return;
        }
        away = std::chrono::duration<double>(Clock::now() - down_at_).count();
        std::ostringstream line;
        line << name() << ": line up again after " << away << " s";
        log_line(line.str());
        down_ = false;
        status_.up = true;
        status_.since = std::chrono::system_clock::now();
        status_.reason.clear();
        ++status_.reconnects;
    }
    // What was learnt of the units' timing and replies belongs to the line before.
    forget();
    report(LineEvent::Kind::Up, "", 0, away);
}

Outcome QueuedLine::execute(const ModbusRequest& req, std::uint16_t* words, int& n) {
    const bool read = req.function == ModbusFunction::ReadHolding;
    const bool single = req.function == ModbusFunction::WriteSingle;
    const auto fc = static_cast<std::uint8_t>(req.function);
    if (read ? (req.count < 1 || req.count > kMaxReadCount)
             : (!single && (req.count < 1 || req.count > ModbusRequest::kMaxValues))) {
        return Outcome::final("register count out of range");
    }
    std::vector<std::uint8_t> pdu{req.unit, fc};
    put_word(pdu, req.address);
    if (read) {
        put_word(pdu, req.count);
    } else if (single) {
        put_word(pdu, req.values[0]);
    } else {
        put_word(pdu, req.count);
        pdu.push_back(static_cast<std::uint8_t>(2 * req.count));
        for (int i = 0; i < req.count; ++i)
            put_word(pdu, req.values[static_cast<std::size_t>(i)]);
    }

    Reply rsp;
    // Whatever the transport found (a timeout, a bad CRC, a frame cut short, noise) may
    // pass; a hang-up is told apart by the caller.
    if (Outcome out = transact(req, pdu, rsp); !out.good()) return out;
    if (rsp.length <= rsp.offset || rsp.unit() != req.unit)
        return Outcome::refused("reply from another unit");
    // Every frame is proved before its content counts, an exception among them.
    if (rsp.function() == (fc | 0x80)) {
        const int code = rsp.length > rsp.offset + 1 ? rsp.at(1) : 0;
        if (Outcome out = prove(req, rsp); !out.good()) return out;
        const std::string what = modbus_strerror(code != 0 ? MODBUS_ENOBASE + code : EMBBADEXC);
        return passing_exception(code) ? Outcome::refused(what) : Outcome::final(what);
    }
    if (rsp.function() != fc) return Outcome::refused("malformed reply");
    if (read) {
        // function, byte count, the registers (and the CRC on a serial line)
        if (rsp.at(1) != 2 * req.count || rsp.length < rsp.offset + 2 + 2 * req.count)
            return Outcome::refused("reply holds " + std::to_string(rsp.at(1) / 2) + " registers");
        if (Outcome out = prove(req, rsp); !out.good()) return out;
        for (int i = 0; i < req.count; ++i) words[i] = word_at(rsp, 2 + 2 * i);
        n = req.count;
        return Outcome::ok();
    }
    // Writes hand the unit's echo to the device as sent: the device, not the master,
    // decides whether the echo confirms the write.
    if (rsp.length < rsp.offset + 5) return Outcome::refused("malformed reply");
    if (word_at(rsp, 1) != static_cast<std::uint16_t>(req.address))
        return Outcome::refused("reply names register " + std::to_string(word_at(rsp, 1)));
    if (Outcome out = prove(req, rsp); !out.good()) return out;
    words[0] = word_at(rsp, 3);
    n = 1;
    return Outcome::ok();
}

Outcome QueuedLine::execute_in_parts(const ModbusRequest& req, int first, std::uint16_t* words,
                                     int& n) {
    ModbusRequest part = req;
    part.count = first;
    int got = 0;
    if (Outcome out = execute(part, words, got); !out.good()) return out;
    part.address = req.address + first;
    part.count = req.count - first;
    if (Outcome out = execute(part, words + first, got); !out.good()) return out;
    n = req.count;
    return Outcome::ok();
}

Outcome QueuedLine::send_on_socket(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io_failure(n < 0 ? errno : EPIPE, nullptr);
        sent += static_cast<std::size_t>(n);
    }
    return Outcome::ok();
}

}  // namespace runtime
