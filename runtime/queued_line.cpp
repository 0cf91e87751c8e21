#include "runtime/queued_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include <modbus.h>

#include "runtime/log.h"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxReadCount = 125;  // the most registers one 03 reply carries
constexpr int kMaxAdu = 260;        // the longest frame of either transport

std::string describe(const ModbusRequest& r) {
    std::ostringstream os;
    switch (r.function) {
        case ModbusFunction::ReadHolding: os << "read " << r.address << "+" << r.count; break;
        case ModbusFunction::WriteSingle: os << "write " << r.address << "=" << r.values[0]; break;
        case ModbusFunction::WriteMultiple: os << "write " << r.address << "+" << r.count; break;
    }
    return os.str();
}

// libmodbus's text for errno, keeping errno for the hang-up test that follows.
bool libmodbus_failed(std::string& what) {
    const int error = errno;
    what = modbus_strerror(error);
    errno = error;
    return false;
}

std::uint16_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_word(std::vector<std::uint8_t>& frame, int v) {
    frame.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Waits up to `us` microseconds for input on `fd`; 1 when some came, 0 on silence, -1
// when the descriptor reports a hang-up or an error.
int wait_input(int fd, long us) {
    pollfd p{fd, POLLIN, 0};
    timespec wait{us / 1000000, (us % 1000000) * 1000};
    for (;;) {
        const int rc = ::ppoll(&p, 1, &wait, nullptr);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        if ((p.revents & POLLIN) != 0) return 1;
        return -1;
    }
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string ms_text(double ms) {
    std::ostringstream os;
    os.precision(ms < 10 ? 2 : 3);
    os << ms << " ms";
    return os.str();
}

// Exception codes a unit gives for a passing state (acknowledge, busy; a gateway whose
// unit did not answer): asking again may get the data. Illegal function, address or
// value, or a failure of the unit, answers the same again.
bool passing_exception(int code) { return code == 5 || code == 6 || code == 11; }

}  // namespace

QueuedLine::QueuedLine(int timeout_ms, int recovery_quiet_ms, int retries)
    : timeout_ms_(timeout_ms), recovery_quiet_ms_(recovery_quiet_ms), retries_(retries) {}

// Derived lines call close() in their own destructors, while their connect() still exists;
// this one only finds the line closed.
QueuedLine::~QueuedLine() { close(); }

_modbus* QueuedLine::connect_context(_modbus* ctx, const std::string& failure,
                                     std::string& error) const {
    if (ctx == nullptr) {
        error = failure + ": " + modbus_strerror(errno);
        return nullptr;
    }
    configure_context(ctx);
    if (modbus_connect(ctx) == -1) {
        error = failure + ": " + modbus_strerror(errno);
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

void QueuedLine::configure_context(_modbus* ctx) const {
    const auto ms = static_cast<std::uint32_t>(timeout_ms_);
    modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
    // A reply cut short is given up after the same time, not after libmodbus's fixed
    // half second between bytes.
    modbus_set_byte_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
    // Framing recovery and reconnecting are the line's, after every failure, rather than
    // libmodbus's: its own would reconnect and sleep on its own schedule.
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
    // Its own reports would reach standard error, not the line's one-line diagnostics.
    modbus_set_debug(ctx, FALSE);
}

bool QueuedLine::open(std::string& error) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (open_) return true;
    }
    ctx_ = connect(error);
    if (ctx_ == nullptr) return false;
    settled_ = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        open_ = true;
        stop_ = false;
        down_ = false;
        status_.up = true;
        status_.since = std::chrono::system_clock::now();
        status_.reason.clear();
    }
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
    if (ctx_ == nullptr) return;
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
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
    s.discarded_bytes = discarded_;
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
        std::string what;
        bool retry = false;
        errno = 0;
        if (execute(job.request, words, n, what, retry)) {
            units_[unit].answered = true;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                status_.answered = true;
            }
            deliver_reply(*job.dev, job.request, words, n);
            if (on_reply) on_reply(*job.dev, job.request);
            return;
        }
        const int error = errno;
        if (hung_up(error)) {
            // The request under way is lost with the line: the device hears of it through
            // on_error, abandons its round, and the line is reopened behind its back. The
            // line is down before the device hears, so that a host asking then sees it so.
            log_failure(job, what);
            go_down(what);
            fail(job, what, true);
            return;
        }
        recover_framing();
        bool again = retry && attempt < retries_;
        if (again) {
            std::lock_guard<std::mutex> lk(mutex_);
            again = !stop_;
            if (again) ++status_.retries;
        }
        if (!again) {
            log_failure(job, what);
            fail(job, what);
            return;
        }
        log_failure(job, what + "; asking again (" + std::to_string(attempt + 1) + " of " +
                             std::to_string(retries_) + ")");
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

bool QueuedLine::hung_up(int error) const {
    switch (error) {
        case ECONNRESET:
            // libmodbus's word for a read of no bytes: the end on a socket, but on a raw
            // terminal only "nothing there yet" unless the other side has hung up, which
            // the poll below sees.
            if (empty_read_is_end()) return true;
            break;
        case EIO:
        case ENXIO:
        case ENODEV:
        case EBADF:
        case EPIPE:
        case ENOTCONN:
        case ECONNABORTED:
        case ECONNREFUSED:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN: return true;
        default: break;
    }
    const int fd = ctx_ != nullptr ? modbus_get_socket(ctx_) : -1;
    if (fd < 0) return true;
    pollfd p{fd, 0, 0};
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
    ctx_ = connect(error);
    double away = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (ctx_ == nullptr) {
            ++status_.reopen_attempts;
            pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kLongestReopenPause));
            next_attempt_ = Clock::now() + pause_;
            return;
        }
        settled_ = false;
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
    for (auto& [unit, record] : units_) record.turnarounds.clear();
    recent_.clear();
    report(LineEvent::Kind::Up, "", 0, away);
}

// Failures found here rather than by libmodbus leave errno 0, so that a stale errno is
// never taken for a hang-up.
bool QueuedLine::execute(const ModbusRequest& req, std::uint16_t* words, int& n, std::string& what,
                         bool& retry) {
    retry = false;
    const auto malformed = [&](std::string text) {
        what = std::move(text);
        errno = 0;
        return false;
    };
    // A frame that is not the answer, or not a whole one: the next attempt may get it.
    const auto refused = [&](std::string text) {
        retry = true;
        return malformed(std::move(text));
    };
    const bool read = req.function == ModbusFunction::ReadHolding;
    const bool single = req.function == ModbusFunction::WriteSingle;
    const auto fc = static_cast<std::uint8_t>(req.function);
    if (read ? (req.count < 1 || req.count > kMaxReadCount)
             : (!single && (req.count < 1 || req.count > ModbusRequest::kMaxValues))) {
        return malformed("register count out of range");
    }
    std::vector<std::uint8_t> frame{req.unit, fc};
    put_word(frame, req.address);
    if (read) {
        put_word(frame, req.count);
    } else if (single) {
        put_word(frame, req.values[0]);
    } else {
        put_word(frame, req.count);
        frame.push_back(static_cast<std::uint8_t>(2 * req.count));
        for (int i = 0; i < req.count; ++i)
            put_word(frame, req.values[static_cast<std::size_t>(i)]);
    }

    std::uint8_t rsp[kMaxAdu] = {};
    int rc = 0;
    Exchange ex;
    if (!exchange(frame.data(), static_cast<int>(frame.size()), rsp, rc, what, ex)) {
        // Whatever libmodbus or the line found (a timeout, a bad CRC, a frame cut short,
        // noise) may pass; a hang-up is told apart by the caller.
        retry = true;
        return false;
    }
    const int off = modbus_get_header_length(ctx_);
    if (rc == 0 || rsp[off - 1] != req.unit) return refused("reply from another unit");
    const bool rtu = silent_interval_us() > 0;
    // Every whole frame is remembered, so that a repeat of it is known later, and every
    // frame is proved before its content counts, an exception among them.
    const auto proved = [&] { return !rtu || prove_reply(req.unit, rsp, rc, ex, what); };
    if (rsp[off] == (fc | 0x80)) {
        const int code = rc > off + 1 ? rsp[off + 1] : 0;
        if (!proved()) return refused(what);
        retry = passing_exception(code);
        return malformed(modbus_strerror(code != 0 ? MODBUS_ENOBASE + code : EMBBADEXC));
    }
    if (rsp[off] != fc) {
        if (rtu) seen_recently(rsp, rc, ex.first);
        return refused("malformed reply");
    }
    if (read) {
        // unit, function, byte count, the registers (and the CRC on a serial line)
        if (rsp[off + 1] != 2 * req.count || rc < off + 2 + 2 * req.count) {
            if (rtu) seen_recently(rsp, rc, ex.first);
            return refused("reply holds " + std::to_string(rsp[off + 1] / 2) + " registers");
        }
        if (!proved()) return refused(what);
        for (int i = 0; i < req.count; ++i) words[i] = word_at(rsp + off + 2 + 2 * i);
        n = req.count;
        return true;
    }
    // Writes hand the unit's echo to the device as sent: the device, not the master,
    // decides whether the echo confirms the write.
    if (rc < off + 5) return refused("malformed reply");
    if (word_at(rsp + off + 1) != static_cast<std::uint16_t>(req.address)) {
        if (rtu) seen_recently(rsp, rc, ex.first);
        return refused("reply names register " + std::to_string(word_at(rsp + off + 1)));
    }
    if (!proved()) return refused(what);
    words[0] = word_at(rsp + off + 3);
    n = 1;
    return true;
}

bool QueuedLine::exchange(const std::uint8_t* frame, int length, std::uint8_t* rsp, int& rsp_length,
                          std::string& what, Exchange& ex) {
    ex.after_recovery = recovered_;
    recovered_ = false;
    if (!settle(what, ex.drained)) return false;
    modbus_set_slave(ctx_, frame[0]);
    if (!send(frame, length, what)) return false;
    settled_ = false;
    const int fd = modbus_get_socket(ctx_);
    after_send(fd);
    ex.sent = Clock::now();
    if (silent_interval_us() > 0) {
        // The first byte is awaited here, so that the time the unit took is known.
        const int rc = wait_input(fd, 1000L * timeout_ms_);
        if (rc == 0) {
            what = modbus_strerror(ETIMEDOUT);
            errno = ETIMEDOUT;
            return false;
        }
        if (rc < 0) {
            what = "line hung up";
            errno = EIO;
            return false;
        }
    }
    ex.first = Clock::now();
    rsp_length = modbus_receive_confirmation(ctx_, rsp);
    ex.end = Clock::now();
    if (rsp_length == -1) return libmodbus_failed(what);
    if (rsp_length > 0 && !reply_matches(rsp, what)) {
        errno = 0;
        return false;
    }
    return true;
}

bool QueuedLine::seen_recently(const std::uint8_t* rsp, int rsp_length, Clock::time_point at) {
    while (!recent_.empty() &&
           (recent_.size() >= kRecentReplies || at - recent_.front().at > kRepeatHorizon))
        recent_.pop_front();
    bool seen = false;
    for (const RecentReply& r : recent_)
        if (static_cast<int>(r.bytes.size()) == rsp_length &&
            std::memcmp(r.bytes.data(), rsp, r.bytes.size()) == 0)
            seen = true;
    recent_.push_back(RecentReply{std::vector<std::uint8_t>(rsp, rsp + rsp_length), at});
    return seen;
}

// RTU frames carry no transaction id: a repeat of an earlier reply (a repeater, a
// converter's echo, a late answer) has the right shape whenever the blocks are of one
// length. What tells them apart is time. The unit answers a request it has received
// after its own turnaround, which the line learns from its good replies; a repeat comes
// when the earlier reply's path makes it come, and the unit's real answer then still
// follows. So a reply that has the same bytes as one seen lately, or that follows input
// thrown away just before the request, counts only if it came within the unit's usual
// turnaround, and any reply that came sooner than the unit usually answers, or is
// suspect, counts only if nothing else comes until the unit's latest usual answer time
// has passed.
bool QueuedLine::prove_reply(int unit, const std::uint8_t* rsp, int rsp_length, const Exchange& ex,
                             std::string& what) {
    UnitRecord& u = units_[unit];
    const double took = ms_between(ex.sent, ex.first);
    const bool repeat = seen_recently(rsp, rsp_length, ex.first);
    const double gap_ms = silent_interval_us() / 1000.0;
    const bool known = !u.turnarounds.empty();
    double lo = 0;
    double hi = 0;
    if (known) {
        const auto [mn, mx] = std::minmax_element(u.turnarounds.begin(), u.turnarounds.end());
        const double tolerance = std::max(*mx / 4, 2.0) + gap_ms;
        lo = std::max(0.0, *mn - tolerance);
        hi = *mx + tolerance;
    }
    const bool suspect = repeat || ex.drained;
    const bool outside = known && (took < lo || took > hi);
    // Asked again after the recovery silence, a reply outside the band (a unit slowed by
    // a loaded host, a block that holds what another holds) is let through if the line
    // then stays silent for the whole timeout: a repeat would have the unit's own answer
    // behind it.
    const bool await_timeout = suspect && outside && ex.after_recovery;
    if (suspect && outside && !await_timeout) {
        what = std::string("doubtful reply: ") +
               (repeat ? "the same bytes as a reply of the last " +
                             std::to_string(kRepeatHorizon.count() / 1000) + " s"
                       : "input came just before the request") +
               ", after " + ms_text(took) + " where unit " + std::to_string(unit) +
               " answers within " + ms_text(lo) + " to " + ms_text(hi);
        std::lock_guard<std::mutex> lk(mutex_);
        ++status_.doubtful_replies;
        return false;
    }
    Clock::time_point until = ex.end;
    if (suspect || (known && took < lo)) {
        const double wait = known && !await_timeout ? hi : timeout_ms_;
        until = ex.sent + std::chrono::microseconds(
                              static_cast<long>(1000 * std::min<double>(wait, timeout_ms_)));
    }
    if (!nothing_follows(rsp, rsp_length, until, what)) {
        if (errno == 0) {
            std::lock_guard<std::mutex> lk(mutex_);
            ++status_.doubtful_replies;
        }
        return false;
    }
    u.turnarounds.push_back(took);
    if (u.turnarounds.size() > kTurnaroundSamples) u.turnarounds.pop_front();
    return true;
}

// A reply that another frame follows within the frame gap may be the repeat of an earlier
// reply that came just before the real answer. Where the two are the same bytes, either
// is the answer; where they differ, neither can be told for it and neither is taken.
bool QueuedLine::nothing_follows(const std::uint8_t* rsp, int rsp_length, Clock::time_point until,
                                 std::string& what) {
    const int fd = modbus_get_socket(ctx_);
    const long gap_us = silent_interval_us();
    std::uint8_t next[kMaxAdu];
    int got = 0;
    bool same = true;
    int empty_reads = 0;
    for (;;) {
        const long left_us =
            std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
        const int rc = wait_input(fd, std::max(gap_us, left_us));
        if (rc == 0) break;
        if (rc < 0) {
            what = "line hung up";
            errno = EIO;
            return false;
        }
        const ssize_t n = ::read(fd, next, sizeof next);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Readable and yet nothing, again and again: the other side has gone.
        if (n == 0 && !empty_read_is_end() && ++empty_reads < 3) continue;
        if (n <= 0) {
            what = "line hung up";
            errno = EIO;
            return false;
        }
        discarded_ += static_cast<std::uint64_t>(n);
        // Copies of the reply are let through whole; anything else is another frame.
        for (ssize_t i = 0; i < n && same; ++i) {
            same = rsp_length > 0 && next[i] == rsp[got];
            got = (got + 1) % std::max(rsp_length, 1);
        }
        if (!same) {
            what = "another frame followed the reply";
            errno = 0;
            return false;
        }
    }
    if (got != 0) {
        what = "another frame followed the reply";
        errno = 0;
        return false;
    }
    settled_ = true;
    return true;
}

bool QueuedLine::send(const std::uint8_t* frame, int length, std::string& what) {
    std::vector<std::uint8_t> copy(frame, frame + length);
    if (modbus_send_raw_request(ctx_, copy.data(), length) == -1) return libmodbus_failed(what);
    return true;
}

bool QueuedLine::settle(std::string& what, bool& drained) {
    drained = false;
    const int gap_us = silent_interval_us();
    const int fd = modbus_get_socket(ctx_);
    if (gap_us > 0 && fd >= 0) {
        // Silence already seen after the last reply holds as long as nothing has come since.
        int rc = wait_input(fd, settled_ ? 0 : gap_us);
        const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        std::uint8_t scrap[256];
        int empty_reads = 0;
        while (rc != 0) {
            if (rc < 0) {
                what = "line hung up";
                errno = EIO;
                return false;
            }
            const ssize_t got = ::read(fd, scrap, sizeof scrap);
            if (got < 0 && errno != EINTR && errno != EAGAIN) return libmodbus_failed(what);
            if (got == 0 && (empty_read_is_end() || ++empty_reads >= 3)) {
                what = "line hung up";
                errno = EIO;
                return false;
            }
            if (got > 0) {
                discarded_ += static_cast<std::uint64_t>(got);
                drained = true;
            }
            if (Clock::now() >= give_up) {
                what = "the line does not fall silent";
                errno = 0;
                return false;
            }
            rc = wait_input(fd, gap_us);
        }
    }
    // What is left is input that came before the request: it answers nothing of ours.
    modbus_flush(ctx_);
    return true;
}

void QueuedLine::recover_framing() {
    if (ctx_ == nullptr) return;
    bool silent = false;
    const int fd = modbus_get_socket(ctx_);
    if (fd >= 0) {
        // A reply that comes after the timeout is still on its way; wait until the line
        // has been silent for the recovery time, but not forever on a noisy line.
        const auto give_up =
            Clock::now() + std::chrono::milliseconds(5 * recovery_quiet_ms_ + 1000);
        std::uint8_t scrap[256];
        while (Clock::now() < give_up) {
            const int rc = wait_input(fd, 1000L * recovery_quiet_ms_);
            if (rc != 1) {  // silence or hang-up
                silent = rc == 0;
                break;
            }
            const ssize_t got = ::read(fd, scrap, sizeof scrap);
            if (got <= 0) break;
            discarded_ += static_cast<std::uint64_t>(got);
        }
    }
    settled_ = false;
    recovered_ = silent;
    modbus_flush(ctx_);
}

bool QueuedLine::send_on_socket(int fd, const std::vector<std::uint8_t>& bytes,
                                std::string& what) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EPIPE;
            what = modbus_strerror(e);
            errno = e;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace runtime
