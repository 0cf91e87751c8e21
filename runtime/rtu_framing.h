#pragma once
// RTU framing as a master on a serial bus (or a transparent serial-to-Ethernet server)
// must keep it: frames told apart by the silent interval and their CRC, and replies
// proved to answer the request under way. RTU frames carry nothing that ties a reply to
// its request, and repeaters, relays and converters put copies of earlier replies on the
// line, late; so the framing remembers what it has received and when, learns each unit's
// turnaround, and takes a reply only when it cannot be a leftover. Used by the serial
// line and by RTU over TCP, each of which owns the descriptor and how a request is sent.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "runtime/line_outcome.h"
#include "runtime/line_settings.h"
#include "runtime/modbus_line.h"
#include "runtime/queued_line.h"

namespace runtime {

// 3.5 character times at the line's baud rate and framing, 1750 us above 19200 baud.
int rtu_silent_interval_us(const LineSettings& settings);

// The CRC-16 of RTU frames (polynomial 0xA001, initial 0xFFFF), low byte sent first.
std::uint16_t rtu_crc16(const std::uint8_t* p, std::size_t n);

// How long an RTU reply frame is from its first bytes: 0 while more are needed, -1 for
// bytes that cannot begin a reply.
int rtu_reply_length(const std::uint8_t* p, std::size_t n);

class RtuFraming {
public:
    struct Timing {
        int silent_interval_us = 1750;  // 3.5 character times
        int timeout_ms = 500;           // response timeout of one request
        // The longest a repeated or late reply may trail its original and still be
        // guarded against.
        int repeat_ms = 500;
        // The least silence kept after a failed request. It is derived from what can
        // still arrive (the repeat window, the unit's learnt turnaround, the silent
        // interval); a longer one may be asked for.
        int recovery_ms = 0;
        // Whether a read of no bytes means the other side has gone (a socket), or only
        // that nothing is there yet (a terminal in raw mode with no minimum count).
        bool empty_read_is_end = true;
    };

    RtuFraming(Timing timing, LineCounters& counters);

    // Sends `pdu` (unit, function, data) with its CRC through `send`, once the line has
    // been silent for the silent interval, and reads the reply's frame. A copy of a frame
    // received within the horizon is passed over while the unit's own answer may still
    // follow; a reply that may be a leftover is refused.
    Outcome transact(int fd, const ModbusRequest& request, const std::vector<std::uint8_t>& pdu,
                     Reply& reply, const std::function<Outcome(const std::vector<std::uint8_t>&)>& send);
    // Whether the reply transact() gave, of the right shape, is the answer: nothing else
    // follows it, and one sooner than the unit answers waits for the unit's latest usual
    // answer time. Learns the unit's turnaround from the replies it takes.
    Outcome prove(int fd, const ModbusRequest& request, const Reply& reply);
    // After a failed request: waits until the line has been silent for quiet_ms(unit).
    void recover(int fd, int unit);
    // Where a read whose reply had another request's bytes can be asked in two parts
    // whose replies no frame of the repeat window can be a copy of: the registers of the
    // first part, or 0.
    int split_point(const ModbusRequest& request) const;
    // Forgets what was learnt: the line was reopened.
    void forget();
    // Marks input as seen but not known (bytes flushed unread): the replies that follow
    // within the repeat window must be proved by a silence first.
    void note_unknown_input();

    // The silence kept after a failed request for `unit`, in milliseconds.
    double quiet_ms(int unit) const;
    // The repeat window in milliseconds.
    int repeat_ms() const { return timing_.repeat_ms; }

    // How many replies of a unit its usual answer time is learnt from.
    static constexpr std::size_t kTurnaroundSamples = 16;

private:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        std::vector<std::uint8_t> bytes;
        Clock::time_point at;  // when its last byte came
    };
    struct Band {
        bool known = false;
        double lo = 0, hi = 0;  // ms from the request having left to the reply's first byte
    };

    Band band(int unit) const;
    // Reads what is there into pending_, waiting up to `us`: 1 when bytes came, 0 on
    // silence, -1 with `failure` set when the line hung up.
    int fill(int fd, long us, Outcome& failure);
    // Waits `first_us`, then until the line has been silent for `us` (but gives up at `give_up`),
    // judging what comes as thrown away. False with `failure` on a hang-up.
    bool drain(int fd, long first_us, long us, Clock::time_point give_up, Outcome& failure,
               bool& noisy);
    // Judges bytes that answer nothing of ours: whole frames known from before are a
    // repeat and harmless; anything else is unknown input. True when all were known.
    bool judge_stray(const std::uint8_t* p, std::size_t n, Clock::time_point at);
    // Whether a frame of these bytes came within the horizon before `at`.
    bool seen_within(const std::uint8_t* p, std::size_t n, Clock::time_point at) const;
    // How long a frame may still have a copy on its way: the repeat window and a margin.
    Clock::duration horizon() const;
    void remember(const std::uint8_t* p, std::size_t n, Clock::time_point at);
    bool unknown_within(Clock::time_point at) const;
    void count_doubtful() { ++counters_.doubtful; }

    const Timing timing_;
    LineCounters& counters_;
    std::vector<std::uint8_t> pending_;  // read but not yet judged
    std::deque<Seen> seen_;
    std::map<int, std::deque<double>> turnarounds_;  // per unit, of accepted replies
    Clock::time_point last_byte_at_{};
    Clock::time_point unknown_at_{};  // the last input that was not a known whole frame
    bool any_unknown_ = false;
    // Whether the line has been seen silent for the silent interval since the last exchange.
    bool settled_ = false;
    int empty_reads_ = 0;
    // The exchange under way.
    Clock::time_point sent_{}, first_{}, end_{};
};

// A queued line whose frames are RTU's: the serial line and RTU over TCP. Each owns its
// descriptor and how a request is put on it; the framing is this one's.
class RtuLine : public QueuedLine {
protected:
    RtuLine(const LineSettings& settings, bool empty_read_is_end);

    // Puts one whole frame, CRC included, on the line.
    virtual Outcome send(const std::vector<std::uint8_t>& adu) = 0;
    RtuFraming& framing() { return framing_; }

private:
    Outcome transact(const ModbusRequest& request, const std::vector<std::uint8_t>& pdu,
                     Reply& reply) override;
    Outcome prove(const ModbusRequest& request, const Reply& reply) override;
    void recover(int unit) override;
    void forget() override;
    int split_point(const ModbusRequest& request) const override {
        return framing_.split_point(request);
    }

    RtuFraming framing_;
};

}  // namespace runtime
