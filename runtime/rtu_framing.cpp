#include "runtime/rtu_framing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The most frames kept to recognise a copy of; more than a repeat window holds at the
// line's fastest, so that none still in the window is forgotten on a sound line.
constexpr std::size_t kSeenFrames = 2048;
// What a stray burst may hold before it is judged, so that an endless noise stays bounded.
constexpr std::size_t kMaxPending = 4096;

// Waits up to `us` microseconds for input on `fd`; 1 when some came, 0 on silence, -1
// when the descriptor reports a hang-up or an error.
int wait_input(int fd, long us) {
    pollfd p{fd, POLLIN, 0};
    us = std::max(0L, us);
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

long us_until(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(t - Clock::now()).count());
}

Clock::time_point after_ms(Clock::time_point t, double ms) {
    return t + std::chrono::microseconds(static_cast<long>(1000 * ms));
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ms_text(double ms) {
    std::ostringstream os;
    os.precision(ms < 10 ? 2 : 3);
    os << ms << " ms";
    return os.str();
}

bool crc_good(const std::uint8_t* p, std::size_t n) {
    if (n < 4) return false;
    const std::uint16_t crc = rtu_crc16(p, n - 2);
    return p[n - 2] == (crc & 0xFF) && p[n - 1] == (crc >> 8);
}

}  // namespace

int rtu_silent_interval_us(const LineSettings& s) {
    if (s.baud > 19200) return 1750;
    // start bit, data bits, parity bit, stop bits
    const int bits = 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
    return static_cast<int>((3.5 * bits * 1e6) / s.baud + 0.5);
}

std::uint16_t rtu_crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

int rtu_reply_length(const std::uint8_t* p, std::size_t n) {
    if (n < 1) return 0;
    if (p[0] == 0 || p[0] > 247) return -1;  // nobody answers a broadcast
    if (n < 2) return 0;
    const std::uint8_t fc = p[1];
    if ((fc & 0x80) != 0) return 5;
    if (fc == 3) return n < 3 ? 0 : 5 + p[2];
    if (fc == 6 || fc == 16) return 8;
    return -1;
}

RtuFraming::RtuFraming(Timing timing, LineCounters& counters)
    : timing_(timing), counters_(counters) {}

RtuFraming::Band RtuFraming::band(int unit) const {
    Band b;
    const auto it = turnarounds_.find(unit);
    if (it == turnarounds_.end() || it->second.empty()) return b;
    const auto [mn, mx] = std::minmax_element(it->second.begin(), it->second.end());
    const double tolerance = std::max(*mx / 4, 2.0) + timing_.silent_interval_us / 1000.0;
    b.known = true;
    b.lo = std::max(0.0, *mn - tolerance);
    b.hi = *mx + tolerance;
    return b;
}

double RtuFraming::quiet_ms(int unit) const {
    // A repeat trails its original by at most the window; the unit's own late answer
    // comes within its usual turnaround; nothing is a frame apart in less than t3.5.
    const Band b = band(unit);
    double quiet = std::max<double>(ms_of(horizon()), timing_.silent_interval_us / 1000.0);
    if (b.known) quiet = std::max(quiet, std::min<double>(b.hi, timing_.timeout_ms));
    return std::max<double>(quiet, timing_.recovery_ms);
}

int RtuFraming::fill(int fd, long us, Outcome& failure) {
    const int rc = wait_input(fd, us);
    if (rc == 0) return 0;
    if (rc < 0) {
        failure = Outcome::hung_up("line hung up");
        return -1;
    }
    std::uint8_t buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        pending_.insert(pending_.end(), buf, buf + n);
        last_byte_at_ = Clock::now();
        empty_reads_ = 0;
        return 1;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
    // Readable and yet nothing, again and again: the other side has gone. On a raw
    // terminal a single empty read means only that nothing was there at that moment.
    if (n == 0 && !timing_.empty_read_is_end && ++empty_reads_ < 3) return 1;
    if (n == 0) {
        failure = Outcome::hung_up(timing_.empty_read_is_end ? std::strerror(ECONNRESET)
                                                             : "line hung up");
        return -1;
    }
    failure = io_failure(errno, nullptr);
    return -1;
}

bool RtuFraming::drain(int fd, long first_us, long us, Clock::time_point give_up, Outcome& failure,
                       bool& noisy) {
    noisy = false;
    long wait = first_us;
    for (;;) {
        const int rc = fill(fd, wait, failure);
        if (rc < 0) return false;
        if (rc == 0) break;
        wait = us;
        if (pending_.size() > kMaxPending) {
            judge_stray(pending_.data(), pending_.size(), last_byte_at_);
            pending_.clear();
        }
        if (Clock::now() >= give_up) {
            noisy = true;
            break;
        }
    }
    if (!pending_.empty()) judge_stray(pending_.data(), pending_.size(), last_byte_at_);
    pending_.clear();
    return true;
}

bool RtuFraming::judge_stray(const std::uint8_t* p, std::size_t n, Clock::time_point at) {
    counters_.discarded += n;
    std::size_t i = 0;
    bool known = true;
    while (i < n) {
        const int len = rtu_reply_length(p + i, n - i);
        if (len <= 0 || i + static_cast<std::size_t>(len) > n ||
            !crc_good(p + i, static_cast<std::size_t>(len))) {
            known = false;
            break;
        }
        const auto size = static_cast<std::size_t>(len);
        if (!seen_within(p + i, size, at)) {
            // A frame of nobody's request: its own copies are recognised from now on.
            remember(p + i, size, at);
            known = false;
        }
        i += size;
    }
    if (!known) {
        any_unknown_ = true;
        unknown_at_ = at;
    }
    return known;
}

bool RtuFraming::seen_within(const std::uint8_t* p, std::size_t n, Clock::time_point at) const {
    const auto window = horizon();
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
        if (at - it->at > window) break;
        if (it->bytes.size() == n && std::memcmp(it->bytes.data(), p, n) == 0) return true;
    }
    return false;
}

void RtuFraming::remember(const std::uint8_t* p, std::size_t n, Clock::time_point at) {
    const auto window = horizon();
    while (!seen_.empty() && (at - seen_.front().at > window || seen_.size() >= kSeenFrames)) {
        // One forgotten while a copy of it may still come is as good as never known.
        if (at - seen_.front().at <= window) {
            any_unknown_ = true;
            unknown_at_ = std::max(unknown_at_, seen_.front().at);
        }
        seen_.pop_front();
    }
    seen_.push_back(Seen{std::vector<std::uint8_t>(p, p + n), at});
}

bool RtuFraming::unknown_within(Clock::time_point at) const {
    return any_unknown_ && at - unknown_at_ <= horizon();
}

// A copy comes up to the repeat window after its original passed the repeater, and the
// path to the line adds its own delays (a relay's, a converter's buffering, a loaded
// host's scheduling): a margin of a quarter of the window, at least 20 ms.
RtuFraming::Clock::duration RtuFraming::horizon() const {
    const int ms = repeat_ms() + std::max(repeat_ms() / 4, 20);
    return std::chrono::milliseconds(ms);
}

void RtuFraming::note_unknown_input() {
    any_unknown_ = true;
    unknown_at_ = Clock::now();
}

void RtuFraming::forget() {
    turnarounds_.clear();
    seen_.clear();
    pending_.clear();
    any_unknown_ = false;
    settled_ = false;
}

Outcome RtuFraming::transact(int fd, const ModbusRequest& request,
                             const std::vector<std::uint8_t>& pdu, Reply& reply,
                             const std::function<Outcome(const std::vector<std::uint8_t>&)>& send) {
    Outcome failure;
    const long gap_us = timing_.silent_interval_us;
    {
        // Silence already seen after the last reply holds as long as nothing has come
        // since; what is left is input that came before the request and answers nothing.
        bool noisy = false;
        const auto give_up = Clock::now() + std::chrono::milliseconds(timing_.timeout_ms);
        if (!drain(fd, settled_ ? 0 : gap_us, gap_us, give_up, failure, noisy)) return failure;
        if (noisy) return Outcome::refused("the line does not fall silent");
    }
    settled_ = false;
    std::vector<std::uint8_t> adu = pdu;
    const std::uint16_t crc = rtu_crc16(adu.data(), adu.size());
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (Outcome sent = send(adu); !sent.good()) return sent;
    sent_ = Clock::now();

    const int unit = request.unit;
    auto deadline = after_ms(sent_, timing_.timeout_ms);
    bool passed_over = false;
    for (;;) {
        if (pending_.empty()) {
            const int rc = fill(fd, us_until(deadline), failure);
            if (rc < 0) return failure;
            if (rc == 0) {
                if (!passed_over) return Outcome::refused(std::strerror(ETIMEDOUT));
                count_doubtful();
                Outcome doubt = Outcome::refused(
                    "doubtful reply: the same bytes as a reply of the last " +
                    ms_text(ms_of(horizon())) + ", and nothing came after it");
                doubt.like_another = true;
                return doubt;
            }
            if (pending_.empty()) continue;
        }
        first_ = Clock::now();
        int len = 0;
        for (;;) {
            len = rtu_reply_length(pending_.data(), pending_.size());
            if (len < 0 || (len > 0 && pending_.size() >= static_cast<std::size_t>(len))) break;
            // A reply cut short is given up after the response timeout between bytes.
            const int rc = fill(fd, 1000L * timing_.timeout_ms, failure);
            if (rc < 0) return failure;
            if (rc == 0) {
                judge_stray(pending_.data(), pending_.size(), last_byte_at_);
                pending_.clear();
                return Outcome::refused(std::strerror(ETIMEDOUT));
            }
        }
        end_ = Clock::now();
        if (len < 0) {
            // Noise: let it end, and throw it away with what came with it.
            bool noisy = false;
            if (!drain(fd, gap_us, gap_us, after_ms(end_, timing_.timeout_ms), failure, noisy))
                return failure;
            return Outcome::refused("malformed reply");
        }
        const auto size = static_cast<std::size_t>(len);
        std::vector<std::uint8_t> frame(pending_.begin(), pending_.begin() + len);
        pending_.erase(pending_.begin(), pending_.begin() + len);
        if (!crc_good(frame.data(), size)) {
            judge_stray(frame.data(), size, end_);
            return Outcome::refused("Invalid CRC");
        }
        if (seen_within(frame.data(), size, first_)) {
            // A copy of a reply of the window, to another request or to this one in an
            // earlier round. The unit's own answer, if it heard the request, is still to
            // come within its usual time; if nothing comes, the copy may be the answer
            // after all (equal blocks, or a block that did not change) and is proved in
            // parts or by asking again after a silence.
            counters_.discarded += size;
            remember(frame.data(), size, end_);
            passed_over = true;
            const Band b = band(unit);
            const auto usual = b.known ? after_ms(sent_, std::min<double>(b.hi, timing_.timeout_ms))
                                       : end_;
            deadline = std::min(deadline, usual);
            continue;
        }
        const bool unknown = unknown_within(first_);
        remember(frame.data(), size, end_);
        if (unknown) {
            // Input the line could not place came lately: this may be a copy of it.
            count_doubtful();
            return Outcome::refused("doubtful reply: input the line could not place came within " +
                                    ms_text(ms_of(horizon())) + " before it");
        }
        std::copy(frame.begin(), frame.end(), reply.bytes.begin());
        reply.length = len;
        reply.offset = 1;
        return Outcome::ok();
    }
}

// A reply that another frame follows may be the copy of an earlier reply that came just
// before the real answer: a frame known from before (a copy) is let through, anything
// else refuses the reply. A reply sooner than the unit usually answers waits for the
// unit's latest usual answer time: were it a copy, the unit's own answer would follow.
Outcome RtuFraming::prove(int fd, const ModbusRequest& request, const Reply& /*reply*/) {
    const int unit = request.unit;
    const Band b = band(unit);
    const double took = ms_between(sent_, first_);
    Clock::time_point until = end_;
    if (b.known && took < b.lo) until = after_ms(sent_, std::min<double>(b.hi, timing_.timeout_ms));
    const long gap_us = timing_.silent_interval_us;
    const auto give_up = std::max(until, Clock::now()) + std::chrono::milliseconds(timing_.timeout_ms);
    Outcome failure;
    for (;;) {
        const int rc = fill(fd, std::max(gap_us, us_until(until)), failure);
        if (rc < 0) return failure;
        if (rc == 0) break;
        if (Clock::now() >= give_up) break;
    }
    if (!pending_.empty()) {
        const bool known = judge_stray(pending_.data(), pending_.size(), last_byte_at_);
        pending_.clear();
        if (!known) {
            count_doubtful();
            return Outcome::refused("another frame followed the reply");
        }
    }
    auto& samples = turnarounds_[unit];
    samples.push_back(took);
    if (samples.size() > kTurnaroundSamples) samples.pop_front();
    settled_ = true;
    return Outcome::ok();
}

int RtuFraming::split_point(const ModbusRequest& request) const {
    if (request.function != ModbusFunction::ReadHolding || request.count < 3) return 0;
    const auto now = Clock::now();
    const auto window = horizon();
    const auto length_seen = [&](int registers) {
        const std::size_t n = 5 + 2 * static_cast<std::size_t>(registers);
        for (auto it = seen_.rbegin(); it != seen_.rend() && now - it->at <= window; ++it)
            if (it->bytes.size() == n) return true;
        return false;
    };
    // Two parts of lengths no frame of the window has: nothing on its way can be a copy
    // of their replies.
    for (int k = request.count / 2; k >= 1; --k) {
        const int rest = request.count - k;
        if (k != rest && !length_seen(k) && !length_seen(rest)) return k;
    }
    return 0;
}

void RtuFraming::recover(int fd, int unit) {
    const auto quiet_us = static_cast<long>(1000 * quiet_ms(unit));
    // Not forever on a noisy line.
    const auto give_up = Clock::now() + std::chrono::microseconds(5 * quiet_us + 1000000);
    Outcome ignored;
    bool noisy = false;
    drain(fd, quiet_us, quiet_us, give_up, ignored, noisy);
    settled_ = false;
}

namespace {

RtuFraming::Timing timing_of(const LineSettings& s, bool empty_read_is_end) {
    RtuFraming::Timing t;
    t.silent_interval_us = rtu_silent_interval_us(s);
    t.timeout_ms = s.timeout_ms;
    t.repeat_ms = s.repeat_window_ms();
    t.recovery_ms = s.recovery_ms;
    t.empty_read_is_end = empty_read_is_end;
    return t;
}

}  // namespace

RtuLine::RtuLine(const LineSettings& settings, bool empty_read_is_end)
    : QueuedLine(settings.timeout_ms, settings.retries),
      framing_(timing_of(settings, empty_read_is_end), counters()) {}

Outcome RtuLine::transact(const ModbusRequest& request, const std::vector<std::uint8_t>& pdu,
                          Reply& reply) {
    return framing_.transact(descriptor(), request, pdu, reply,
                             [this](const std::vector<std::uint8_t>& adu) { return send(adu); });
}

Outcome RtuLine::prove(const ModbusRequest& request, const Reply& reply) {
    return framing_.prove(descriptor(), request, reply);
}

void RtuLine::recover(int unit) { framing_.recover(descriptor(), unit); }

void RtuLine::forget() { framing_.forget(); }

}  // namespace runtime
