// The line back ends against small in-test units: a serial line whose port hangs up and
// comes back under the same path, late repeats of replies, and Modbus TCP on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include "host/sp_modbus.h"
#include "runtime/line.h"
#include "runtime/serial_line.h"
#include "runtime/tcp_line.h"

#ifndef TARVEX_E2E_TIME_SCALE
#define TARVEX_E2E_TIME_SCALE 1
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kScale = TARVEX_E2E_TIME_SCALE;

// The register values the units here serve: each block shows its own start address.
std::uint16_t served_word(int address, int i) { return static_cast<std::uint16_t>(address + i); }

// A device that records what the line hands it.
class RecordingDevice : public SPModbus {
public:
    int process_payload(SPModbus::tab_type, unsigned int n) override {
        std::lock_guard<std::mutex> lk(mutex);
        replies.emplace_back(rsp_words_, rsp_words_ + n);
        return 0;
    }
    int on_error() override {
        std::lock_guard<std::mutex> lk(mutex);
        replies.emplace_back();  // an empty reply stands for a failure
        return 0;
    }
    std::vector<std::vector<std::uint16_t>> take() {
        std::lock_guard<std::mutex> lk(mutex);
        return std::exchange(replies, {});
    }
    std::mutex mutex;
    std::vector<std::vector<std::uint16_t>> replies;
};

runtime::ModbusRequest read_request(int address, int count, std::uint8_t unit = 1) {
    runtime::ModbusRequest r;
    r.unit = unit;
    r.address = address;
    r.count = count;
    return r;
}

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::vector<std::uint8_t> read_reply(std::uint8_t unit, int address, int count) {
    std::vector<std::uint8_t> f{unit, 3, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        const std::uint16_t w = served_word(address, i);
        f.push_back(static_cast<std::uint8_t>(w >> 8));
        f.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return with_crc(f);
}

// A unit on the primary side of a pseudo-terminal, reachable through a symbolic link as a
// port that can be unplugged (the primary closed) and plugged back (a new one linked).
// It answers read requests after `answer_after_ms` and, when `repeat_after_ms` is not
// negative, sends every reply a second time that long after the first; with
// `repeat_before_answer` it sends the previous reply again right before each answer.
// Frames due at the same moment go out in one write, so that their order on the line is
// the planned one.
class PtyUnit {
public:
    explicit PtyUnit(const fs::path& link, int repeat_after_ms = -1, int answer_after_ms = 0,
                     bool repeat_before_answer = false)
        : repeat_after_(repeat_after_ms),
          answer_after_(answer_after_ms),
          repeat_before_answer_(repeat_before_answer) {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::grantpt(fd_), 0);
        EXPECT_EQ(::unlockpt(fd_), 0);
        const fs::path tmp = link.string() + ".new";
        fs::remove(tmp);
        fs::create_symlink(::ptsname(fd_), tmp);
        fs::rename(tmp, link);  // as a restarted simulator re-points its link
        thread_ = std::thread([this] { serve(); });
    }
    ~PtyUnit() { unplug(); }

    void unplug() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Puts a frame on the line unasked.
    void inject(const std::vector<std::uint8_t>& frame) {
        std::lock_guard<std::mutex> lk(mutex_);
        planned_.push_back({Clock::now(), frame});
    }

private:
    struct Planned {
        Clock::time_point due;
        std::vector<std::uint8_t> frame;
    };

    void serve() {
        std::vector<std::uint8_t> in;
        while (!stop_) {
            send_due();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0 || (p.revents & POLLIN) == 0) continue;
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            in.insert(in.end(), buf, buf + n);
            std::lock_guard<std::mutex> lk(mutex_);
            while (in.size() >= 8) {  // read requests only: unit, 3, address, count, CRC
                const int address = (in[2] << 8) | in[3];
                const int count = (in[4] << 8) | in[5];
                const auto reply = read_reply(in[0], address, count);
                in.erase(in.begin(), in.begin() + 8);
                const auto due = Clock::now() + milliseconds(answer_after_);
                std::vector<std::uint8_t> out =
                    repeat_before_answer_ ? last_reply_ : std::vector<std::uint8_t>{};
                out.insert(out.end(), reply.begin(), reply.end());
                last_reply_ = reply;
                planned_.push_back({due, out});
                if (repeat_after_ >= 0)
                    planned_.push_back({due + milliseconds(repeat_after_), reply});
            }
        }
    }

    void send_due() {
        std::vector<std::uint8_t> out;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            std::stable_sort(planned_.begin(), planned_.end(),
                             [](const Planned& a, const Planned& b) { return a.due < b.due; });
            const auto now = Clock::now();
            while (!planned_.empty() && planned_.front().due <= now) {
                out.insert(out.end(), planned_.front().frame.begin(), planned_.front().frame.end());
                planned_.erase(planned_.begin());
            }
        }
        if (!out.empty() && ::write(fd_, out.data(), out.size()) < 0) ADD_FAILURE() << "write";
    }

    int fd_ = -1;
    const int repeat_after_;
    const int answer_after_;
    const bool repeat_before_answer_;
    std::vector<std::uint8_t> last_reply_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Planned> planned_;
    std::thread thread_;
};

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex_line_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        link_ = dir_ / "port";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    runtime::LineSettings settings(int baud = 9600) const {
        runtime::LineSettings s;
        s.port = link_.string();
        s.baud = baud;
        s.timeout_ms = 200 * kScale;
        s.recovery_ms = 50 * kScale;
        return s;
    }

    // Submits one read and waits for its outcome.
    static std::vector<std::uint16_t> read(runtime::QueuedLine& line, RecordingDevice& dev,
                                           int address, int count) {
        EXPECT_TRUE(line.submit(dev, read_request(address, count)));
        EXPECT_TRUE(line.wait_idle(milliseconds(5000 * kScale)));
        auto got = dev.take();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::vector<std::uint16_t>{} : got.front();
    }

    template <class Pred>
    static bool wait_for(Pred pred, milliseconds bound) {
        const auto until = Clock::now() + bound;
        while (!pred()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

    fs::path dir_;
    fs::path link_;
};

int count_lines_with(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

std::vector<std::uint16_t> served(int address, int count) {
    std::vector<std::uint16_t> w;
    for (int i = 0; i < count; ++i) w.push_back(served_word(address, i));
    return w;
}

TEST_F(LineTest, APortThatHangsUpIsReopenedWhenItsPathComesBack) {
    auto unit = std::make_unique<PtyUnit>(link_);
    runtime::SerialLine line(settings());
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    EXPECT_EQ(read(line, dev, 0x100, 4), served(0x100, 4));
    EXPECT_TRUE(line.status().up);

    // Unplugged: the request under way fails to the device and the line goes down, said
    // once however many requests meet it away.
    testing::internal::CaptureStdout();
    unit->unplug();
    fs::remove(link_);
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines_with(said, ": line down: "), 1) << said;
    EXPECT_EQ(count_lines_with(said, " failed: "), 1) << said;
    runtime::LineStatus s = line.status();
    EXPECT_FALSE(s.up);
    EXPECT_FALSE(s.reason.empty());
    EXPECT_EQ(s.hangups, 1u);
    // While it is away, a request fails as one to a silent unit would, after its timeout
    // rather than at the next attempt to reopen (a second away after the first).
    EXPECT_TRUE(
        wait_for([&] { return line.status().reopen_attempts >= 1; }, milliseconds(5000 * kScale)));
    ASSERT_TRUE(line.submit(dev, read_request(0x100, 4)));
    EXPECT_TRUE(line.wait_idle(milliseconds(3 * 200 * kScale)));
    ASSERT_EQ(dev.take(), std::vector<std::vector<std::uint16_t>>{{}});
    EXPECT_FALSE(line.status().up);

    // Plugged back under the same path: the line reopens by itself and serves again.
    unit = std::make_unique<PtyUnit>(link_);
    const auto plugged = Clock::now();
    ASSERT_TRUE(wait_for([&] { return line.status().up; }, milliseconds(15000 * kScale)));
    std::printf("reopened %.2f s after the port came back\n",
                std::chrono::duration<double>(Clock::now() - plugged).count());
    s = line.status();
    EXPECT_EQ(s.reconnects, 1u);
    EXPECT_EQ(s.hangups, 1u);
    EXPECT_TRUE(s.reason.empty());
    EXPECT_EQ(read(line, dev, 0x200, 6), served(0x200, 6));

    // A restart that re-creates the path while the line is idle: the first request after
    // it fails, the next ones go to the new unit.
    unit = std::make_unique<PtyUnit>(link_);
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    ASSERT_TRUE(wait_for([&] { return line.status().up; }, milliseconds(15000 * kScale)));
    EXPECT_EQ(read(line, dev, 0x300, 2), served(0x300, 2));
    EXPECT_EQ(line.status().reconnects, 2u);
    line.close();
    EXPECT_FALSE(line.status().up);
}

// What the line tells a person (down, up again, another device) comes as events, one
// each, besides its log lines.
struct EventLog {
    void attach(runtime::QueuedLine& line) {
        line.on_event = [this](const runtime::LineEvent& e) {
            std::lock_guard<std::mutex> lk(mutex);
            events.push_back(e);
        };
    }
    int count(runtime::LineEvent::Kind kind) {
        std::lock_guard<std::mutex> lk(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const auto& e) { return e.kind == kind; }));
    }
    std::string text_of(runtime::LineEvent::Kind kind) {
        std::lock_guard<std::mutex> lk(mutex);
        for (const auto& e : events)
            if (e.kind == kind) return e.text;
        return {};
    }
    std::mutex mutex;
    std::vector<runtime::LineEvent> events;
};

TEST_F(LineTest, APseudoTerminalNamedDirectlyIsNotTakenBackWhenItsNumberGoesToAnother) {
    auto unit = std::make_unique<PtyUnit>(link_);
    const std::string direct = fs::read_symlink(link_).string();
    runtime::LineSettings s = settings();
    s.port = direct;
    runtime::SerialLine line(s);
    EventLog log;
    log.attach(line);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    EXPECT_EQ(read(line, dev, 0x100, 4), served(0x100, 4));

    unit->unplug();
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::Down), 1);
    // Another program's pseudo-terminal at the same number: the kernel hands out the
    // lowest free one, so new ones are opened (and held) until one gets it.
    std::vector<std::unique_ptr<PtyUnit>> others;
    for (int i = 0; i < 64; ++i) {
        const fs::path link = dir_ / ("other" + std::to_string(i));
        others.push_back(std::make_unique<PtyUnit>(link));
        if (fs::read_symlink(link).string() == direct) break;
    }
    if (fs::read_symlink(dir_ / ("other" + std::to_string(others.size() - 1))).string() != direct)
        GTEST_SKIP() << direct << " was not handed out again";
    // The line tries to reopen and refuses what it finds, and says so once.
    ASSERT_TRUE(wait_for([&] { return log.count(runtime::LineEvent::Kind::OtherDevice) >= 1; },
                         milliseconds(8000 * kScale)));
    std::this_thread::sleep_for(milliseconds(1200 * kScale));
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::OtherDevice), 1);
    EXPECT_NE(
        log.text_of(runtime::LineEvent::Kind::OtherDevice).find(direct + " is now another device"),
        std::string::npos)
        << log.text_of(runtime::LineEvent::Kind::OtherDevice);
    EXPECT_FALSE(line.status().up);
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::Up), 0);
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    line.close();
}

TEST_F(LineTest, ALinkedPortThatComesBackIsTakenAndTheEventsSaySo) {
    auto unit = std::make_unique<PtyUnit>(link_);
    runtime::SerialLine line(settings());
    EventLog log;
    log.attach(line);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    EXPECT_EQ(read(line, dev, 0x100, 4), served(0x100, 4));
    unit->unplug();
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    // A link (as under /dev/serial/by-id/) follows the unit to whatever number it gets.
    unit = std::make_unique<PtyUnit>(link_);
    ASSERT_TRUE(wait_for([&] { return line.status().up; }, milliseconds(15000 * kScale)));
    EXPECT_EQ(read(line, dev, 0x200, 6), served(0x200, 6));
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::Down), 1);
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::Up), 1);
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::OtherDevice), 0);
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::NeverAnswered), 0);
    line.close();
}

// An adapter plugged in after the host started: the line starts down, says so once, and
// is opened with the reopening pauses once the path is there.
TEST_F(LineTest, APortThatIsNotThereYetIsWaitedForAndTakenWhenItAppears) {
    runtime::SerialLine line(settings());
    EventLog log;
    log.attach(line);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    EXPECT_FALSE(line.status().up);
    RecordingDevice dev;
    // A request meanwhile fails after its timeout, as to a silent unit.
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    const auto unit = std::make_unique<PtyUnit>(link_);
    ASSERT_TRUE(wait_for([&] { return line.status().up; }, milliseconds(15000 * kScale)));
    EXPECT_EQ(read(line, dev, 0x200, 6), served(0x200, 6));
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::Down), 1);
    EXPECT_NE(log.text_of(runtime::LineEvent::Kind::Down).find("cannot open " + link_.string()),
              std::string::npos)
        << log.text_of(runtime::LineEvent::Kind::Down);
    EXPECT_EQ(log.count(runtime::LineEvent::Kind::Up), 1);
    EXPECT_EQ(line.status().hangups, 1u);
    line.close();
}

TEST_F(LineTest, AControlCharacterInThePortPathIsEscapedInEveryLine) {
    runtime::LineSettings s = settings();
    s.port = (dir_ / "bad\nport").string();
    runtime::SerialLine line(s);
    std::string error;
    // Not there: the line waits for it, and says why in one line.
    ASSERT_TRUE(line.open(error)) << error;
    const std::string reason = line.status().reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_NE(reason.find("bad\\x0aport"), std::string::npos) << reason;
    EXPECT_EQ(runtime::line_name(s).find('\n'), std::string::npos);
}

TEST_F(LineTest, TheSilentIntervalFollowsTheBaudRate) {
    struct Case {
        int baud;
        char parity;
        int stop_bits;
        int us;
    };
    const Case cases[] = {
        {9600, 'N', 1, 3646},                           // 10 bits a character
        {9600, 'E', 1, 4010},                           // 11 bits
        {1200, 'N', 2, 32083},                          // 11 bits
        {19200, 'N', 1, 1823},  {38400, 'N', 1, 1750},  // the fixed floor above 19200 baud
        {115200, 'E', 1, 1750},
    };
    for (const auto& c : cases) {
        runtime::LineSettings s;
        s.baud = c.baud;
        s.parity = c.parity;
        s.stop_bits = c.stop_bits;
        EXPECT_EQ(runtime::SerialLine::silent_interval_us(s), c.us) << c.baud << c.parity;
    }
}

// Two blocks of the same length, one after the other, as a poll round reads them, with
// every reply sent twice: the repeat must never be taken for the second block's data.
TEST_F(LineTest, ARepeatedReplyIsNeverTakenForTheNextBlock) {
    const int gap_ms = runtime::SerialLine::silent_interval_us(settings()) / 1000;
    struct Case {
        const char* what;
        int repeat_after_ms;
        int answer_after_ms;
        bool repeat_before_answer;
        bool both_served;  // whether both blocks must be served, not only never mixed up
    };
    const Case cases[] = {
        {"back to back", 0, 0, false, true},
        {"within the silent interval", gap_ms / 2, 0, false, false},
        {"just after the silent interval", gap_ms + 1, 0, false, false},
        {"well after", 4 * gap_ms, 0, false, false},
        {"just before the next answer", -1, 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyUnit unit(link_, c.repeat_after_ms, c.answer_after_ms, c.repeat_before_answer);
        runtime::SerialLine line(settings());
        std::string error;
        ASSERT_TRUE(line.open(error)) << error;
        RecordingDevice dev;
        int served_both = 0;
        for (int i = 0; i < 8; ++i) {
            const auto a = read(line, dev, 0x1000, 24);
            const auto b = read(line, dev, 0x2000, 24);
            EXPECT_TRUE(a.empty() || a == served(0x1000, 24));
            EXPECT_TRUE(b.empty() || b == served(0x2000, 24)) << "another block's data";
            if (!a.empty() && !b.empty()) ++served_both;
            // Whatever is still on its way must not reach the next pair either.
            std::this_thread::sleep_for(
                milliseconds(std::max(0, c.repeat_after_ms) + c.answer_after_ms + 5));
        }
        if (c.both_served) {
            EXPECT_EQ(served_both, 8);
        }
        EXPECT_GT(line.discarded_bytes(), 0u);
    }
}

TEST_F(LineTest, InputWaitingBeforeTheRequestIsThrownAway) {
    PtyUnit unit(link_);
    runtime::SerialLine line(settings());
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    EXPECT_EQ(read(line, dev, 0x100, 2), served(0x100, 2));
    // A well-formed answer of the right length, but not to any request of ours.
    unit.inject(with_crc({1, 3, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(read(line, dev, 0x100, 2), served(0x100, 2));
    // At least the stray frame; on a slow (emulated) machine it may still be on its way
    // when the request goes out, and the answer it then spoils is thrown away too.
    EXPECT_GE(line.discarded_bytes(), 9u);
}

// A Modbus TCP unit on loopback, as a gateway presents one: libmodbus's own server side,
// on an ephemeral port unless one is given. Register N holds N.
class TcpUnit {
public:
    explicit TcpUnit(int port = 0, bool repeat = false) : repeat_(repeat) {
        ctx_ = modbus_new_tcp("127.0.0.1", port);
        map_ = modbus_mapping_new(0, 0, 0x3000, 0);
        for (int i = 0; i < 0x3000; ++i) map_->tab_registers[i] = served_word(0, i);
        listener_ = modbus_tcp_listen(ctx_, 1);
        EXPECT_GE(listener_, 0) << modbus_strerror(errno);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpUnit() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    int port() const { return port_; }
    // The connection is cut, as a gateway restarting or a cable pulled does.
    void drop() { drop_ = true; }

private:
    void serve() {
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            if (drop_ && client_ >= 0) {
                ::close(client_);
                client_ = -1;
                drop_ = false;
            }
            pollfd p{client_ >= 0 ? client_ : listener_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            if (client_ < 0) {
                client_ = modbus_tcp_accept(ctx_, &listener_);
                continue;
            }
            const int rc = modbus_receive(ctx_, query);
            if (rc <= 0) {
                ::close(client_);
                client_ = -1;
                continue;
            }
            modbus_reply(ctx_, query, rc, map_);
            if (repeat_) modbus_reply(ctx_, query, rc, map_);
        }
    }

    const bool repeat_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::thread thread_;
};

runtime::TcpSettings tcp_settings(int port) {
    runtime::TcpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.timeout_ms = 200 * kScale;
    s.recovery_ms = 50 * kScale;
    return s;
}

TEST_F(LineTest, TcpReadsAndWritesAUnitBehindAGateway) {
    TcpUnit unit;
    runtime::TcpLine line(tcp_settings(unit.port()));
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    EXPECT_EQ(read(line, dev, 0x100, 24), served(0x100, 24));
    EXPECT_EQ(read(line, dev, 0x2000, 125), served(0x2000, 125));

    runtime::ModbusRequest single;
    single.function = runtime::ModbusFunction::WriteSingle;
    single.address = 0x10;
    single.values[0] = 777;
    ASSERT_TRUE(line.submit(dev, single));
    runtime::ModbusRequest multiple;
    multiple.function = runtime::ModbusFunction::WriteMultiple;
    multiple.address = 0x20;
    multiple.count = 3;
    multiple.values = {{7, 8, 9}};
    ASSERT_TRUE(line.submit(dev, multiple));
    ASSERT_TRUE(line.wait_idle(milliseconds(5000 * kScale)));
    const auto echoes = dev.take();
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0], (std::vector<std::uint16_t>{777}));  // the unit's echo of the value
    EXPECT_EQ(echoes[1], (std::vector<std::uint16_t>{16}));   // function 16, as a master hands it
    EXPECT_EQ(read(line, dev, 0x10, 1), (std::vector<std::uint16_t>{777}));
    EXPECT_EQ(read(line, dev, 0x20, 3), (std::vector<std::uint16_t>{7, 8, 9}));

    // Another unit id behind the same gateway is its own unit: the gateway answers for it.
    ASSERT_TRUE(line.submit(dev, read_request(0x100, 2, 7)));
    ASSERT_TRUE(line.wait_idle(milliseconds(5000 * kScale)));
    EXPECT_EQ(dev.take().front(), served(0x100, 2));
    EXPECT_EQ(line.failures(), 0u);
}

TEST_F(LineTest, TcpReconnectsAfterTheConnectionIsCutAndTheGatewayRestarts) {
    auto unit = std::make_unique<TcpUnit>();
    const int port = unit->port();
    runtime::TcpLine line(tcp_settings(port));
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    EXPECT_EQ(read(line, dev, 0x100, 4), served(0x100, 4));

    unit->drop();
    std::this_thread::sleep_for(milliseconds(50 * kScale));
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    EXPECT_EQ(line.status().hangups, 1u);
    ASSERT_TRUE(wait_for([&] { return line.status().up; }, milliseconds(15000 * kScale)));
    EXPECT_EQ(read(line, dev, 0x200, 4), served(0x200, 4));

    // The gateway away for a while and back on the same port.
    unit.reset();
    EXPECT_TRUE(read(line, dev, 0x100, 4).empty());
    EXPECT_TRUE(
        wait_for([&] { return line.status().reopen_attempts >= 1; }, milliseconds(5000 * kScale)));
    unit = std::make_unique<TcpUnit>(port);
    ASSERT_TRUE(wait_for([&] { return line.status().up; }, milliseconds(15000 * kScale)));
    EXPECT_EQ(read(line, dev, 0x300, 4), served(0x300, 4));
    const runtime::LineStatus s = line.status();
    EXPECT_EQ(s.hangups, 2u);
    EXPECT_EQ(s.reconnects, 2u);
}

// A gateway that sends every reply twice: the repeat carries the earlier request's
// transaction id and is never taken for the next request's answer.
TEST_F(LineTest, TcpRefusesAReplyToAnEarlierRequest) {
    TcpUnit unit(0, true);
    runtime::TcpLine line(tcp_settings(unit.port()));
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    RecordingDevice dev;
    int served_blocks = 0;
    for (int i = 0; i < 10; ++i) {
        const int address = (i % 2) ? 0x2000 : 0x1000;
        const auto got = read(line, dev, address, 24);
        EXPECT_TRUE(got.empty() || got == served(address, 24)) << "another block's data";
        if (!got.empty()) ++served_blocks;
    }
    EXPECT_GT(served_blocks, 0);
}

TEST(TcpEndpoint, ReadsHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:502", true, "127.0.0.1", 502},
        {"[::1]:1502", true, "::1", 1502},
        {"[fe80::1%eth0]:502", true, "fe80::1%eth0", 502},
        {"gateway.local:65535", true, "gateway.local", 65535},
        {"gateway", false, "", 0},
        {":502", false, "", 0},
        {"[]:502", false, "", 0},
        {"::1:502", false, "", 0},
        {"[::1]502", false, "", 0},
        {"[::1", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:5o2", false, "", 0},
        {"host:", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        runtime::TcpSettings s;
        std::string error;
        EXPECT_EQ(runtime::parse_tcp_endpoint(c.text, s, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
            EXPECT_EQ(runtime::endpoint_text(s), c.text);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
