// Fault rules: their syntax, which requests they hit, and what each does to
// an answer. Also the unit's own refusals and the RTU framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faults.h"
#include "rtu.h"
#include "server.h"
#include "test_support.h"

namespace tarvex_sim {
namespace {

using testing::unit_from_yaml;

TEST(RtuFraming, CrcOfTheTextbookRequest) {
  // 01 03 00 00 00 0A carries the CRC bytes C5 CD.
  std::vector<std::uint8_t> frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  append_crc(frame);
  // Six bytes plus two for the CRC, which RTU sends low byte first.
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[6], 0xC5);
  EXPECT_EQ(frame[7], 0xCD);
  EXPECT_TRUE(crc_matches(frame.data(), frame.size()));
  // A single flipped bit must be enough to fail the check.
  frame[3] ^= 1;
  EXPECT_FALSE(crc_matches(frame.data(), frame.size()));
}

// The length depends on the function code in the second byte, so one byte tells nothing. A read is
// fixed at 6 + 2 = 8 bytes. A multiple write carries its byte count in the seventh byte, so six
// bytes are too few, and a count of 4 gives 7 + 4 + 2 = 13. For a function outside the known ones
// no length can be worked out.
TEST(RtuFraming, RequestLengthFromTheFirstBytes) {
  const std::uint8_t read[] = {1, 0x03, 0, 0, 0, 1};
  EXPECT_EQ(request_frame_length(read, 1).kind, FrameLength::kNeedMore);
  EXPECT_EQ(request_frame_length(read, 2).length, 8u);
  const std::uint8_t write16[] = {1, 0x10, 0x00, 0x10, 0x00, 0x02, 0x04};
  EXPECT_EQ(request_frame_length(write16, 6).kind, FrameLength::kNeedMore);
  EXPECT_EQ(request_frame_length(write16, 7).length, 13u);
  const std::uint8_t odd[] = {1, 0x2B, 0x0E};
  EXPECT_EQ(request_frame_length(odd, 3).kind, FrameLength::kUnknownFunction);
}

// judge_frame looks at the start of the buffer and says what is there and how many bytes it takes
// up, or 0 while it needs more. The quiet flag settles the open cases: half a request is waited
// for on a busy line and given up on a quiet one, and an unknown function, whose length is not
// known, becomes a request once silence marks its end.
TEST(RtuFraming, JudgingTheHeadOfTheBuffer) {
  const auto framed = [](std::vector<std::uint8_t> bytes) {
    append_crc(bytes);
    return bytes;
  };
  const std::vector<std::uint8_t> read = framed({1, 0x03, 0x01, 0x00, 0x00, 0x02});
  std::vector<std::uint8_t> bad_crc = read;
  bad_crc.back() ^= 1;
  // Nine bytes: address, function, byte count, four data bytes and the CRC. A read request would
  // be eight, which is how the two can be told apart.
  const std::vector<std::uint8_t> answer = framed({9, 0x03, 4, 0, 1, 0, 2});
  const std::vector<std::uint8_t> odd = framed({1, 0x2B, 0x0E, 0x01, 0x00});
  // One byte more than the largest frame, with a function of unknown length. Size alone must stop
  // the waiting here, as the line is not quiet.
  std::vector<std::uint8_t> endless(kMaxRtuFrame + 1, 0x5A);
  endless[1] = 0x2B;
  std::vector<std::uint8_t> two = read;
  two.insert(two.end(), read.begin(), read.end());
  const struct {
    const char* shows;
    std::vector<std::uint8_t> bytes;
    bool quiet;
    FrameVerdict::Kind kind;
    std::size_t length;
  } cases[] = {
      {"a whole request", read, false, FrameVerdict::kRequest, 8},
      {"the first of two requests", two, false, FrameVerdict::kRequest, 8},
      {"half a request", {read.begin(), read.begin() + 4}, false, FrameVerdict::kNeedMore, 0},
      {"half a request on a quiet line",
       {read.begin(), read.begin() + 4},
       true,
       FrameVerdict::kUnframeable,
       4},
      {"a bad CRC", bad_crc, false, FrameVerdict::kUnframeable, 8},
      {"another device's answer", answer, false, FrameVerdict::kForeignAnswer, 9},
      {"an unknown function while the line is busy", odd, false, FrameVerdict::kNeedMore, 0},
      {"an unknown function on a quiet line", odd, true, FrameVerdict::kRequest, odd.size()},
      {"more than any frame without a frame", endless, false, FrameVerdict::kUnframeable,
       endless.size()},
  };
  for (const auto& c : cases) {
    const FrameVerdict v = judge_frame(c.bytes.data(), c.bytes.size(), c.quiet);
    EXPECT_EQ(v.kind, c.kind) << c.shows;
    EXPECT_EQ(v.length, c.length) << c.shows;
  }
}

// A rule's text and the fields it must produce. Every field is compared, so a key that disturbs
// another setting is caught as well.
struct SpecCase {
  const char* fault_text;
  FaultKind kind;
  double probability;
  std::vector<std::uint16_t> starts;
  std::vector<std::uint64_t> requests;
  std::uint64_t limit;
  int parameter;  // delay_ms, exception_code, keep_bytes or noise_bytes by kind
};

// Picks the one setting that belongs to the rule's kind, so the table needs a single column for
// it. Kinds without a setting give 0.
int parameter_of(const FaultRule& r) {
  switch (r.kind) {
    case FaultKind::kDelay:
    case FaultKind::kDuplicate: return r.delay_ms;
    case FaultKind::kException: return r.exception_code;
    case FaultKind::kTruncate: return r.keep_bytes;
    case FaultKind::kNoise: return r.noise_bytes;
    default: return 0;
  }
}

// Keys left out take defaults: probability 1, empty lists that match anything, and limit 0, which
// sets no limit. A slash separates the entries of a list, and addresses may be decimal: 24576 is
// 0x6000.
TEST(FaultSpecs, ParseIntoRules) {
  const SpecCase cases[] = {
      {"no_answer", FaultKind::kNoAnswer, 1.0, {}, {}, 0, 0},
      {"no_answer:p=0.05", FaultKind::kNoAnswer, 0.05, {}, {}, 0, 0},
      {"delay", FaultKind::kDelay, 1.0, {}, {}, 0, 1500},
      {"delay:ms=800,request=7", FaultKind::kDelay, 1.0, {}, {7}, 0, 800},
      {"bad_crc:start=0x4000/0x4200,limit=1", FaultKind::kBadCrc, 1.0, {0x4000, 0x4200}, {}, 1, 0},
      {"exception", FaultKind::kException, 1.0, {}, {}, 0, 4},
      {"exception:code=2,start=24576", FaultKind::kException, 1.0, {0x6000}, {}, 0, 2},
      {"truncate:keep=5", FaultKind::kTruncate, 1.0, {}, {}, 0, 5},
      {"noise:bytes=6,request=3/9", FaultKind::kNoise, 1.0, {}, {3, 9}, 0, 6},
      {"dup", FaultKind::kDuplicate, 1.0, {}, {}, 0, 4},
      {"dup:p=0.3,ms=40,start=0x4000/0x4200",
       FaultKind::kDuplicate,
       0.3,
       {0x4000, 0x4200},
       {},
       0,
       40},
  };
  for (const auto& c : cases) {
    FaultRule r;
    std::string why;
    ASSERT_TRUE(parse_fault_rule(c.fault_text, r, why)) << c.fault_text << ": " << why;
    EXPECT_EQ(r.kind, c.kind) << c.fault_text;
    EXPECT_DOUBLE_EQ(r.probability, c.probability) << c.fault_text;
    EXPECT_EQ(r.starts, c.starts) << c.fault_text;
    EXPECT_EQ(r.requests, c.requests) << c.fault_text;
    EXPECT_EQ(r.limit, c.limit) << c.fault_text;
    EXPECT_EQ(parameter_of(r), c.parameter) << c.fault_text;
  }
}

// Each message is matched in part, so its wording may grow around these words. Several rows sit
// just past an edge: 0x10000 is one above the last address, requests count from 1, and a trailing
// slash leaves an empty list entry.
TEST(FaultSpecs, MistakesAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unknown fault kind"},
      {"bad_crc:", "is not key=value"},
      {"bad_crc:start", "is not key=value"},
      {"bad_crc:start=0x10000", "wants a register address"},
      {"bad_crc:start=0x4000/", "wants a register address"},
      {"no_answer:p=2", "wants a probability"},
      {"no_answer:p=abc", "wants a probability"},
      {"delay:ms=-1", "wants milliseconds"},
      {"exception:code=0", "wants an exception code"},
      {"noise:bytes=0", "wants a byte count"},
      {"no_answer:request=0", "wants a request number"},
      {"no_answer:colour=red", "unknown fault key 'colour'"},
  };
  for (const auto& [fault_text, message] : cases) {
    FaultRule r;
    std::string why;
    EXPECT_FALSE(parse_fault_rule(fault_text, r, why)) << fault_text;
    EXPECT_NE(why.find(message), std::string::npos) << fault_text << ": " << why;
  }
}

FaultRule rule(const char* fault_text) {
  FaultRule r;
  std::string why;
  // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a function that returns
  // a value. A mistyped rule marks the test as failed and the run goes on.
  EXPECT_TRUE(parse_fault_rule(fault_text, r, why)) << why;
  return r;
}

// Which of requests 1..n a single rule hits, as a string of 0/1.
std::string hits(const char* fault_text, int n, int unit = 1, std::uint16_t start = 0x0100) {
  // A fresh injector for each call, so limits start from nothing. The requests are reads, function
  // 3, all with the same unit and start address.
  FaultInjector injector({rule(fault_text)}, 1);
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += injector.choose({static_cast<std::uint64_t>(i), unit, 3, start}) ? '1' : '0';
  }
  return s;
}

// With every=3 the hits among seven requests are 3 and 6. With every=2 and limit=2 requests 2 and
// 4 use up the limit, so 6 and 8 pass. The function=6 rule hits nothing because the helper sends
// reads.
TEST(FaultSelection, SelectorsMustAllMatch) {
  EXPECT_EQ(hits("no_answer", 4), "1111");
  EXPECT_EQ(hits("no_answer:request=2/4", 5), "01010");
  EXPECT_EQ(hits("no_answer:every=3", 7), "0010010");
  EXPECT_EQ(hits("no_answer:every=2,limit=2", 8), "01010000");
  EXPECT_EQ(hits("no_answer:start=0x4000", 3, 1, 0x4000), "111");
  EXPECT_EQ(hits("no_answer:start=0x4000", 3, 1, 0x4200), "000");
  EXPECT_EQ(hits("no_answer:unit=2", 2, 1), "00");
  EXPECT_EQ(hits("no_answer:unit=2", 2, 2), "11");
  EXPECT_EQ(hits("no_answer:function=6", 2), "00");
}

TEST(FaultSelection, FirstMatchingRuleWinsAndIsCountedByKind) {
  FaultInjector injector({rule("bad_crc:request=2"), rule("no_answer:start=0x4000")}, 1);
  EXPECT_EQ(injector.choose({1, 1, 3, 0x0100}), nullptr);
  // Request 2 at 0x4000 fits both rules, and the one listed first is taken. The counts below show
  // that the rule passed over is not counted.
  const FaultRule* second = injector.choose({2, 1, 3, 0x4000});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->kind, FaultKind::kBadCrc);
  const FaultRule* third = injector.choose({3, 1, 3, 0x4000});
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->kind, FaultKind::kNoAnswer);
  EXPECT_EQ(injector.injected()[static_cast<std::size_t>(FaultKind::kBadCrc)], 1u);
  EXPECT_EQ(injector.injected()[static_cast<std::size_t>(FaultKind::kNoAnswer)], 1u);
}

// The same seed must repeat the same hits, so that a failing run can be replayed, and another seed
// must change them. Of 4000 requests about 1000 should be hit; the bounds of 800 and 1200 are some
// seven standard deviations away.
TEST(FaultSelection, ProbabilityIsASeededShare) {
  const auto pattern = [](std::uint64_t seed) {
    FaultInjector injector({rule("no_answer:p=0.25")}, seed);
    std::string s;
    for (std::uint64_t i = 1; i <= 4000; ++i) s += injector.choose({i, 1, 3, 0}) ? '1' : '0';
    return s;
  };
  const std::string a = pattern(42);
  EXPECT_EQ(a, pattern(42));
  EXPECT_NE(a, pattern(43));
  const auto share = static_cast<double>(std::count(a.begin(), a.end(), '1')) / 4000.0;
  EXPECT_GT(share, 0.20);
  EXPECT_LT(share, 0.30);
}

class FaultShapes : public ::testing::Test {
 protected:
  // A normal answer of unit 1 to a read of two registers.
  std::vector<std::uint8_t> reply_ = make_frame(1, {0x03, 0x04, 0x43, 0x66, 0x00, 0x00});
  // Has no rules of its own, since shape is given the rule to apply.
  FaultInjector injector_{{}, 5};
};

TEST_F(FaultShapes, EachKindChangesTheAnswerAsTheLineWould) {
  EXPECT_TRUE(injector_.shape(rule("no_answer"), reply_, 1, 3).empty());
  // The bytes stay as they are, and the waiting is left to the caller.
  EXPECT_EQ(injector_.shape(rule("delay"), reply_, 1, 3), reply_);
  EXPECT_EQ(injector_.shape(rule("dup"), reply_, 1, 3), reply_)
      << "the copy is the caller's to send";

  const auto bad = injector_.shape(rule("bad_crc"), reply_, 1, 3);
  ASSERT_EQ(bad.size(), reply_.size());
  // The damage must stay within the last two bytes, the CRC.
  EXPECT_TRUE(std::equal(reply_.begin(), reply_.end() - 2, bad.begin()));
  EXPECT_FALSE(crc_matches(bad.data(), bad.size()));

  const auto exc = injector_.shape(rule("exception:code=2"), reply_, 1, 3);
  // Address, function, exception code and CRC make five bytes. The function 3 comes back with its
  // top bit set, as 0x83, and the CRC is valid, so a master sees a proper refusal and not line
  // noise.
  ASSERT_EQ(exc.size(), 5u);
  EXPECT_EQ(exc[1], 0x83);
  EXPECT_EQ(exc[2], 0x02);
  EXPECT_TRUE(crc_matches(exc.data(), exc.size()));

  const auto half = injector_.shape(rule("truncate"), reply_, 1, 3);
  // Without a keep value half the answer remains: 9 / 2 gives 4 bytes.
  EXPECT_EQ(half.size(), reply_.size() / 2);
  EXPECT_TRUE(std::equal(half.begin(), half.end(), reply_.begin()));
  // Asking to keep more than there is still loses the last byte; otherwise the fault would have no
  // effect.
  EXPECT_EQ(injector_.shape(rule("truncate:keep=200"), reply_, 1, 3).size(), reply_.size() - 1);

  const auto noisy = injector_.shape(rule("noise:bytes=4"), reply_, 1, 3);
  ASSERT_EQ(noisy.size(), reply_.size() + 4);
  EXPECT_NE(noisy[0], 1) << "noise must not start like the unit's own answer";
  // The noise goes in front, and the whole answer follows it undamaged.
  EXPECT_TRUE(std::equal(reply_.begin(), reply_.end(), noisy.begin() + 4));
}

// The unit's own answers ------------------------------------------------

std::vector<std::uint8_t> request_frame(std::vector<std::uint8_t> bytes) {
  append_crc(bytes);
  return bytes;
}

// A request and what the unit should make of it: a normal answer or one particular exception code.
struct RefusalCase {
  const char* shows;
  std::vector<std::uint8_t> request;  // without CRC
  std::uint8_t exception;             // 0: a normal answer
};

// A read may ask for 1 to 125 registers, so 0 and 126 are wrong values, while a span that touches
// a missing register is a wrong address. The read at 0x01B4 begins inside the alarm words but runs
// past their end at 0x01B5, and the whole request is refused.
TEST(UnitAnswers, RefusesWhatTheUnitCannotDo) {
  const RefusalCase cases[] = {
      {"read of the first incoming block", {1, 3, 0x01, 0x00, 0x00, 84}, 0},
      {"read of the 125-register maximum", {1, 3, 0x10, 0x00, 0x00, 125}, 0},
      {"read of the reserved words after the cabinet", {1, 3, 0x01, 0xAC, 0x00, 4}, 0},
      {"read of no registers", {1, 3, 0x01, 0x00, 0x00, 0}, kExceptionIllegalValue},
      {"read of 126 registers", {1, 3, 0x10, 0x00, 0x00, 126}, kExceptionIllegalValue},
      {"read of a register that does not exist",
       {1, 3, 0x03, 0x00, 0x00, 1},
       kExceptionIllegalAddress},
      {"read running past the alarm words", {1, 3, 0x01, 0xB4, 0x00, 4}, kExceptionIllegalAddress},
      {"read running off the top of the address space",
       {1, 3, 0xFF, 0xFF, 0x00, 2},
       kExceptionIllegalAddress},
      {"write to a register that does not exist",
       {1, 6, 0x03, 0x00, 0x00, 1},
       kExceptionIllegalAddress},
      {"multiple write with a wrong byte count",
       {1, 0x10, 0x00, 0x10, 0x00, 0x02, 0x02, 0x00, 0x01},
       kExceptionIllegalValue},
      {"input registers are not served", {1, 4, 0x01, 0x00, 0x00, 2}, kExceptionIllegalFunction},
      {"coils are not served", {1, 1, 0x00, 0x00, 0x00, 8}, kExceptionIllegalFunction},
  };
  for (const auto& c : cases) {
    // A new unit for each row, so no request depends on an earlier one.
    Unit unit = unit_from_yaml("");
    const auto frame = request_frame(c.request);
    const auto pdu = unit.serve(parse_request(frame.data(), frame.size()));
    ASSERT_FALSE(pdu.empty()) << c.shows;
    if (c.exception == 0) {
      EXPECT_EQ(pdu[0], c.request[1]) << c.shows;
      // The second byte of a read answer counts data bytes, two per register: 125 registers give
      // 250. The sixth request byte is the low half of the register count, which is enough as the
      // counts here stay below 256.
      EXPECT_EQ(pdu[1], 2 * c.request[5]) << c.shows;
    } else {
      ASSERT_EQ(pdu.size(), 2u) << c.shows;
      // An exception answer is the function with its top bit set, followed by the code.
      EXPECT_EQ(pdu[0], c.request[1] | 0x80) << c.shows;
      EXPECT_EQ(pdu[1], c.exception) << c.shows;
    }
  }
}

// Address 0 is the Modbus broadcast: both units carry out the write and neither answers, since
// replies would collide on a shared line. It counts as one request however many units take it.
TEST(UnitAnswers, BroadcastWritesReachEveryUnitUnanswered) {
  std::vector<Unit> units;
  units.push_back(unit_from_yaml("address: 1"));
  units.push_back(unit_from_yaml("address: 2"));
  // The units move into the server, so they are looked at through server.unit from here on. Frames
  // go straight to handle_frame, which is why -1 can stand in place of an open line.
  Server server(-1, std::move(units), FaultInjector(), ServerOptions{});
  const auto frame = request_frame({0, 6, 0x00, 0x20, 0x12, 0x34});
  EXPECT_TRUE(server.handle_frame(frame.data(), frame.size()).bytes.empty());
  EXPECT_EQ(server.unit(1)->image().get(0x0020), 0x1234);
  EXPECT_EQ(server.unit(2)->image().get(0x0020), 0x1234);
  EXPECT_EQ(server.stats().requests, 1u);
}

// A master told that its write failed must not find it carried out, so the register stays 0. The
// injected exception is counted as a fault and not among the replies, although bytes are sent.
TEST(UnitAnswers, AnExceptionFaultLeavesAWriteUndone) {
  std::vector<Unit> units;
  units.push_back(unit_from_yaml(""));
  Server server(-1, std::move(units), FaultInjector({rule("exception:code=4,function=6")}, 1),
                ServerOptions{});
  const auto frame = request_frame({1, 6, 0x00, 0x20, 0x12, 0x34});
  const auto out = server.handle_frame(frame.data(), frame.size()).bytes;
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1], 0x86);
  EXPECT_EQ(server.unit(1)->image().get(0x0020), 0);
  EXPECT_EQ(server.stats().faults[static_cast<std::size_t>(FaultKind::kException)], 1u);
  EXPECT_EQ(server.stats().replies, 0u);
}

// A read at 0x0100 opens a round and one at 0x5500 completes it. The four reads therefore give two
// rounds, the second still open, and one complete. The unit's own count agrees with the server's.
TEST(UnitAnswers, RoundsAreCountedFromTheFirstAndLastBlocks) {
  std::vector<Unit> units;
  units.push_back(unit_from_yaml(""));
  Server server(-1, std::move(units), FaultInjector(), ServerOptions{});
  for (const std::uint16_t start : {0x0100, 0x0154, 0x5500, 0x0100}) {
    // Modbus sends the address high byte first: 0x0154 goes out as 01 54.
    const auto frame = request_frame({1, 3, static_cast<std::uint8_t>(start >> 8),
                                      static_cast<std::uint8_t>(start & 0xFF), 0x00, 0x04});
    server.handle_frame(frame.data(), frame.size());
  }
  EXPECT_EQ(server.stats().rounds, 2u);
  EXPECT_EQ(server.stats().rounds_complete, 1u);
  EXPECT_EQ(server.unit(1)->rounds(), 2u);
}

}  // namespace
}  // namespace tarvex_sim
