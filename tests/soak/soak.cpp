// The serial-line soak: tarvex-sim on pseudo-terminals, injecting faults of every kind
// into a share of its answers, and on each line one device driven through the host
// runtime's controller, which starts a poll round whenever the line has gone idle. Every round a
// device starts is checked:
//
//  - it starts at register 256 (0x0100), also right after a fault;
//  - after a failed request the device asks for nothing more until the next round;
//  - a round whose 38 requests all succeed is published exactly once, with a history
//    entry equal to the message, and a round with a failure is not published at all;
//  - the published record holds that round's registers and only those: one signal in
//    every block counts the simulator's rounds from a base of its own (soak.yaml), so
//    each block must show this round's count on its own base;
//  - the device keeps polling: every round ends, and rounds complete to the end.
//
// Heap in use and resident size are measured with every line paused after a tenth of
// its rounds (and its first completed round) and again after the last, and the heap must
// not grow with the rounds. Without a sanitizer the soak runs with glibc's per-thread
// caches off, so that freed blocks count as free.
//
// Environment: TARVEX_SOAK_ROUNDS (rounds started over all lines, default 1000),
// TARVEX_SOAK_FAULT_SHARE (share of requests faulted, default 0.02),
// TARVEX_SOAK_LINES (simulator and device pairs run side by side, default enough to keep
// each below kMaxRoundsPerLine, at least 4), TARVEX_SOAK_TIMEOUT_MS (the master's
// response timeout, default 50), TARVEX_SOAK_RECOVERY_MS (the silence the line waits for
// after a failure, default twice the timeout), TARVEX_SOAK_SEED (default 1), TARVEX_SOAK_FAULTS
// (fault rules of the simulator's syntax, separated by ';', instead of the even mix),
// TARVEX_SOAK_KEEP (keep the working directory with the logs), TARVEX_SOAK_HANGUPS (times
// the hang-up phase kills and restarts its simulator, default 4; 0 skips it),
// TARVEX_SOAK_DUPLICATE_ROUNDS (rounds of the duplicate-reply phase, default 100; 0 skips it),
// TARVEX_SOAK_MISSED_ROUNDS (rounds of each case of the missed-request phase, default 6),
// TARVEX_SOAK_MISSED_WINDOW_MS (the repeat window of that phase, default 500).
//
// After the main run two phases run on a line each: the simulator killed mid-round and
// restarted on the same --pty-link path, and a relay that sends a share of the replies
// twice. Their rounds get the same checks, with the round read off each record's first
// block (a restarted simulator counts from 0 again) and checked in all the others.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "plugin/tarvex_ori_provider.h"
#include "runtime/controller.h"
#include "runtime/device_host.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEX_SOAK_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEX_SOAK_SANITIZER_HEAP 1
#endif
#ifdef TARVEX_SOAK_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBlocksPerRound = 38;
constexpr std::size_t kRecordLength = 4879;
constexpr int kRecordMessage = 5156;
constexpr std::uint16_t kRoundStart = 0x0100;
// The counters' bases in soak.yaml are 2500 apart.
constexpr std::uint64_t kMaxRoundsPerLine = 2400;
constexpr auto kRoundDeadline = std::chrono::seconds(60);

// The counters of soak.yaml, in the unit's terms: where each sits and how round R
// (the R+1-th read from 0x0100) shows on it.

enum class Show {
    kFloat,     // two registers, IEEE single, high first: base + R
    kWord,      // base + R
    kInt32,     // two registers, signed, high first: base + R (raw)
    kInt16,     // signed word: base + R (raw)
    kFixed,     // base, whatever R
    kBits,      // R & base (base is the mask of the bits there)
    kInverted,  // ~R & 0xFFFF
};

struct Counter {
    std::uint16_t address;
    Show show;
    std::int64_t base;
};

constexpr Counter kCounters[] = {
    {0x0100, Show::kFloat, 0},         {0x0154, Show::kFloat, 500000},
    {0x01A8, Show::kWord, 0},          {0x01B0, Show::kFixed, 0},
    {0x01B1, Show::kBits, 0x7},        {0x01B2, Show::kInverted, 0},
    {0x01B3, Show::kBits, 0xFFFF},     {0x01B4, Show::kBits, 0xFFFF},
    {0x01B5, Show::kInverted, 0},      {0x1000, Show::kFloat, 1000000},
    {0x1036, Show::kFloat, 1500000},   {0x106C, Show::kFloat, 2000000},
    {0x10A2, Show::kFloat, 2500000},   {0x10D8, Show::kFloat, 3000000},
    {0x110E, Show::kFloat, 3500000},   {0x1144, Show::kFloat, 4000000},
    {0x117A, Show::kFloat, 4500000},   {0x2000, Show::kFloat, 5000000},
    {0x2036, Show::kFloat, 5500000},   {0x206C, Show::kFloat, 6000000},
    {0x20A2, Show::kFloat, 6500000},   {0x20D8, Show::kFloat, 7000000},
    {0x210E, Show::kFloat, 7500000},   {0x2144, Show::kFloat, 8000000},
    {0x217A, Show::kFloat, 8500000},   {0x4000, Show::kWord, 2500},
    {0x4200, Show::kWord, 17500},      {0x4300, Show::kInt32, 100000000},
    {0x4700, Show::kInt32, 200000000}, {0x6000, Show::kWord, 5000},
    {0x6300, Show::kWord, 20000},      {0x2C00, Show::kInt16, -30000},
    {0x2D00, Show::kInt16, -20000},    {0x2900, Show::kWord, 7500},
    {0x2B00, Show::kWord, 22500},      {0x5000, Show::kWord, 10000},
    {0x5100, Show::kWord, 25000},      {0x5200, Show::kWord, 12500},
    {0x5300, Show::kWord, 27500},      {0x5400, Show::kWord, 15000},
    {0x5500, Show::kWord, 30000},
};

std::uint32_t float_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The one or two register words a counter shows in round R.
std::array<std::uint16_t, 2> expected_words(const Counter& c, std::uint64_t r) {
    const auto ri = static_cast<std::int64_t>(r);
    std::uint32_t v = 0;
    switch (c.show) {
        case Show::kFloat: v = float_bits(static_cast<float>(c.base + ri)); break;
        case Show::kInt32:
            v = static_cast<std::uint32_t>(static_cast<std::int32_t>(c.base + ri));
            break;
        case Show::kWord: return {static_cast<std::uint16_t>(c.base + ri), 0};
        case Show::kInt16:
            return {static_cast<std::uint16_t>(static_cast<std::int16_t>(c.base + ri)), 0};
        case Show::kFixed: return {static_cast<std::uint16_t>(c.base), 0};
        case Show::kBits:
            return {static_cast<std::uint16_t>(r & static_cast<std::uint64_t>(c.base)), 0};
        case Show::kInverted: return {static_cast<std::uint16_t>(~r & 0xFFFFu), 0};
    }
    return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

int words_of(Show s) { return s == Show::kFloat || s == Show::kInt32 ? 2 : 1; }

struct Config {
    std::uint64_t rounds = 1000;
    double fault_share = 0.02;
    int lines = 0;
    int timeout_ms = 50;
    int recovery_ms = 0;  // 0: twice the timeout
    std::uint64_t seed = 1;
    bool keep = false;
    int hangups = 4;                       // simulator kills of the hang-up phase
    std::uint64_t duplicate_rounds = 100;  // rounds of the duplicate phase
    std::uint64_t slow_rounds = 5;         // rounds of the slow-unit phase
    std::uint64_t repeat_rounds = 15;      // rounds of the frequent-repeat phase
    std::uint64_t missed_rounds = 6;       // rounds of each missed-request case
    int retries = 2;                       // of the line
    // The longest a repeated or late reply trails its original that the line guards
    // against: beyond the late answers the main run injects.
    int repeat_ms = 0;
};

bool env_number(const char* name, double& out) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return true;
    char* end = nullptr;
    out = std::strtod(v, &end);
    if (end == v || *end != '\0') {
        std::cerr << "soak: " << name << " is not a number: " << v << "\n";
        return false;
    }
    return true;
}

bool read_config(Config& c) {
    double rounds = static_cast<double>(c.rounds), lines = c.lines, timeout = c.timeout_ms,
           recovery = 0, seed = static_cast<double>(c.seed), keep = 0;
    if (!env_number("TARVEX_SOAK_ROUNDS", rounds) ||
        !env_number("TARVEX_SOAK_FAULT_SHARE", c.fault_share) ||
        !env_number("TARVEX_SOAK_LINES", lines) || !env_number("TARVEX_SOAK_TIMEOUT_MS", timeout) ||
        !env_number("TARVEX_SOAK_RECOVERY_MS", recovery) || !env_number("TARVEX_SOAK_SEED", seed) ||
        !env_number("TARVEX_SOAK_KEEP", keep))
        return false;
    double hangups = c.hangups, duplicate_rounds = static_cast<double>(c.duplicate_rounds),
           slow_rounds = static_cast<double>(c.slow_rounds),
           repeat_rounds = static_cast<double>(c.repeat_rounds),
           missed_rounds = static_cast<double>(c.missed_rounds);
    if (!env_number("TARVEX_SOAK_MISSED_ROUNDS", missed_rounds) || missed_rounds < 0) return false;
    c.missed_rounds = static_cast<std::uint64_t>(missed_rounds);
    if (!env_number("TARVEX_SOAK_HANGUPS", hangups) ||
        !env_number("TARVEX_SOAK_DUPLICATE_ROUNDS", duplicate_rounds) ||
        !env_number("TARVEX_SOAK_SLOW_ROUNDS", slow_rounds) ||
        !env_number("TARVEX_SOAK_REPEAT_ROUNDS", repeat_rounds) || hangups < 0 ||
        duplicate_rounds < 0 || slow_rounds < 0 || repeat_rounds < 0)
        return false;
    c.repeat_rounds = static_cast<std::uint64_t>(repeat_rounds);
    c.slow_rounds = static_cast<std::uint64_t>(slow_rounds);
    c.hangups = static_cast<int>(hangups);
    c.duplicate_rounds = static_cast<std::uint64_t>(duplicate_rounds);
    if (rounds < 1 || c.fault_share < 0 || c.fault_share > 0.5 || lines < 0 || timeout < 5) {
        std::cerr << "soak: want rounds >= 1, a fault share 0..0.5, lines >= 0, timeout >= 5 ms\n";
        return false;
    }
    c.rounds = static_cast<std::uint64_t>(rounds);
    c.timeout_ms = static_cast<int>(timeout);
    c.recovery_ms = recovery > 0 ? static_cast<int>(recovery) : 2 * c.timeout_ms;
    // The latest late answer comes 2 x recovery after its request's timeout.
    c.repeat_ms = 2 * c.recovery_ms + 50;
    c.seed = static_cast<std::uint64_t>(seed);
    c.keep = keep != 0;
    const auto needed = static_cast<int>((c.rounds + kMaxRoundsPerLine - 1) / kMaxRoundsPerLine);
    c.lines = lines > 0 ? static_cast<int>(lines) : std::max(needed, 4);
    c.lines = std::max(c.lines, needed);
    c.lines =
        static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(c.lines), c.rounds));
    return true;
}

// The fault rules for the simulator: every kind, sharing `share` of all requests evenly.
// The simulator applies the first rule that hits, so each rule's chance is conditional
// on the rules before it having missed. Late answers come in two kinds: one that arrives
// while the master still drains the line after its timeout, and one that arrives after
// it has given up and sent the next request.
std::vector<std::string> fault_texts(double share, int timeout_ms, int recovery_ms) {
    struct Kind {
        std::string fault_text;
        double weight;
    };
    const std::vector<Kind> kinds = {
        {"no_answer", 1.0},
        {"delay:ms=" + std::to_string(timeout_ms * 3 / 2), 0.5},
        {"delay:ms=" + std::to_string(timeout_ms + recovery_ms * 2), 0.5},
        {"bad_crc", 1.0},
        {"exception:code=4", 1.0},
        {"truncate", 1.0},
        {"noise:bytes=3", 1.0},
    };
    std::vector<std::string> fault_texts;
    if (share <= 0) return fault_texts;
    double before = 0;
    for (const auto& k : kinds) {
        const double s = share * k.weight / 6.0;
        char p[32];
        std::snprintf(p, sizeof p, "%.6f", s / (1.0 - before));
        fault_texts.push_back(k.fault_text +
                              (k.fault_text.find(':') == std::string::npos ? ":" : ",") + "p=" + p);
        before += s;
    }
    return fault_texts;
}

std::size_t heap_in_use() {
#ifdef TARVEX_SOAK_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // blocks in the arenas and blocks mapped on their own
#endif
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// One line: the simulator process, the serial line, the device and its host side.

struct Request {
    std::uint16_t address;
    std::uint16_t count;
};

struct LineResult {
    std::uint64_t started = 0;
    std::uint64_t completed = 0;  // rounds whose 38 requests all succeeded
    std::uint64_t published = 0;
    std::uint64_t failed = 0;            // rounds ended by a failed request
    std::uint64_t restarts_checked = 0;  // rounds after a failed one, started at 0x0100
    std::uint64_t failures = 0;          // failed requests the line reported
    std::uint64_t retries = 0;           // requests the line asked again
    std::uint64_t quarter_completed[4] = {0, 0, 0, 0};
    std::uint64_t documents_checked = 0;
    std::vector<std::string> problems;
    Json::Value sim_stats;
};

// Lets the main thread measure the heap with every line paused at the same point.
class Pauses {
public:
    explicit Pauses(int lines) : lines_(lines) {}
    // Called by a line; returns when the main thread has measured.
    void arrive() {
        std::unique_lock<std::mutex> lk(mutex_);
        const int generation = generation_;
        if (++arrived_ == lines_) cv_.notify_all();
        cv_.wait(lk, [&] { return generation_ != generation; });
    }
    // Called by the main thread: waits until every line has arrived, or has ended.
    void wait_all() {
        std::unique_lock<std::mutex> lk(mutex_);
        cv_.wait(lk, [&] { return arrived_ + ended_ >= lines_; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(mutex_);
        arrived_ = 0;
        ++generation_;
        cv_.notify_all();
    }
    void ended() {
        std::lock_guard<std::mutex> lk(mutex_);
        ++ended_;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const int lines_;
    int arrived_ = 0;
    int ended_ = 0;
    int generation_ = 0;
};

class SoakLine final : public runtime::NullHost {
public:
    SoakLine(int index, const Config& config, const fs::path& dir)
        : index_(index), config_(config), dir_(dir) {
        events_.reserve(4 * kBlocksPerRound);
        round_requests_.reserve(kBlocksPerRound + 8);
        first_sequence_.reserve(kBlocksPerRound);
        // Held from the start, so that the first document read does not count as growth.
        document_text_.reserve(256 * 1024);
    }

    bool start_simulator(const std::vector<std::string>& faults, std::string& error);
    void run(std::uint64_t rounds, Pauses& pauses);
    void stop_simulator();
    const LineResult& result() const { return result_; }
    // Published records that held this round's registers in every block.
    std::uint64_t records_ok() const { return records_ok_; }

    // Hooks of the hang-up and duplicate phases.
    void add_simulator_args(std::vector<std::string> args) { sim_args_ = std::move(args); }
    // The line opens this port instead of the simulator's own.
    void use_port(std::string port) { port_override_ = std::move(port); }
    const std::string& simulator_port() const { return port_; }
    void take_rounds_from_records() { rounds_from_record_ = true; }
    // Kills the simulator as an unplugged adapter goes, without a word.
    void kill_simulator();
    std::uint64_t rounds_started() {
        std::lock_guard<std::mutex> lk(mutex_);
        return result_.started;
    }
    std::uint64_t rounds_completed() {
        std::lock_guard<std::mutex> lk(mutex_);
        return result_.completed;
    }
    runtime::LineStatus line_status() {
        std::lock_guard<std::mutex> lk(mutex_);
        return line_ != nullptr ? line_->status() : last_status_;
    }

    // Every request, on its way to the serial line.
    void note_request(const runtime::ModbusRequest& request) {
        std::lock_guard<std::mutex> lk(mutex_);
        round_requests_.push_back(Request{static_cast<std::uint16_t>(request.address),
                                          static_cast<std::uint16_t>(request.count)});
        if (outcome_failed_) problem("a request after a failed one in the same round");
    }

    // runtime::DeviceHost: the calls the soak watches.
    bool send_sp(ZRNVDevice&, int code, const unsigned char* data, unsigned int len,
                 bool) override {
        std::lock_guard<std::mutex> lk(mutex_);
        ++published_in_round_;
        if (code != kRecordMessage || len != kRecordLength) {
            problem("a record published with code " + std::to_string(code) + " and " +
                    std::to_string(len) + " bytes");
            return true;
        }
        std::memcpy(last_record_.data(), data, kRecordLength);
        check_record(data);
        return true;
    }
    bool save_device_history(ZRNVDevice&, const unsigned char* data, unsigned int len) override {
        std::lock_guard<std::mutex> lk(mutex_);
        ++saved_in_round_;
        if (len != kRecordLength || std::memcmp(data, last_record_.data(), kRecordLength) != 0)
            problem("the history entry differs from the published record");
        return true;
    }

private:
    // The record against this round's requests: data id, then every reply's registers as
    // little-endian words in request order. Called on the line thread, under mutex_.
    void check_record(const unsigned char* record) {
        std::uint32_t id;
        std::memcpy(&id, record, sizeof id);
        if (id != data_id()) problem("a record under data id " + std::to_string(id));
        if (round_requests_.size() != kBlocksPerRound) {
            problem("a record published after " + std::to_string(round_requests_.size()) +
                    " requests");
            return;
        }
        // This line's simulator round, from 0: counted, or, where the simulator is
        // restarted under the line, read off the first block and checked in the others.
        std::uint64_t r = result_.started - 1;
        if (rounds_from_record_ && !round_from_record(record, r)) return;
        for (const Counter& c : kCounters) {
            const auto want = expected_words(c, r);
            for (int w = 0; w < words_of(c.show); ++w) {
                const long at = record_offset(static_cast<std::uint16_t>(c.address + w));
                if (at < 0) {
                    problem("register " + std::to_string(c.address + w) + " was not read");
                    return;
                }
                std::uint16_t got;
                std::memcpy(&got, record + at, sizeof got);
                if (got != want[static_cast<std::size_t>(w)]) {
                    std::ostringstream os;
                    os << "round " << r << ": register 0x" << std::hex << (c.address + w)
                       << " holds 0x" << got << ", this round's value is 0x"
                       << want[static_cast<std::size_t>(w)];
                    problem(os.str());
                    return;
                }
            }
        }
        ++records_ok_;
    }

    // The round the first block of a record shows, which must be a later one than the last
    // record's of the same simulator showed.
    bool round_from_record(const unsigned char* record, std::uint64_t& r) {
        const long at = record_offset(kCounters[0].address);
        std::uint16_t w[2];
        std::memcpy(w, record + at, sizeof w);
        const std::uint32_t bits = (std::uint32_t{w[0]} << 16) | w[1];
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!(f >= 0 && f < 1e7f) || f != std::floor(f)) {
            problem("the first block shows no round: " + std::to_string(f));
            return false;
        }
        r = static_cast<std::uint64_t>(f);
        const int generation = simulator_generation_;
        if (generation == last_generation_ && last_record_round_ >= 0 &&
            r <= static_cast<std::uint64_t>(last_record_round_))
            problem("a record of round " + std::to_string(r) + " after one of round " +
                    std::to_string(last_record_round_));
        last_generation_ = generation;
        last_record_round_ = static_cast<long long>(r);
        return true;
    }

    // Where register `a` sits in the record: in the block that starts at it, else in the
    // first block that holds it. -1 if no request of the round read it.
    long record_offset(std::uint16_t a) const {
        long offset = 4, found = -1;
        for (const Request& q : round_requests_) {
            if (a >= q.address && a < q.address + q.count) {
                const long here = offset + 2L * (a - q.address);
                if (a == q.address) return here;
                if (found < 0) found = here;
            }
            offset += 2L * q.count;
        }
        return found;
    }

    unsigned data_id() const { return 100u + static_cast<unsigned>(index_); }

    void problem(const std::string& what) {
        if (result_.problems.size() < 20)
            result_.problems.push_back("line " + std::to_string(index_) + ", round " +
                                       std::to_string(result_.started) + ": " + what);
        else if (result_.problems.size() == 20)
            result_.problems.push_back("line " + std::to_string(index_) + ": more problems");
    }

    void finish_round(std::uint64_t round, std::uint64_t rounds);
    void check_document(runtime::Controller& controller);

    const int index_;
    const Config config_;
    const fs::path dir_;
    pid_t sim_pid_ = -1;
    std::string port_;
    // For the phases that restart the simulator or put a relay before it.
    std::vector<std::string> sim_args_;
    std::string port_override_;
    // A request asked again after a fault makes the simulator count a round twice when it
    // is the round's first, so the round is read off each record's first block and
    // checked in all the others.
    bool rounds_from_record_ = true;
    runtime::Line* line_ = nullptr;  // the controller's line while rounds run
    runtime::LineStatus last_status_;
    std::atomic<int> simulator_generation_{0};
    int last_generation_ = -1;
    long long last_record_round_ = -1;

    std::mutex mutex_;
    std::vector<Request> round_requests_;  // requests of the round under way
    std::vector<int> events_;              // outcomes of the round: 1 reply, 0 failure
    std::vector<Request> first_sequence_;  // the requests of the first completed round
    bool outcome_failed_ = false;
    bool last_round_failed_ = false;
    int published_in_round_ = 0;
    int saved_in_round_ = 0;
    std::uint64_t records_ok_ = 0;
    std::array<unsigned char, kRecordLength> last_record_{};
    std::string document_text_;
    LineResult result_;
};

bool SoakLine::start_simulator(const std::vector<std::string>& faults, std::string& error) {
    const fs::path path_file = dir_ / ("line" + std::to_string(index_) + ".path");
    const fs::path stats_file = dir_ / ("line" + std::to_string(index_) + ".stats.json");
    const fs::path log_file = dir_ / ("line" + std::to_string(index_) + ".sim.log");
    std::vector<std::string> args = {TARVEX_SIM_PROGRAM,
                                     "--scenario",
                                     TARVEX_SOAK_SCENARIO,
                                     "--seed",
                                     std::to_string(config_.seed * 1000 + index_),
                                     "--path-file",
                                     path_file.string(),
                                     "--stats-file",
                                     stats_file.string()};
    for (const auto& f : faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    args.insert(args.end(), sim_args_.begin(), sim_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawn(&sim_pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        sim_pid_ = -1;
        return false;
    }
    // The simulator writes the path once it serves.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        std::ifstream in(path_file);
        std::string path;
        if (std::getline(in, path) && !path.empty()) {
            port_ = path;
            break;
        }
        int status = 0;
        if (waitpid(sim_pid_, &status, WNOHANG) == sim_pid_) {
            sim_pid_ = -1;
            error = "the simulator ended before serving; see " + log_file.string();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_.empty()) {
        error = "the simulator did not serve within 20 s";
        return false;
    }
    ++simulator_generation_;
    return true;
}

void SoakLine::kill_simulator() {
    if (sim_pid_ <= 0) return;
    kill(sim_pid_, SIGKILL);
    int status = 0;
    waitpid(sim_pid_, &status, 0);
    sim_pid_ = -1;
    port_.clear();
    // Left behind by the killed simulator; the next one writes its own. The link goes
    // too, as an unplugged adapter's device node does: left dangling, it would name
    // whatever pseudo-terminal gets the number next, another program's.
    fs::remove(dir_ / ("line" + std::to_string(index_) + ".path"));
    for (std::size_t i = 0; i + 1 < sim_args_.size(); ++i)
        if (sim_args_[i] == "--pty-link") fs::remove(sim_args_[i + 1]);
}

void SoakLine::stop_simulator() {
    if (sim_pid_ <= 0) return;
    kill(sim_pid_, SIGTERM);
    int status = 0;
    waitpid(sim_pid_, &status, 0);
    sim_pid_ = -1;
    std::ifstream in(dir_ / ("line" + std::to_string(index_) + ".stats.json"));
    Json::Value stats;
    if (in && Json::Reader().parse(in, stats)) result_.sim_stats = stats;
    else problem("no statistics from the simulator");
}

void SoakLine::run(std::uint64_t rounds, Pauses& pauses) {
    runtime::Controller controller(*this);
    controller.on_request = [this](SPModbus&, const runtime::ModbusRequest& request) {
        note_request(request);
    };
    controller.on_reply = [this](SPModbus&, const runtime::ModbusRequest&) {
        std::lock_guard<std::mutex> lk(mutex_);
        events_.push_back(1);
    };
    controller.on_failure = [this](SPModbus&, const runtime::LineFailure&) {
        std::lock_guard<std::mutex> lk(mutex_);
        events_.push_back(0);
        outcome_failed_ = true;
    };

    // The device as a controller gets it: from the provider, configured, bound.
    TARVEX_ORIProvider provider;
    std::unique_ptr<VDeviceInterface> made(provider.create());
    std::unique_ptr<SPModbus> dev(dynamic_cast<SPModbus*>(made.get()));
    made.release();
    runtime::DeviceConfig config;
    config.data_id = data_id();
    Json::Reader().parse(R"({"appSetting": {"b_mode": 1}})", config.settings);
    const std::size_t index = controller.add_device(std::move(dev), config);
    Json::Value line(Json::objectValue);
    line["port"] = port_override_.empty() ? port_ : port_override_;
    line["timeout_ms"] = config_.timeout_ms;
    line["recovery_ms"] = config_.recovery_ms;
    line["retries"] = config_.retries;
    line["repeat_ms"] = config_.repeat_ms;
    std::string error;
    if (!controller.resolve_line(index, line, error) || !controller.open_lines(error)) {
        problem("cannot open the line: " + error);
        pauses.ended();
        return;
    }
    controller.init_devices();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        line_ = controller.device(index).bound_line;
    }

    // The heap is first measured once a tenth of the rounds has run and the device has
    // completed a round, so that its signal document has been built.
    const std::uint64_t warm = std::max<std::uint64_t>(1, rounds / 10);
    bool measured_warm = false;
    for (std::uint64_t round = 1; round <= rounds; ++round) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            ++result_.started;
            round_requests_.clear();
            events_.clear();
            outcome_failed_ = false;
            published_in_round_ = 0;
            saved_in_round_ = 0;
        }
        if (controller.run_round(kRoundDeadline).status != runtime::RoundStatus::Ended) {
            std::lock_guard<std::mutex> lk(mutex_);
            problem("the round did not end within 60 s: the device stopped polling");
            break;
        }
        finish_round(round, rounds);
        if (round % 50 == 0) check_document(controller);
        if (!measured_warm && ((round >= warm && result_.completed > 0) || round == rounds)) {
            pauses.arrive();
            measured_warm = true;
        }
        if (round == rounds) pauses.arrive();
    }
    result_.failures = controller.line_failures();
    controller.close_lines();
    {
        // The lines stay with the controller until it goes, at the end of this call.
        std::lock_guard<std::mutex> lk(mutex_);
        if (line_ != nullptr) last_status_ = line_->status();
        result_.retries = last_status_.retries;
        line_ = nullptr;
    }
    pauses.ended();
}

// What one round did, from its requests and outcomes. Runs on this line's thread with the
// line idle.
void SoakLine::finish_round(std::uint64_t round, std::uint64_t rounds) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (round_requests_.empty() || round_requests_.front().address != kRoundStart) {
        problem("the round did not start at register 256");
    } else if (last_round_failed_) {
        ++result_.restarts_checked;
    }
    if (events_.size() != round_requests_.size())
        problem(std::to_string(round_requests_.size()) + " requests but " +
                std::to_string(events_.size()) + " outcomes");
    const bool failed = std::find(events_.begin(), events_.end(), 0) != events_.end();
    if (failed) {
        ++result_.failed;
        if (events_.back() != 0) problem("the round went on after a failed request");
        if (published_in_round_ != 0) problem("a round with a failed request was published");
    } else {
        if (round_requests_.size() != kBlocksPerRound)
            problem("a round of " + std::to_string(round_requests_.size()) + " requests");
        ++result_.completed;
        ++result_.quarter_completed[std::min<std::uint64_t>(3, (round - 1) * 4 / rounds)];
        if (published_in_round_ != 1 || saved_in_round_ != 1)
            problem("a completed round published " + std::to_string(published_in_round_) +
                    " times, saved " + std::to_string(saved_in_round_) + " times");
        if (first_sequence_.empty()) {
            first_sequence_ = round_requests_;
        } else if (!std::equal(first_sequence_.begin(), first_sequence_.end(),
                               round_requests_.begin(), round_requests_.end(),
                               [](const Request& a, const Request& b) {
                                   return a.address == b.address && a.count == b.count;
                               })) {
            problem("a round read other blocks than the first completed one");
        }
    }
    result_.published += static_cast<std::uint64_t>(published_in_round_);
    last_round_failed_ = failed;
}

// Between rounds the host may read the document: it shows a published round's count.
void SoakLine::check_document(runtime::Controller& controller) {
    std::string& text = document_text_;
    std::lock_guard<std::mutex> lk(mutex_);
    std::string error;
    if (!controller.fetch_document(0, text, error)) return problem(error);
    Json::Value doc;
    if (!Json::Reader().parse(text.data(), text.data() + text.size(), doc))
        return problem("code 801 handed out text that is not JSON");
    if (doc.isNull()) return;  // no round completed yet
    // The simulator's round, as the records show it: no later one than the last record's
    // (a first block asked again makes the simulator count a round more than was started).
    const double shown = doc["A面进线A相电压"].asDouble();
    if (shown < 0 || shown > static_cast<double>(last_record_round_))
        problem("the document shows round " + std::to_string(shown) + ", the last record " +
                std::to_string(last_record_round_));
    ++result_.documents_checked;
}

std::string megabytes(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f MiB", bytes / (1024.0 * 1024.0));
    return buf;
}

// A line on its own, run without the heap measurements' pauses.
void run_unpaused(SoakLine& line, std::uint64_t rounds) {
    Pauses pauses(1);
    std::thread t([&] { line.run(rounds, pauses); });
    for (int i = 0; i < 2; ++i) {
        pauses.wait_all();
        pauses.release();
    }
    t.join();
}

// What a phase found, for the report and the verdict.
struct PhaseReport {
    LineResult result;
    std::vector<std::string> problems;
    std::string figures;
};

void check_rounds(const LineResult& r, PhaseReport& report) {
    report.problems.insert(report.problems.end(), r.problems.begin(), r.problems.end());
    if (r.completed == 0) report.problems.push_back("no round completed");
    if (r.published != r.completed)
        report.problems.push_back("published " + std::to_string(r.published) + " of " +
                                  std::to_string(r.completed) + " completed rounds");
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The simulator killed mid-round and restarted on the same --pty-link path, as an adapter
// unplugged and plugged back: the round under way fails and is not published, the line
// reopens by itself and rounds complete again, each record holding one round's registers.
PhaseReport hangup_phase(const Config& config, const fs::path& dir, int hangups) {
    PhaseReport report;
    SoakLine line(config.lines, config, dir);
    const std::string link = (dir / "unplugged-port").string();
    line.add_simulator_args({"--pty-link", link});
    line.use_port(link);
    line.take_rounds_from_records();
    std::string error;
    if (!line.start_simulator({}, error)) {
        report.problems.push_back("hang-up phase: " + error);
        return report;
    }
    std::atomic<bool> rounds_over{false};
    int done = 0;
    std::uint64_t completed_before_last = 0;
    std::vector<double> reopened_after;
    std::thread unplugger([&] {
        std::uint64_t seed = config.seed * 7919 + 17;
        const auto next = [&seed](int below) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(below));
        };
        for (int k = 0; k < hangups && !rounds_over; ++k) {
            const std::uint64_t from = line.rounds_completed();
            if (!wait_until([&] { return rounds_over || line.rounds_completed() >= from + 3; },
                            std::chrono::seconds(60)))
                break;
            if (rounds_over) break;
            // Somewhere inside a round: a round takes some 150 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(next(150)));
            line.kill_simulator();
            // Away for a while, the path left dangling, then back under the same path.
            std::this_thread::sleep_for(std::chrono::milliseconds(next(1500)));
            std::string why;
            if (!line.start_simulator({}, why)) {
                report.problems.push_back("hang-up phase: " + why);
                break;
            }
            const auto back = Clock::now();
            ++done;
            completed_before_last = line.rounds_completed();
            const auto reopened = [&] {
                return line.line_status().reconnects >= static_cast<std::uint64_t>(done);
            };
            if (!wait_until(reopened, std::chrono::seconds(30))) {
                report.problems.push_back("hang-up phase: the line did not reopen within 30 s");
                break;
            }
            reopened_after.push_back(std::chrono::duration<double>(Clock::now() - back).count());
        }
    });
    run_unpaused(line, static_cast<std::uint64_t>(60 * hangups + 30));
    rounds_over = true;
    unplugger.join();
    line.stop_simulator();

    report.result = line.result();
    check_rounds(report.result, report);
    const runtime::LineStatus status = line.line_status();
    if (done < hangups)
        report.problems.push_back("hang-up phase: " + std::to_string(done) + " of " +
                                  std::to_string(hangups) + " unplugs done");
    const auto unplugs = static_cast<std::uint64_t>(done);
    if (status.hangups != unplugs || status.reconnects != unplugs)
        report.problems.push_back("hang-up phase: " + std::to_string(done) + " unplugs, but " +
                                  std::to_string(status.hangups) + " hang-ups and " +
                                  std::to_string(status.reconnects) + " reconnects");
    if (report.result.completed <= completed_before_last)
        report.problems.push_back("hang-up phase: no round completed after the last replug");
    double slowest = 0, quickest = 1e9;
    for (double s : reopened_after) {
        slowest = std::max(slowest, s);
        quickest = std::min(quickest, s);
    }
    std::ostringstream os;
    os << "hang-ups " << done << ", reconnects " << status.reconnects << ", rounds started "
       << report.result.started << ", completed and published " << report.result.completed
       << ", failed " << report.result.failed;
    if (!reopened_after.empty())
        os << "; the line was up again " << quickest << " to " << slowest
           << " s after the simulator came back";
    report.figures = os.str();
    return report;
}

// A relay between the simulator's pseudo-terminal and one of its own, as a misbehaving
// repeater or gateway: it passes every frame on and sends a share of the replies a second
// time D ms later. Short delays fall within the line's silent interval; long ones land in
// later exchanges.
class DuplicatingRelay {
public:
    struct Delay {
        int ms;
        double share;
        int ms_max = 0;  // when above ms, each copy's delay is drawn from ms to ms_max
    };

    ~DuplicatingRelay() { stop(); }

    bool start(const std::string& sim_port, std::vector<Delay> delays, std::uint64_t seed,
               std::string& error) {
        delays_ = std::move(delays);
        seed_ = seed;
        unit_side_ = ::open(sim_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        host_side_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (unit_side_ < 0 || host_side_ < 0 || ::grantpt(host_side_) != 0 ||
            ::unlockpt(host_side_) != 0) {
            error = std::string("relay: ") + std::strerror(errno);
            return false;
        }
        for (int fd : {unit_side_, host_side_}) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        host_port_ = ::ptsname(host_side_);
        thread_ = std::thread([this] { relay(); });
        return true;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int* fd : {&unit_side_, &host_side_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
    const std::string& host_port() const { return host_port_; }
    std::uint64_t replies() const { return replies_; }
    const std::map<int, std::uint64_t>& repeated() const { return repeated_; }

private:
    struct Planned {
        Clock::time_point due;
        std::vector<std::uint8_t> frame;
    };

    double chance() {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed_ >> 11) / 9007199254740992.0;
    }

    // The length of the reply frame at the front of `b`, 0 while it cannot be told yet.
    static std::size_t frame_length(const std::vector<std::uint8_t>& b) {
        if (b.size() < 3) return 0;
        if (b[1] & 0x80) return 5;
        if (b[1] == 3) return 5u + b[2];
        return 8;
    }

    void relay() {
        std::vector<std::uint8_t> from_unit;
        std::vector<Planned> planned;
        std::uint8_t buf[512];
        while (!stop_) {
            const auto now = Clock::now();
            std::vector<std::uint8_t> out;
            for (auto it = planned.begin(); it != planned.end();) {
                if (it->due <= now) {
                    out.insert(out.end(), it->frame.begin(), it->frame.end());
                    it = planned.erase(it);
                } else {
                    ++it;
                }
            }
            pollfd p[2] = {{host_side_, POLLIN, 0}, {unit_side_, POLLIN, 0}};
            ::poll(p, 2, out.empty() ? 1 : 0);
            if (p[0].revents & POLLIN) {
                const ssize_t n = ::read(host_side_, buf, sizeof buf);
                if (n > 0 && ::write(unit_side_, buf, static_cast<std::size_t>(n)) < 0) break;
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::read(unit_side_, buf, sizeof buf);
                if (n > 0) from_unit.insert(from_unit.end(), buf, buf + n);
            }
            for (std::size_t len;
                 (len = frame_length(from_unit)) != 0 && from_unit.size() >= len;) {
                const auto end = from_unit.begin() + static_cast<long>(len);
                std::vector<std::uint8_t> frame(from_unit.begin(), end);
                from_unit.erase(from_unit.begin(), end);
                out.insert(out.end(), frame.begin(), frame.end());
                ++replies_;
                double roll = chance();
                for (const Delay& d : delays_) {
                    if (roll < d.share) {
                        const int ms = d.ms_max > d.ms
                                           ? d.ms + static_cast<int>(chance() * (d.ms_max - d.ms + 1))
                                           : d.ms;
                        planned.push_back({Clock::now() + std::chrono::milliseconds(ms), frame});
                        ++repeated_[d.ms];
                        break;
                    }
                    roll -= d.share;
                }
            }
            if (!out.empty() && ::write(host_side_, out.data(), out.size()) < 0 && errno != EAGAIN)
                break;
        }
    }

    std::vector<Delay> delays_;
    std::uint64_t seed_ = 1;
    int unit_side_ = -1;
    int host_side_ = -1;
    std::string host_port_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> replies_{0};
    std::map<int, std::uint64_t> repeated_;
    std::thread thread_;
};

// Replies sent twice through the relay: a repeat within the silent interval (most of
// them) leaves the round intact; a later one may fail a request, and so its round, but is
// never taken for another block's data.
PhaseReport duplicate_phase(const Config& config, const fs::path& dir, std::uint64_t rounds) {
    PhaseReport report;
    SoakLine line(config.lines + 1, config, dir);
    std::string error;
    if (!line.start_simulator({}, error)) {
        report.problems.push_back("duplicate phase: " + error);
        return report;
    }
    DuplicatingRelay relay;
    // The silent interval at the line's 9600 baud is 3.6 ms; a relay repeating replies 4 ms
    // later once let other blocks' registers into published rounds.
    const std::vector<DuplicatingRelay::Delay> delays = {
        {0, 0.10}, {1, 0.10}, {2, 0.10}, {4, 0.004}, {5, 0.004}, {10, 0.004}, {40, 0.004}};
    if (!relay.start(line.simulator_port(), delays, config.seed, error)) {
        report.problems.push_back("duplicate phase: " + error);
        return report;
    }
    line.use_port(relay.host_port());
    run_unpaused(line, rounds);
    relay.stop();
    line.stop_simulator();

    report.result = line.result();
    check_rounds(report.result, report);
    std::uint64_t repeated = 0;
    std::ostringstream os;
    os << "replies " << relay.replies() << ", sent twice";
    for (const auto& [ms, n] : relay.repeated()) {
        os << " " << n << " after " << ms << " ms,";
        repeated += n;
    }
    if (repeated == 0) report.problems.push_back("duplicate phase: no reply was sent twice");
    os << " rounds started " << report.result.started << ", completed and published "
       << report.result.completed << ", failed " << report.result.failed
       << ", bytes the line threw away " << line.line_status().discarded_bytes;
    report.figures = os.str();
    return report;
}

// The simulator's own repeat (its "dup" fault): the copy goes out before it reads the
// next request, so the copy always comes just before the next answer. 30 % of the
// 24-register blocks' replies are repeated 4 ms later, as a relay did that once let other
// blocks' registers into published rounds, and a fifth of the others 1 ms later, inside
// the silent interval.
PhaseReport simulator_duplicate_phase(const Config& config, const fs::path& dir,
                                      std::uint64_t rounds) {
    PhaseReport report;
    SoakLine line(config.lines + 2, config, dir);
    std::string error;
    if (!line.start_simulator({"dup:p=0.3,ms=4,start=0x4000/0x4200", "dup:p=0.2,ms=1"}, error)) {
        report.problems.push_back("simulator duplicate phase: " + error);
        return report;
    }
    run_unpaused(line, rounds);
    line.stop_simulator();

    report.result = line.result();
    check_rounds(report.result, report);
    const std::uint64_t repeated = report.result.sim_stats["faults"]["dup"].asUInt64();
    if (repeated == 0) report.problems.push_back("the simulator repeated no reply");
    std::ostringstream os;
    os << "requests " << report.result.sim_stats["requests"].asUInt64() << ", replies repeated "
       << repeated << ", rounds started " << report.result.started << ", completed and published "
       << report.result.completed << ", failed " << report.result.failed
       << ", bytes the line threw away " << line.line_status().discarded_bytes;
    report.figures = os.str();
    return report;
}

// A unit that takes 30 to 100 ms to answer, with repeats of its replies that arrive
// while it still works on the next request (15 ms), around its answer (60 ms), or long
// after it (250 and 500 ms), as a repeater on a slow bus sends them. Every round is
// published once or not at all, none with another block's registers, and most complete.
PhaseReport slow_unit_phase(const Config& config, const fs::path& dir, std::uint64_t rounds) {
    PhaseReport report;
    Config slow = config;
    slow.timeout_ms = 300;
    slow.recovery_ms = 150;
    slow.repeat_ms = 500;  // the latest of its repeats
    SoakLine line(config.lines + 3, slow, dir);
    line.add_simulator_args({"--turnaround", "30-100"});
    std::string error;
    if (!line.start_simulator(
            {"dup:p=0.05,ms=15", "dup:p=0.05,ms=60", "dup:p=0.03,ms=250", "dup:p=0.02,ms=500"},
            error)) {
        report.problems.push_back("slow-unit phase: " + error);
        return report;
    }
    run_unpaused(line, rounds);
    line.stop_simulator();
    report.result = line.result();
    check_rounds(report.result, report);
    const Json::Value& stats = report.result.sim_stats;
    const std::uint64_t repeated = stats["faults"]["dup"].asUInt64();
    if (repeated == 0) report.problems.push_back("the simulator repeated no reply");
    // The simulator's own count of rounds it served to the end bounds what was published.
    if (report.result.published > stats["rounds_complete"].asUInt64())
        report.problems.push_back("more rounds published than the simulator served");
    if (2 * report.result.completed < report.result.started)
        report.problems.push_back("fewer than half of the rounds completed");
    const runtime::LineStatus status = line.line_status();
    std::ostringstream os;
    os << "requests " << stats["requests"].asUInt64() << ", replies repeated " << repeated
       << ", rounds started " << report.result.started << ", completed and published "
       << report.result.completed << ", failed " << report.result.failed << ", asked again "
       << status.retries << ", doubtful replies refused " << status.doubtful_replies;
    report.figures = os.str();
    return report;
}

// 30 % of the replies repeated 8 ms later, after the next request has gone out: each
// repeat spoils the next exchange, which is asked again, and at least 80 % of the rounds
// are saved.
PhaseReport frequent_repeat_phase(const Config& config, const fs::path& dir, std::uint64_t rounds) {
    PhaseReport report;
    SoakLine line(config.lines + 4, config, dir);
    std::string error;
    if (!line.start_simulator({"dup:p=0.3,ms=8"}, error)) {
        report.problems.push_back("frequent-repeat phase: " + error);
        return report;
    }
    run_unpaused(line, rounds);
    line.stop_simulator();
    report.result = line.result();
    check_rounds(report.result, report);
    if (10 * report.result.completed < 8 * report.result.started)
        report.problems.push_back("fewer than 80 % of the rounds saved");
    const runtime::LineStatus status = line.line_status();
    std::ostringstream os;
    os << "replies repeated " << report.result.sim_stats["faults"]["dup"].asUInt64()
       << ", rounds started " << report.result.started << ", completed and published "
       << report.result.completed << ", failed " << report.result.failed << ", asked again "
       << status.retries << ", doubtful replies refused " << status.doubtful_replies;
    report.figures = os.str();
    return report;
}


// The field report's worst cases, through the relay: the unit misses 5 % of the requests
// while 30 % of its replies are sent again 0 to 500 ms later, for a unit that answers at
// once, one that takes 30 ms and one that takes 20 to 120 ms. A copy that lands in the
// band of a request the unit missed has the right shape; no row may hold another block's
// data (every block of every published record shows this round's count), no more rounds
// may be published than the simulator served, and rounds must still be saved.
PhaseReport missed_request_phase(const Config& config, const fs::path& dir,
                                 std::uint64_t rounds) {
    struct Case {
        const char* name;
        std::vector<std::string> unit;
    };
    const Case cases[] = {{"fast unit", {}},
                          {"unit at 30 ms", {"--turnaround", "30"}},
                          {"jittered unit 20-120 ms", {"--turnaround", "20-120"}}};
    PhaseReport report;
    Config bench = config;
    bench.timeout_ms = 500;  // the bench settings
    bench.recovery_ms = 0;
    bench.repeat_ms = 500;   // the copies' longest delay
    // TARVEX_SOAK_MISSED_WINDOW_MS guards against less, to measure what is left then.
    double window = bench.repeat_ms;
    if (env_number("TARVEX_SOAK_MISSED_WINDOW_MS", window) && window > 0)
        bench.repeat_ms = static_cast<int>(window);
    struct Run {
        std::unique_ptr<SoakLine> line;
        DuplicatingRelay relay;
        double seconds = 0;
    };
    std::vector<Run> runs(std::size(cases));
    std::string error;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].line = std::make_unique<SoakLine>(config.lines + 5 + static_cast<int>(i), bench, dir);
        runs[i].line->add_simulator_args(cases[i].unit);
        if (!runs[i].line->start_simulator({"no_answer:p=0.05"}, error) ||
            !runs[i].relay.start(runs[i].line->simulator_port(), {{0, 0.3, 500}},
                                 config.seed + i, error)) {
            report.problems.push_back(std::string(cases[i].name) + ": " + error);
            return report;
        }
        runs[i].line->use_port(runs[i].relay.host_port());
    }
    std::vector<std::thread> threads;
    for (Run& run : runs)
        threads.emplace_back([&run, rounds] {
            const auto start = Clock::now();
            run_unpaused(*run.line, rounds);
            run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        });
    for (auto& t : threads) t.join();
    std::ostringstream os;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Run& run = runs[i];
        run.relay.stop();
        run.line->stop_simulator();
        PhaseReport one;
        const LineResult& r = run.line->result();
        check_rounds(r, one);
        const Json::Value& stats = r.sim_stats;
        if (r.published > stats["rounds_complete"].asUInt64())
            one.problems.push_back("more rounds published than the simulator served");
        if (stats["faults"]["no_answer"].asUInt64() == 0)
            one.problems.push_back("the simulator missed no request");
        for (const auto& p : one.problems) report.problems.push_back(std::string(cases[i].name) + ": " + p);
        std::uint64_t copies = 0;
        for (const auto& [ms, n] : run.relay.repeated()) copies += n;
        const runtime::LineStatus status = run.line->line_status();
        os << (i == 0 ? "" : "; ") << cases[i].name << ": requests " << stats["requests"].asUInt64()
           << ", missed " << stats["faults"]["no_answer"].asUInt64() << ", replies "
           << run.relay.replies() << ", sent again " << copies << ", rounds started " << r.started
           << ", saved " << r.completed << " (" << std::fixed << std::setprecision(1)
           << 60.0 * static_cast<double>(r.completed) / run.seconds << " a minute)"
           << std::defaultfloat << ", rows with another block's or round's data "
           << r.published - run.line->records_ok() << ", asked again " << status.retries << ", doubtful replies "
           << status.doubtful_replies;
        report.result.started += r.started;
        report.result.completed += r.completed;
        report.result.published += r.published;
    }
    report.figures = os.str();
    return report;
}
}  // namespace

// glibc's per-thread caches keep freed blocks counted as in use, by a varying amount
// per thread; the soak turns them off, which takes a fresh start of the process.
void without_thread_caches(char** argv) {
#ifndef TARVEX_SOAK_SANITIZER_HEAP
    constexpr const char* kTunable = "glibc.malloc.tcache_count=0";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, kTunable) != nullptr) return;
    std::string value = tunables != nullptr && *tunables != '\0'
                            ? std::string(tunables) + ":" + kTunable
                            : std::string(kTunable);
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("soak: cannot restart without thread caches");
#else
    (void)argv;
#endif
}

int main(int, char** argv) {
    without_thread_caches(argv);
    Config config;
    if (!read_config(config)) return 2;

    char tmpl[] = "/tmp/tarvex-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("soak: mkdtemp");
        return 2;
    }
    const fs::path dir = tmpl;
    // The example rule files, found as a controller finds them: profile 1 then evaluates
    // its rules every round.
    fs::copy(fs::path(TARVEX_SOURCE_DIR) / "examples" / "ini", dir / "ini",
             fs::copy_options::recursive);
    fs::current_path(dir);
    // The plug-in and the line log every round; that goes to a file, the report to stderr.
    const int log_fd =
        ::open((dir / "soak-stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log_fd >= 0) {
        ::dup2(log_fd, STDOUT_FILENO);
        ::close(log_fd);
    }

    auto faults = fault_texts(config.fault_share, config.timeout_ms, config.recovery_ms);
    // TARVEX_SOAK_FAULTS replaces the rules: simulator fault fault_texts separated by ';'.
    if (const char* own = std::getenv("TARVEX_SOAK_FAULTS"); own != nullptr && *own != '\0') {
        faults.clear();
        std::stringstream fault_texts(own);
        for (std::string f; std::getline(fault_texts, f, ';');)
            if (!f.empty()) faults.push_back(f);
    }
    std::cerr << "soak: " << config.rounds << " rounds on " << config.lines
              << " lines, share of requests faulted " << config.fault_share << ", master timeout "
              << config.timeout_ms << " ms, recovery " << config.recovery_ms << " ms, in " << dir
              << "\n";
    for (const auto& f : faults) std::cerr << "soak: fault " << f << "\n";

    std::vector<std::unique_ptr<SoakLine>> lines;
    bool ok = true;
    // Every simulator starts before any line is opened, so none inherits another's port.
    for (int i = 0; i < config.lines; ++i) {
        lines.push_back(std::make_unique<SoakLine>(i, config, dir));
        std::string error;
        if (!lines.back()->start_simulator(faults, error)) {
            std::cerr << "soak: line " << i << ": " << error << "\n";
            ok = false;
            break;
        }
    }

    Pauses pauses(static_cast<int>(lines.size()));
    std::size_t heap_warm = 0, heap_end = 0, rss_warm = 0, rss_end = 0;
    const auto started = Clock::now();
    double seconds = 0;
    if (ok) {
        std::vector<std::thread> threads;
        const std::uint64_t per_line = config.rounds / lines.size();
        const std::uint64_t extra = config.rounds % lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::uint64_t n = per_line + (i < extra ? 1 : 0);
            threads.emplace_back([&, i, n] { lines[i]->run(n, pauses); });
        }
        pauses.wait_all();
        heap_warm = heap_in_use();
        rss_warm = resident_bytes();
        pauses.release();
        pauses.wait_all();
        heap_end = heap_in_use();
        rss_end = resident_bytes();
        pauses.release();
        for (auto& t : threads) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
    }
    for (auto& l : lines) l->stop_simulator();

    // The phases after the main run, each on a line of its own.
    std::vector<std::pair<std::string, PhaseReport>> phases;
    if (ok && config.hangups > 0)
        phases.emplace_back("hang-up and reconnect", hangup_phase(config, dir, config.hangups));
    if (ok && config.duplicate_rounds > 0) {
        phases.emplace_back("duplicate replies",
                            duplicate_phase(config, dir, config.duplicate_rounds));
        phases.emplace_back("duplicate replies from the simulator",
                            simulator_duplicate_phase(config, dir, config.duplicate_rounds));
    }
    if (ok && config.repeat_rounds > 0)
        phases.emplace_back("30 % of replies repeated 8 ms later",
                            frequent_repeat_phase(config, dir, config.repeat_rounds));
    if (ok && config.missed_rounds > 0)
        phases.emplace_back("missed requests and copies 0-500 ms late",
                            missed_request_phase(config, dir, config.missed_rounds));
    if (ok && config.slow_rounds > 0)
        phases.emplace_back("slow unit and late repeats",
                            slow_unit_phase(config, dir, config.slow_rounds));

    // Totals over the lines.
    LineResult total;
    std::uint64_t sim_requests = 0, faults_injected = 0;
    std::map<std::string, std::uint64_t> by_kind;
    std::vector<std::string> problems;
    for (const auto& l : lines) {
        const LineResult& r = l->result();
        total.started += r.started;
        total.completed += r.completed;
        total.published += r.published;
        total.failed += r.failed;
        total.restarts_checked += r.restarts_checked;
        total.failures += r.failures;
        total.retries += r.retries;
        total.documents_checked += r.documents_checked;
        for (int q = 0; q < 4; ++q) total.quarter_completed[q] += r.quarter_completed[q];
        problems.insert(problems.end(), r.problems.begin(), r.problems.end());
        sim_requests += r.sim_stats["requests"].asUInt64();
        for (const auto& kind : r.sim_stats["faults"].getMemberNames()) {
            by_kind[kind] += r.sim_stats["faults"][kind].asUInt64();
            faults_injected += r.sim_stats["faults"][kind].asUInt64();
        }
    }

    if (ok) {
        if (total.started != config.rounds) problems.push_back("not every round was started");
        if (total.published != total.completed)
            problems.push_back("published " + std::to_string(total.published) + " of " +
                               std::to_string(total.completed) + " completed rounds");
        if (total.completed == 0) problems.push_back("no round completed");
        // Rounds must complete to the end; where some are expected in every quarter of the
        // run, every quarter must have some.
        const double p_complete = std::pow(1.0 - config.fault_share, kBlocksPerRound);
        if (p_complete * static_cast<double>(config.rounds) / 4 >= 20)
            for (int q = 0; q < 4; ++q)
                if (total.quarter_completed[q] == 0)
                    problems.push_back("no round completed in quarter " + std::to_string(q + 1));
        if (config.fault_share > 0 && faults_injected == 0)
            problems.push_back("the simulator injected no fault");
        // Every fault is either asked again or fails its request.
        if (total.failures + total.retries < faults_injected)
            problems.push_back(
                "the line reported fewer failures and retries than faults were "
                "injected");
    }
    // The heap must not grow with the rounds: what the last nine tenths of them added.
    const long long heap_growth =
        static_cast<long long>(heap_end) - static_cast<long long>(heap_warm);
    constexpr long long kHeapSlack = 16 * 1024;
    if (ok && heap_growth > kHeapSlack)
        problems.push_back("the heap grew by " + std::to_string(heap_growth) +
                           " bytes over the rounds");

    std::cerr << "soak: rounds started " << total.started << ", completed " << total.completed
              << ", published " << total.published << ", ended by a fault " << total.failed
              << ", restarts at register 256 after a fault " << total.restarts_checked << "\n"
              << "soak: requests " << sim_requests << ", faults injected " << faults_injected;
    for (const auto& [kind, n] : by_kind) std::cerr << " " << kind << "=" << n;
    std::cerr << ", failed requests seen by the master " << total.failures << ", asked again "
              << total.retries << "\n"
              << "soak: completed per quarter " << total.quarter_completed[0] << " "
              << total.quarter_completed[1] << " " << total.quarter_completed[2] << " "
              << total.quarter_completed[3] << ", documents checked " << total.documents_checked
              << "\n"
              << "soak: heap in use after a tenth of the rounds " << heap_warm << " B, after all "
              << heap_end << " B (" << (heap_growth >= 0 ? "+" : "") << heap_growth
              << " B); resident " << megabytes(static_cast<double>(rss_warm)) << " -> "
              << megabytes(static_cast<double>(rss_end)) << "\n";
    if (seconds > 0)
        std::cerr << "soak: " << seconds << " s, " << static_cast<double>(total.started) / seconds
                  << " rounds/s over " << lines.size() << " lines\n";
    for (const auto& [name, phase] : phases) {
        std::cerr << "soak: " << name << ": " << phase.figures << "\n";
        for (const auto& p : phase.problems) problems.push_back(name + ": " + p);
    }
    for (const auto& p : problems) std::cerr << "soak: PROBLEM " << p << "\n";

    const bool passed = ok && problems.empty();
    if (passed && !config.keep) {
        fs::current_path("/");
        std::error_code ec;
        fs::remove_all(dir, ec);
    } else {
        std::cerr << "soak: logs kept in " << dir << "\n";
    }
    std::cerr << (passed ? "soak: PASSED" : "soak: FAILED") << "\n";
    return passed ? 0 : 1;
}
