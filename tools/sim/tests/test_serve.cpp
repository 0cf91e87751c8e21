// The simulator on a real pseudo-terminal, asked by a libmodbus RTU master
// as the host asks: reads, writes, several units, and every fault kind
// followed by a recovery.
#include <gtest/gtest.h>
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "line.h"
#include "server.h"
#include "test_support.h"

namespace tarvex_sim {
namespace {

// Fixture with both ends of a serial line: a Server running on its own thread over a
// pseudo-terminal, and a libmodbus master driven by the test body. A test calls start() first;
// TearDown undoes whatever start() reached, judging by which of master_ and server_ are set. The
// server's counters may be read only after its thread has been joined.
class ServedLine : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function only, not from the test, which is why callers wrap
  // it in ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& yaml, const std::vector<std::string>& fault_texts = {}) {
    std::vector<Unit> units = testing::units_from_yaml(yaml);
    const std::vector<FaultRule> rules = testing::fault_rules(fault_texts);
    // Stops before the thread exists if a helper recorded a failure, including a non-fatal one,
    // while turning the texts into units and rules.
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string why;
    line_ = Line::open_pty(why);
    ASSERT_TRUE(line_) << why;
    ServerOptions options;
    options.frame_gap_ms = 30;
    server_ =
        std::make_unique<Server>(line_->fd(), std::move(units), FaultInjector(rules, 1), options);
    // result_ is written on the serving thread, so it may be read only after join().
    thread_ = std::thread([this] { result_ = server_->run(); });

    master_ = modbus_new_rtu(line_->path().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(master_, nullptr);
    modbus_set_slave(master_, 1);
    // 250 ms to the start of an answer. The fault cases depend on this: a reply delayed by 500 ms
    // must count as a timeout.
    modbus_set_response_timeout(master_, 0, 250000);
    modbus_set_byte_timeout(master_, 0, 100000);
    ASSERT_EQ(modbus_connect(master_), 0) << modbus_strerror(errno);
  }

  void TearDown() override {
    if (master_ != nullptr) {
      modbus_close(master_);
      modbus_free(master_);
    }
    // server_ is empty once a test has stopped it itself, which prevents a second join; joining a
    // finished std::thread object again would throw.
    if (server_) {
      // The stop request has to come before the join, or the join would wait for a server that is
      // still running.
      server_->request_stop();
      thread_.join();
      EXPECT_EQ(result_, 0);
    }
  }

  // Reads registers; on failure returns the errno libmodbus reported.
  int read(int start, int count, std::vector<std::uint16_t>& out) {
    // Cleared on every call, so values from an earlier read cannot pass for a fresh answer.
    out.assign(static_cast<std::size_t>(count), 0);
    const int rc = modbus_read_registers(master_, start, count, out.data());
    // 0 means the full count arrived, a positive value is the errno, and -1 stands for a reply
    // with an unexpected count.
    return rc == count ? 0 : (rc < 0 ? errno : -1);
  }

  // What a master does after a failed exchange: let a late answer arrive,
  // then throw away whatever is left on the line.
  void recover(int wait_ms) {
    const int fd = modbus_get_socket(master_);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Split into seconds and microseconds: 3000 gives 3 s and 0, 500 gives 0 s and 500000. The
    // wait is an upper bound, as select returns as soon as bytes arrive, and 0 merely polls.
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    select(fd + 1, &set, nullptr, nullptr, &tv);
    modbus_flush(master_);
  }

  // Stats are only read once the serving thread has finished.
  const Stats& stop_and_stats() {
    server_->request_stop();
    thread_.join();
    EXPECT_EQ(result_, 0);
    // Copied into the fixture because the server is destroyed on the next line; the returned
    // reference then stays valid until the test ends.
    stopped_ = server_->stats();
    server_.reset();
    return stopped_;
  }

  // Declared before server_ and therefore destroyed after it, so the descriptor handed to the
  // server outlives it.
  std::unique_ptr<Line> line_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int result_ = -1;
  modbus_t* master_ = nullptr;
  Stats stopped_;
};

const char* const kUnitYaml =
    "incoming:\n"
    "  A: {voltage_a: 230.0, active_energy_total: 1000.00, alarms: [a_phase_loss, wiring_error]}\n"
    "cabinet: {temperature: 26, humidity: 45}\n"
    "main: {switch_closed: true, surge_alarm: true}\n"
    "circuits:\n"
    "  all: {of: 1}\n"
    "  A: {'1': {temperature: -10.0}, '4': {voltage: 230.0}}\n"
    "  B: {'24': {sd: 1, kwh: 1000.00}}\n";

TEST_F(ServedLine, ReadsReturnTheScenarioInTheUnitsEncoding) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  std::vector<std::uint16_t> r;
  ASSERT_EQ(read(0x0100, 84, r), 0);
  // 230.0 as a 32-bit float is 0x43660000, sent high word first.
  EXPECT_EQ(r[0], 0x4366);
  EXPECT_EQ(r[1], 0x0000);
  EXPECT_EQ(r[0x3A], 0x0001);  // total active energy, 1000.00 kWh
  // 1000.00 kWh is 100000 hundredths, or 0x000186A0 across the two words.
  EXPECT_EQ(r[0x3B], 0x86A0);
  ASSERT_EQ(read(0x01A8, 4, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{26, 45, 0, 0}));
  ASSERT_EQ(read(0x01B0, 2, r), 0);
  // Two bits are set, one for each of the two true values under main.
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x0000, 0x0005}));
  ASSERT_EQ(read(0x01B2, 2, r), 0);
  // The two alarms of side A, one bit in each word.
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x8000, 0x0004}));
  ASSERT_EQ(read(0x1036, 108, r), 0);
  // Circuit 4 of side A begins at 0x1036, 54 registers past 0x1000, and its first value is the
  // voltage of 230.0.
  EXPECT_EQ(r[0], 0x4366);
  ASSERT_EQ(read(0x2C00, 24, r), 0);
  // -10.0 degrees is -100 tenths, 0xFF9C as a signed word.
  EXPECT_EQ(r[0], 0xFF9C);
  ASSERT_EQ(read(0x4700, 48, r), 0);
  // Each circuit takes two registers here, so circuit 24 starts at offset 2 * 23 = 46.
  EXPECT_EQ(r[46], 0x0001);
  EXPECT_EQ(r[47], 0x86A0);
  ASSERT_EQ(read(0x5200, 24, r), 0);
  EXPECT_EQ(r, std::vector<std::uint16_t>(24, 1));
  ASSERT_EQ(read(0x5500, 24, r), 0);
  EXPECT_EQ(r[23], 1);
}

TEST_F(ServedLine, EveryBlockOfAPollRoundIsServed) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  struct Block {
    int start;
    int count;
  };
  std::vector<Block> blocks = {{0x0100, 84}, {0x0154, 84}, {0x01A8, 4},
                               {0x01B0, 2},  {0x01B2, 2},  {0x01B4, 2}};
  for (int side = 0; side < 2; ++side) {
    // Blocks start 54 registers apart but read 108, so neighbours overlap by half. That still
    // counts as different blocks of one round.
    for (int k = 0; k < 8; ++k) blocks.push_back({(side ? 0x2000 : 0x1000) + 54 * k, 108});
  }
  const Block tail[] = {{0x4000, 24}, {0x4200, 24}, {0x4300, 48}, {0x4700, 48},
                        {0x6000, 48}, {0x6300, 48}, {0x2C00, 24}, {0x2D00, 24},
                        {0x2900, 48}, {0x2B00, 48}, {0x5000, 24}, {0x5100, 24},
                        {0x5200, 24}, {0x5300, 24}, {0x5400, 24}, {0x5500, 24}};
  blocks.insert(blocks.end(), std::begin(tail), std::end(tail));
  // 6 common blocks, 8 for each of the two sides and 16 in the tail.
  ASSERT_EQ(blocks.size(), 38u);
  std::vector<std::uint16_t> r;
  for (const auto& b : blocks)
    EXPECT_EQ(read(b.start, b.count, r), 0) << "block at 0x" << std::hex << b.start;
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.replies, 38u);
  EXPECT_EQ(stats.exceptions, 0u);
  // No block was asked for twice, so no second round began.
  EXPECT_EQ(stats.rounds, 1u);
  EXPECT_EQ(stats.rounds_complete, 1u);
}

TEST_F(ServedLine, WritesAreStoredAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  // libmodbus returns the number of registers written, hence 1 here and 4 below.
  ASSERT_EQ(modbus_write_register(master_, 0x0010, 1), 1) << modbus_strerror(errno);
  const std::uint16_t values[] = {0x1111, 0x2222, 0x3333, 0x4444};
  ASSERT_EQ(modbus_write_registers(master_, 0x0020, 4, values), 4) << modbus_strerror(errno);
  // A measurement register keeps a write too, until its signal drifts.
  ASSERT_EQ(modbus_write_register(master_, 0x01A9, 50), 1) << modbus_strerror(errno);
  std::vector<std::uint16_t> r;
  ASSERT_EQ(read(0x0010, 1, r), 0);
  EXPECT_EQ(r[0], 1);
  ASSERT_EQ(read(0x0020, 4, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
  ASSERT_EQ(read(0x01A9, 1, r), 0);
  EXPECT_EQ(r[0], 50);
}

TEST_F(ServedLine, RegistersOutsideTheMapGiveIllegalAddress) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  std::vector<std::uint16_t> r;
  EXPECT_EQ(read(0x0300, 2, r), EMBXILADD);
  EXPECT_EQ(modbus_write_register(master_, 0x7000, 1), -1);
  // Checked directly after the failed call, before another call can change errno.
  EXPECT_EQ(errno, EMBXILADD);
  // A refused request must leave the line usable for the next one.
  EXPECT_EQ(read(0x0100, 2, r), 0);
}

TEST_F(ServedLine, SeveralUnitsAnswerForThemselvesOnly) {
  ASSERT_NO_FATAL_FAILURE(
      start("units:\n"
            "  - {address: 1, cabinet: {humidity: 41}}\n"
            "  - {address: 7, cabinet: {humidity: 77}}\n"));
  std::vector<std::uint16_t> r;
  ASSERT_EQ(read(0x01A9, 1, r), 0);
  EXPECT_EQ(r[0], 41);
  modbus_set_slave(master_, 7);
  ASSERT_EQ(read(0x01A9, 1, r), 0);
  EXPECT_EQ(r[0], 77);
  ASSERT_EQ(modbus_write_register(master_, 0x0010, 9), 1);
  modbus_set_slave(master_, 3);
  EXPECT_EQ(read(0x01A9, 1, r), ETIMEDOUT) << "nobody answers for address 3";
  modbus_set_slave(master_, 1);
  ASSERT_EQ(read(0x0010, 1, r), 0);
  EXPECT_EQ(r[0], 0) << "unit 7's write stays in unit 7";
  const Stats& stats = stop_and_stats();
  // The request to address 3 was seen by the server and counted, though left unanswered.
  EXPECT_EQ(stats.foreign, 1u);
}

TEST_F(ServedLine, DriftMovesOnlyWhenARoundStarts) {
  ASSERT_NO_FATAL_FAILURE(
      start("incoming: {A: {voltage_a: 230.0}}\n"
            "drift: [{signal: in_a.voltage_a, step: 0.5}]\n"));
  std::vector<std::uint16_t> r;
  // Joins the two registers, high word first, and copies the bits into a float; memcpy avoids the
  // undefined behaviour of a pointer cast.
  const auto voltage = [&]() {
    EXPECT_EQ(read(0x0100, 2, r), 0);
    const std::uint32_t bits = (static_cast<std::uint32_t>(r[0]) << 16) | r[1];
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  };
  EXPECT_EQ(voltage(), 230.0f);
  // These two reads belong to the round already under way. Asking for 0x0100 again starts the next
  // one, so the voltage moves by a single step of 0.5 despite three reads in between the two
  // values' rounds.
  ASSERT_EQ(read(0x0154, 84, r), 0);
  ASSERT_EQ(read(0x5500, 24, r), 0);
  EXPECT_EQ(voltage(), 230.5f);
  EXPECT_EQ(voltage(), 231.0f);
}

TEST_F(ServedLine, JunkOnTheLineIsDroppedAndTheNextRequestAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  // Shaped like a proper read request to unit 1, so only the checksum gives it away.
  const std::uint8_t junk[] = {0x01, 0x03, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00};  // bad CRC
  ASSERT_EQ(write(modbus_get_socket(master_), junk, sizeof junk),
            static_cast<ssize_t>(sizeof junk));
  // The unit waits for a quiet line first, so an eager master may need to ask again.
  std::vector<std::uint16_t> r;
  int rc = -1;
  for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
    rc = read(0x0100, 2, r);
    // Clears any partial or late answer, so it cannot be taken for the reply to the next attempt.
    if (rc != 0) recover(0);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r[0], 0x4366);
  EXPECT_GE(stop_and_stats().bad_frames, 1u);
}

TEST_F(ServedLine, EndlessNoiseIsDroppedRatherThanKept) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  // An unknown function: the unit waits for a quiet line to judge such a
  // frame, and this line never goes quiet.
  std::vector<std::uint8_t> noise(256 * 1024, 0xA5);
  noise[0] = 0x01;
  noise[1] = 0x2B;
  const int fd = modbus_get_socket(master_);
  std::size_t done = 0;
  while (done < noise.size()) {
    // A write may take only part of the buffer, or nothing when the terminal is full; in that case
    // select waits up to a second for room.
    const ssize_t n = write(fd, noise.data() + done, noise.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << std::strerror(errno);
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      timeval tv{1, 0};
      select(fd + 1, nullptr, &set, nullptr, &tv);
    }
  }
  // Stopped by hand instead of through stop_and_stats(), which would destroy the server before its
  // buffer capacity could be read.
  server_->request_stop();
  thread_.join();
  EXPECT_LE(server_->input_capacity(), 4096u) << "no more than a frame and a read are held";
  EXPECT_GE(server_->stats().bad_frames, 1u);
  server_.reset();
}

TEST_F(ServedLine, ADuplicateAnswerFollowsTheFirstAfterItsGap) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml, {"dup:ms=100,start=0x01B0"}));
  std::vector<std::uint16_t> r;
  ASSERT_EQ(read(0x01B0, 2, r), 0);
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x0000, 0x0005}));
  // The copy comes later, whole: what a master that asks again at once reads
  // as the answer to its next request.
  const std::vector<std::uint8_t> expected = make_frame(1, {0x03, 0x04, 0x00, 0x00, 0x00, 0x05});
  std::vector<std::uint8_t> copy(expected.size());
  const int fd = modbus_get_socket(master_);
  std::size_t got = 0;
  // The copy may arrive in pieces, so reading goes on until all its bytes are in. Each wait is
  // limited to 2 s, so a missing copy fails the test instead of hanging it.
  while (got < copy.size()) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{2, 0};
    ASSERT_GT(select(fd + 1, &set, nullptr, nullptr, &tv), 0) << "no copy arrived";
    // The :: picks the system call; a plain read would name the fixture's own method.
    const ssize_t n = ::read(fd, copy.data() + got, copy.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(copy, expected);
  ASSERT_EQ(read(0x0100, 2, r), 0) << "other blocks are answered once";
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.faults[static_cast<std::size_t>(FaultKind::kDuplicate)], 1u);
  // Only the last read counts as a plain reply; the duplicated answer is counted under its fault.
  EXPECT_EQ(stats.replies, 1u);
}

TEST_F(ServedLine, AnswersOfOtherDevicesOnTheBusAreNotMistakenForRequests) {
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml));
  // Another device (address 9) answers a long read and a multiple write.
  std::vector<std::uint8_t> answers;
  std::vector<std::uint8_t> read_answer = {9, 0x03, 2 * 84};
  // Header of 3 bytes plus 168 data bytes; with the checksum the frame is 173 bytes long.
  read_answer.resize(3 + 2 * 84, 0x5A);
  append_crc(read_answer);
  std::vector<std::uint8_t> write_answer = {9, 0x10, 0x00, 0x10, 0x00, 0x02};
  append_crc(write_answer);
  answers.insert(answers.end(), read_answer.begin(), read_answer.end());
  answers.insert(answers.end(), write_answer.begin(), write_answer.end());
  // Both frames go out in one write with no pause between them, so the server has to find the
  // boundary from their contents.
  ASSERT_EQ(write(modbus_get_socket(master_), answers.data(), answers.size()),
            static_cast<ssize_t>(answers.size()));
  std::vector<std::uint16_t> r;
  EXPECT_EQ(read(0x01B0, 2, r), 0);
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.foreign, 2u);
  EXPECT_EQ(stats.bad_frames, 0u);
}

using testing::FaultCase;

// ServedLine is an ordinary fixture without a parameter, so the parameter interface is mixed in
// here.
class FaultOnTheLine : public ServedLine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultOnTheLine, MasterSeesItAndTheNextRequestSucceedsAfterAFlush) {
  const FaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(kUnitYaml, {c.fault_text}));
  std::vector<std::uint16_t> r;
  const int rc = read(0x01B0, 2, r);
  // An expected errno of 0 means that any failure will do, for faults whose exact effect on the
  // master is not fixed.
  if (c.expected_errno != 0) {
    EXPECT_EQ(rc, c.expected_errno) << c.fault_text << ": " << modbus_strerror(rc);
  } else {
    EXPECT_NE(rc, 0) << c.fault_text;
  }
  recover(c.late_answer_ms);
  ASSERT_EQ(read(0x01B0, 2, r), 0) << c.fault_text;
  EXPECT_EQ(r, (std::vector<std::uint16_t>{0x0000, 0x0005}));
  const Stats& stats = stop_and_stats();
  EXPECT_EQ(stats.faults[static_cast<std::size_t>(c.kind)], 1u);
  // Both requests are counted, but only the second as a reply, since the first was answered with a
  // fault.
  EXPECT_EQ(stats.requests, 2u);
  EXPECT_EQ(stats.replies, 1u);
}

// Every rule is limited to the first exchange, by request=1 or limit=1, so the second read is
// undisturbed. The last number is how long recover() may wait: the delayed answer comes at 500 ms,
// after the master gave up at 250, and must be flushed before asking again.
const FaultCase kFaultCases[] = {
    {"NoAnswer", "no_answer:start=0x01B0,limit=1", FaultKind::kNoAnswer, ETIMEDOUT, 0},
    {"LateAnswer", "delay:ms=500,start=0x01B0,limit=1", FaultKind::kDelay, ETIMEDOUT, 3000},
    {"BadCrc", "bad_crc:request=1", FaultKind::kBadCrc, EMBBADCRC, 0},
    {"IllegalAddressException", "exception:code=2,request=1", FaultKind::kException, EMBXILADD, 0},
    {"DeviceFailureException", "exception:code=4,start=0x01B0,limit=1", FaultKind::kException,
     EMBXSFAIL, 0},
    {"ReplyCutShort", "truncate:request=1", FaultKind::kTruncate, ETIMEDOUT, 0},
    {"NoiseBeforeReply", "noise:bytes=3,request=1", FaultKind::kNoise, 0, 0},
};

// These names are already valid gtest names, so they are used as they are.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultOnTheLine, ::testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarvex_sim
