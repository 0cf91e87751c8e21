// The simulator serving Modbus TCP on a loopback listener, asked by libmodbus
// TCP masters: reads, writes, unit ids, several connections, and the faults
// that apply to TCP followed by a recovery.
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "tcp.h"
#include "test_support.h"

namespace tarvex_sim {
namespace {

// Tests check these values literally: unit 1 holds temperature 26 and humidity 41, unit 7 holds 19
// and 77. Unit 1's two main flags show up as the word 0x0005 at 0x01B1. Id 3 must stay absent,
// since one test expects silence for it.
const char* const kTwoUnits =
    "units:\n"
    "  - {address: 1, cabinet: {temperature: 26, humidity: 41}, main: {switch_closed: true, "
    "surge_alarm: true}}\n"
    "  - {address: 7, cabinet: {temperature: 19, humidity: 77}}\n";

// Runs a real server on its own thread for one test, with masters as clients in the test thread. A
// test calls start() first, then connect() or raw_connect(). stop_and_stats() ends the server
// early so its counters can be compared, otherwise TearDown() stops it.
class ServedTcp : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well.
  void start(const std::string& yaml, const std::vector<std::string>& fault_texts = {}) {
    std::vector<Unit> units = testing::units_from_yaml(yaml);
    const std::vector<FaultRule> rules = testing::fault_rules(fault_texts);
    // The YAML and fault helpers report errors with EXPECT, which does not stop anything. This
    // check turns such an error into an early return before a server exists.
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string why;
    // Port 0 lets the system pick a free port, so tests do not collide over a fixed one. The real
    // port is then parsed from the text after the colon.
    listener_ = TcpListener::open("127.0.0.1:0", why);
    ASSERT_TRUE(listener_) << why;
    const std::string& address = listener_->address();
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    port_ = std::stoi(address.substr(address.find(':') + 1));
    ASSERT_GT(port_, 0) << "port 0 is reported as the port bound";
    ServerOptions options;
    options.transport = Transport::kTcp;
    server_ = std::make_unique<Server>(listener_->fd(), std::move(units), FaultInjector(rules, 1),
                                       options);
    // Started last, when server_ is already set. The thread writes result_, so it may be read only
    // after join().
    thread_ = std::thread([this] { result_ = server_->run(); });
  }

  modbus_t* connect(int unit = 1) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    if (ctx == nullptr) return nullptr;
    modbus_set_slave(ctx, unit);
    // 250 ms bounds the wait in tests that expect no answer, and is shorter than the 500 ms delay
    // fault, which therefore shows up as a timeout.
    modbus_set_response_timeout(ctx, 0, 250000);
    if (modbus_connect(ctx) != 0) {
      modbus_free(ctx);
      return nullptr;
    }
    // Only connected contexts get here. The list lets TearDown() free them when a failed assertion
    // ends a test early.
    masters_.push_back(ctx);
    return ctx;
  }

  void disconnect(modbus_t* ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
    // The context must still be in the list, because erasing end() is undefined. Removing it keeps
    // TearDown() from freeing it twice.
    masters_.erase(std::find(masters_.begin(), masters_.end(), ctx));
  }

  void TearDown() override {
    for (auto* m : masters_) {
      modbus_close(m);
      modbus_free(m);
    }
    // Null when start() failed early or stop_and_stats() already ended the server, so the thread
    // is never joined twice.
    if (server_) {
      server_->request_stop();
      thread_.join();
      EXPECT_EQ(result_, 0);
    }
  }

  // Reads registers; on failure returns the errno libmodbus reported.
  static int read(modbus_t* ctx, int start, int count, std::vector<std::uint16_t>& out) {
    // Cleared first so values from an earlier read cannot pass for this one's.
    out.assign(static_cast<std::size_t>(count), 0);
    const int rc = modbus_read_registers(ctx, start, count, out.data());
    // 0 means all registers came. A libmodbus error gives its positive errno, and a count other
    // than the one asked for gives -1.
    return rc == count ? 0 : (rc < 0 ? errno : -1);
  }

  // A plain socket to the listener, for bytes libmodbus would not send.
  int raw_connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Bytes that arrive within `ms`; empty when none or the peer closed.
  static std::vector<std::uint8_t> receive(int fd, int ms) {
    std::vector<std::uint8_t> got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      std::uint8_t buf[512];
      // The global qualifier is needed because the fixture's own read() hides the system call.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      // Later rounds wait only 20 ms, so two answers further apart than that are returned by
      // separate calls.
      ms = 20;  // the rest of a segment follows at once
    }
    return got;
  }

  const Stats& stop_and_stats() {
    server_->request_stop();
    thread_.join();
    EXPECT_EQ(result_, 0);
    // Copied after the join, when the server thread can no longer change the counters, and before
    // reset() destroys their owner. The returned reference stays valid for the rest of the test.
    stopped_ = server_->stats();
    server_.reset();
    return stopped_;
  }

  // Declared before server_ and so destroyed after it, since the server works on this listener's
  // descriptor.
  std::unique_ptr<TcpListener> listener_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int result_ = -1;
  std::vector<modbus_t*> masters_;
  Stats stopped_;
};

// A read of the cabinet words of unit 1, transaction id 0x1234.
const std::vector<std::uint8_t> kCabinetRead = {0x12, 0x34, 0,    0,    0,    6,
                                                1,    0x03, 0x01, 0xA8, 0x00, 0x02};
// The transaction id is echoed. Length 7 covers the unit id, function, byte count and four data
// bytes holding 26 and 41.
const std::vector<std::uint8_t> kCabinetAnswer = {0x12, 0x34, 0, 0, 0, 7, 1, 0x03, 4, 0, 26, 0, 41};

TEST_F(ServedTcp, ReadsAndWritesGoToTheUnitTheUnitIdNames) {
  ASSERT_NO_FATAL_FAILURE(start(kTwoUnits));
  modbus_t* one = connect(1);
  ASSERT_NE(one, nullptr) << modbus_strerror(errno);
  std::vector<std::uint16_t> r;
  ASSERT_EQ(read(one, 0x01A8, 4, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{26, 41, 0, 0}));
  ASSERT_EQ(read(one, 0x01B0, 2, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x0000, 0x0005}));
  ASSERT_EQ(read(one, 0x1000, 108, r), 0) << "a whole circuit block fits one answer";

  // Changes only the id put into later requests, so a single connection reaches several units.
  modbus_set_slave(one, 7);
  ASSERT_EQ(read(one, 0x01A8, 2, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{19, 77}));
  ASSERT_EQ(modbus_write_register(one, 0x0010, 9), 1) << modbus_strerror(errno);
  const std::uint16_t values[] = {0x1111, 0x2222, 0x3333};
  ASSERT_EQ(modbus_write_registers(one, 0x0020, 3, values), 3) << modbus_strerror(errno);
  ASSERT_EQ(read(one, 0x0020, 3, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333}));
  EXPECT_EQ(read(one, 0x0300, 2, r), EMBXILADD);

  modbus_set_slave(one, 1);
  ASSERT_EQ(read(one, 0x0010, 1, r), 0);
  EXPECT_EQ(r[0], 0) << "unit 7's write stays in unit 7";
  modbus_set_slave(one, 3);
  EXPECT_EQ(read(one, 0x01A8, 2, r), ETIMEDOUT) << "nobody answers for unit id 3";
  const Stats& stats = stop_and_stats();
  // The request for id 3 counts as foreign, while the rejected read at 0x0300 is the one
  // exception.
  EXPECT_EQ(stats.foreign, 1u);
  EXPECT_EQ(stats.exceptions, 1u);
}

TEST_F(ServedTcp, SeveralConnectionsAtOnceAndOneAfterAnother) {
  ASSERT_NO_FATAL_FAILURE(start(kTwoUnits));
  modbus_t* a = connect(1);
  modbus_t* b = connect(7);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<std::uint16_t> r;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(read(a, 0x01A9, 1, r), 0);
    EXPECT_EQ(r[0], 41);
    ASSERT_EQ(read(b, 0x01A9, 1, r), 0);
    EXPECT_EQ(r[0], 77);
  }
  // Requests sent on two connections before either answer is read.
  const int x = raw_connect();
  const int y = raw_connect();
  ASSERT_EQ(write(x, kCabinetRead.data(), kCabinetRead.size()),
            static_cast<ssize_t>(kCabinetRead.size()));
  ASSERT_EQ(write(y, kCabinetRead.data(), kCabinetRead.size()),
            static_cast<ssize_t>(kCabinetRead.size()));
  // Read in the opposite order to the sending. Both requests carry the same transaction id, so
  // only the connection tells the answers apart.
  EXPECT_EQ(receive(y, 2000), kCabinetAnswer);
  EXPECT_EQ(receive(x, 2000), kCabinetAnswer);
  close(x);
  close(y);
  disconnect(a);
  disconnect(b);
  for (int i = 0; i < 3; ++i) {
    modbus_t* next = connect(1);
    ASSERT_NE(next, nullptr) << "connection " << i;
    EXPECT_EQ(read(next, 0x01A9, 1, r), 0);
    disconnect(next);
  }
  // 6 alternating reads, 2 raw requests and 3 reads on successive connections make 11.
  EXPECT_EQ(stop_and_stats().replies, 11u);
}

TEST_F(ServedTcp, ARequestSplitOverSegmentsIsOneRequest) {
  ASSERT_NO_FATAL_FAILURE(start(kTwoUnits));
  const int fd = raw_connect();
  for (const std::uint8_t b : kCabinetRead) {
    ASSERT_EQ(write(fd, &b, 1), 1);
    // The pause gives a byte time to arrive by itself instead of being merged with the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(receive(fd, 2000), kCabinetAnswer);
  close(fd);
}

TEST_F(ServedTcp, AConnectionThatBreaksTheFramingIsClosedAndOthersGoOn) {
  ASSERT_NO_FATAL_FAILURE(start(kTwoUnits));
  modbus_t* good = connect(1);
  ASSERT_NE(good, nullptr);
  const int bad = raw_connect();
  // Bytes three and four are the protocol id, which must be 0 in Modbus TCP but is 0x4711 here.
  // The rest is a well-formed read of one register.
  const std::vector<std::uint8_t> garbage = {0x00, 0x01, 0x47, 0x11, 0x00, 0x06,
                                             0x01, 0x03, 0,    0,    0,    1};
  ASSERT_EQ(write(bad, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  EXPECT_TRUE(receive(bad, 2000).empty()) << "no answer, and the connection ends";
  std::vector<std::uint16_t> r;
  EXPECT_EQ(read(good, 0x01A9, 1, r), 0);
  close(bad);
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.bad_frames, 1u);
  // Only the good master's read counts as a request.
  EXPECT_EQ(stats.requests, 1u);
}

using testing::FaultCase;

class FaultOverTcp : public ServedTcp, public ::testing::WithParamInterface<FaultCase> {};

// The rules in the table hit the first request only, and opening a second connection does not make
// them fire again.
TEST_P(FaultOverTcp, MasterSeesItAndANewConnectionIsServed) {
  const FaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(kTwoUnits, {c.fault_text}));
  modbus_t* master = connect(1);
  ASSERT_NE(master, nullptr);
  std::vector<std::uint16_t> r;
  const int rc = read(master, 0x01B0, 2, r);
  if (c.expected_errno != 0) {
    EXPECT_EQ(rc, c.expected_errno) << c.fault_text << ": " << modbus_strerror(rc);
  } else {
    EXPECT_NE(rc, 0) << c.fault_text;
  }
  // A TCP master drops a connection that went wrong and opens another.
  if (c.late_answer_ms > 0) receive(modbus_get_socket(master), c.late_answer_ms);
  // A fresh connection also keeps leftover bytes of a cut or noisy reply from being taken for the
  // next answer.
  disconnect(master);
  master = connect(1);
  ASSERT_NE(master, nullptr);
  ASSERT_EQ(read(master, 0x01B0, 2, r), 0) << c.fault_text;
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x0000, 0x0005}));
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.faults[static_cast<std::size_t>(c.kind)], 1u);
  EXPECT_EQ(stats.requests, 2u);
  // The faulted first request is counted under its fault, not as a reply.
  EXPECT_EQ(stats.replies, 1u);
  EXPECT_EQ(stats.write_failures, 0u);
}

// An errno of 0 accepts any failure. The 3000 ms is an upper limit for the answer delayed by 500
// ms, as receive() returns soon after it arrives.
const FaultCase kFaultCases[] = {
    {"NoAnswer", "no_answer:start=0x01B0,limit=1", FaultKind::kNoAnswer, ETIMEDOUT, 0},
    {"LateAnswer", "delay:ms=500,start=0x01B0,limit=1", FaultKind::kDelay, ETIMEDOUT, 3000},
    {"DeviceFailureException", "exception:code=4,request=1", FaultKind::kException, EMBXSFAIL, 0},
    {"ReplyCutShort", "truncate:request=1", FaultKind::kTruncate, 0, 0},
    {"NoiseBeforeReply", "noise:bytes=5,request=1", FaultKind::kNoise, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FaultOverTcp, ::testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The 150 ms gap exceeds the 20 ms quiet time in receive(), so the copies come back as two 13-byte
// results rather than one of 26.
TEST_F(ServedTcp, ADuplicateAnswerFollowsTheFirstAfterItsGap) {
  ASSERT_NO_FATAL_FAILURE(start(kTwoUnits, {"dup:ms=150,request=1"}));
  const int fd = raw_connect();
  ASSERT_EQ(write(fd, kCabinetRead.data(), kCabinetRead.size()),
            static_cast<ssize_t>(kCabinetRead.size()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(fd, 2000), kCabinetAnswer);
  EXPECT_EQ(receive(fd, 2000), kCabinetAnswer) << "the same answer again";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  // The next request is answered once.
  ASSERT_EQ(write(fd, kCabinetRead.data(), kCabinetRead.size()),
            static_cast<ssize_t>(kCabinetRead.size()));
  EXPECT_EQ(receive(fd, 2000), kCabinetAnswer);
  // 300 ms is twice the gap, long enough for an unwanted second copy to appear.
  EXPECT_TRUE(receive(fd, 300).empty());
  close(fd);
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.faults[static_cast<std::size_t>(FaultKind::kDuplicate)], 1u);
  EXPECT_EQ(stats.replies, 1u);
}

}  // namespace
}  // namespace tarvex_sim
