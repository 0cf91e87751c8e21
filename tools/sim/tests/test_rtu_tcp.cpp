// The simulator serving RTU frames over TCP, as a serial-to-Ethernet server in
// transparent mode: CRC-carrying frames on one connection at a time, the unit's
// turnaround, a bad CRC, and a repeat that goes out on its own time while the unit
// answers the next request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtu.h"
#include "server.h"
#include "tcp.h"
#include "test_support.h"

namespace tarvex_sim {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef TARVEX_SIM_TIME_SCALE
// A build can define a larger factor; the repeat test multiplies its delay and its waiting time by
// it, so both stretch together and keep their order.
#define TARVEX_SIM_TIME_SCALE 1
#endif
constexpr int kScale = TARVEX_SIM_TIME_SCALE;

const char* const kUnit = "units:\n  - {address: 1, cabinet: {temperature: 26, humidity: 41}}\n";

// Runs a real Server on its own thread and plays the master over a loopback socket. A test calls
// start, then connect_master, then pairs ask with answer.
class ServedRtuTcp : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& fault_texts = {}, int turnaround_ms = 0) {
    std::vector<Unit> units = testing::units_from_yaml(kUnit);
    const std::vector<FaultRule> rules = testing::fault_rules(fault_texts);
    // The helpers report bad YAML or fault text with EXPECT, which doesn't stop the test.
    // Returning here leaves server_ null, so TearDown has no thread to join.
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string why;
    // Port 0 lets the system pick a free port, which is then read back from the text after the
    // colon.
    listener_ = TcpListener::open("127.0.0.1:0", why);
    ASSERT_TRUE(listener_) << why;
    port_ = std::stoi(listener_->address().substr(listener_->address().find(':') + 1));
    ServerOptions options;
    options.transport = Transport::kRtuTcp;
    options.turnaround_min_ms = turnaround_ms;
    options.turnaround_max_ms = turnaround_ms;
    server_ = std::make_unique<Server>(listener_->fd(), std::move(units), FaultInjector(rules, 1),
                                       options);
    // result_ is written on this thread and read only after the join in TearDown, so it needs no
    // lock.
    thread_ = std::thread([this] { result_ = server_->run(); });
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (server_) {
      // The stop request has to come before the join, which waits until run() returns.
      server_->request_stop();
      thread_.join();
      EXPECT_EQ(result_, 0);
    }
  }

  void connect_master() {
    if (fd_ >= 0) close(fd_);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void ask(std::uint16_t start, std::uint16_t count) {
    // Start 0x01A8 and count 4 give 01 03 01 A8 00 04, high bytes first; the CRC makes it eight
    // bytes.
    std::vector<std::uint8_t> f{1,
                                3,
                                static_cast<std::uint8_t>(start >> 8),
                                static_cast<std::uint8_t>(start & 0xFF),
                                static_cast<std::uint8_t>(count >> 8),
                                static_cast<std::uint8_t>(count & 0xFF)};
    append_crc(f);
    ASSERT_EQ(write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }

  // One answer of `length` bytes, or what came within `ms`.
  std::vector<std::uint8_t> answer(std::size_t length, int ms = 2000) {
    std::vector<std::uint8_t> got;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    // The short poll brings the loop back to check the deadline, so silence yields a short or
    // empty result instead of a hang.
    while (got.size() < length && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[512];
      // Reading no more than is still wanted leaves the bytes of a following frame in the socket
      // for the next call.
      const ssize_t n = read(fd_, buf, std::min(sizeof buf, length - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Declared before server_ and so destroyed after it: the server is given only the descriptor of
  // this listener.
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int result_ = -1;
  int port_ = 0;
  int fd_ = -1;
};

// unit, function, byte count, registers, CRC
std::size_t reply_length(int count) { return 5 + 2 * static_cast<std::size_t>(count); }

TEST_F(ServedRtuTcp, AnswersRtuFramesWithTheirCrcAfterTheUnitsTurnaround) {
  start({}, 40);
  connect_master();
  // Taken before the request is sent, so the measured time covers the whole turnaround.
  const auto asked = Clock::now();
  ask(0x01A8, 4);
  const auto got = answer(reply_length(4));
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  ASSERT_EQ(got.size(), reply_length(4));
  EXPECT_TRUE(crc_matches(got.data(), got.size()));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 3);
  EXPECT_EQ(got[2], 8);
  EXPECT_GE(took, 38.0);  // the simulator waits to the millisecond
  // The connection closed and another made: the next master is served.
  connect_master();
  ask(0x01A8, 4);
  EXPECT_EQ(answer(reply_length(4)).size(), reply_length(4));
}

TEST_F(ServedRtuTcp, ABadCrcFaultSpoilsTheAnswersCrc) {
  // With limit=1 only the first answer is spoiled; the second request shows that the CRC is right
  // again.
  start({"bad_crc:limit=1"});
  connect_master();
  ask(0x01A8, 4);
  auto got = answer(reply_length(4));
  ASSERT_EQ(got.size(), reply_length(4));
  EXPECT_FALSE(crc_matches(got.data(), got.size()));
  ask(0x01A8, 4);
  got = answer(reply_length(4));
  ASSERT_EQ(got.size(), reply_length(4));
  EXPECT_TRUE(crc_matches(got.data(), got.size()));
}

TEST_F(ServedRtuTcp, ARepeatGoesOutOnItsOwnTimeWhileTheUnitAnswersTheNextRequest) {
  start({"dup:ms=" + std::to_string(80 * kScale) + ",limit=1"});
  connect_master();
  ask(0x01A8, 4);
  const auto first = answer(reply_length(4));
  ASSERT_EQ(first.size(), reply_length(4));
  // Asked at once for another block: its answer comes before the copy of the first.
  ask(0x01B0, 2);
  // This wait is shorter than the repeat's delay, 60 against 80 ms at scale 1, so an answer held
  // back until after the copy would fail the length check.
  const auto second = answer(reply_length(2), 60 * kScale);
  ASSERT_EQ(second.size(), reply_length(2));
  // Two registers make four data bytes. The first nine bytes of the copy would pass the length
  // check too, but carry 8 here.
  EXPECT_EQ(second[2], 4);
  const auto copy = answer(reply_length(4));
  EXPECT_EQ(copy, first);
}

}  // namespace
}  // namespace tarvex_sim
