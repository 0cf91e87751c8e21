// The host's command channel and value query: register writes on the line and their
// outcome, the document as text and by address, JSON checks and pass-through.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/reader.h>
#include <json/writer.h>

#include "support/device_fixture.h"

namespace {

using runtime::ModbusFunction;

// Two query codes answered by the device itself, never passed on: 801 copies the document out as
// text, 803 copies out a pointer to it.
constexpr int kDocumentText = 801;
constexpr int kDocumentAddress = 803;

// Host words as the host lays them out, from a given byte offset so that a test can
// hand them over at an odd address.
struct InputWords {
    // Sizes the buffer from the parameter and not from at, because bytes is declared first and so
    // is initialised first. With the default offset of 1, {16, 1} takes 5 bytes and the words
    // start at an odd address, so code that read them through a uint16_t pointer would make a
    // misaligned access.
    explicit InputWords(std::vector<std::uint16_t> words, std::size_t misalign = 1)
        : bytes(misalign + 2 * words.size()), at(misalign) {
        std::memcpy(bytes.data() + at, words.data(), 2 * words.size());
    }
    const void* data() const { return bytes.data() + at; }
    // Derived from bytes on each call, so a test can shorten bytes after construction and the
    // length given to the device shrinks with it, even to half a word.
    int size() const { return static_cast<int>(bytes.size() - at); }

    std::vector<unsigned char> bytes;
    std::size_t at;
};

// Each test sends a command through call() and then looks in three places: the device's own state
// (step_, write_echo_, write_result_), the requests the simulated unit received, and the calls the
// recording host logged. A register write only reaches the unit's reply when unit.pump() runs, so
// checks before the pump see a pending write and checks after it see the outcome.
class ControlTest : public DeviceTest {
protected:
    int call(int code, const void* in, int in_len, void* out, int out_size, int& out_len) {
        return dev.DeviceIoControl(code, in, in_len, out, out_size, out_len);
    }
    // For register writes, which have no output: the buffer is null, and out_len starts at a
    // sentinel so that a stray store to it shows.
    int call(int code, const InputWords& in) {
        int out_len = kUntouched;
        const int r = call(code, in.data(), in.size(), nullptr, 0, out_len);
        EXPECT_EQ(out_len, kUntouched) << "a write leaves out_len alone";
        return r;
    }
    int call_text(int code, const std::string& text) {
        int out_len = kUntouched;
        return call(code, text.data(), static_cast<int>(text.size()), nullptr, 0, out_len);
    }
    // Adds one for each recorded host call with this code. Zero means the device handled or
    // refused the command itself.
    std::size_t passed_to_host(int code) const {
        std::size_t n = 0;
        for (const auto* c : host.named("DeviceIoControl")) n += c->code == code;
        return n;
    }
    // Turns the expected exception into its text so that tests can compare it. A returned value or
    // another exception type is recorded as a failure here, and the empty string then returned
    // fails the caller's comparison as well.
    std::string get_value_error() const {
        try {
            const float v = dev.Get_Value(0, "A面进线A相电压");
            ADD_FAILURE() << "Get_Value returned " << v;
        } catch (const std::out_of_range& e) {
            return e.what();
        } catch (...) {
            ADD_FAILURE() << "Get_Value threw something other than std::out_of_range";
        }
        return {};
    }
    // Serialises the document as it stands, without bringing it up to date, so a command that
    // rebuilds it has to run first. FastWriter ends its text with a newline, which counts towards
    // the length.
    std::string document_text() { return Json::FastWriter().write(dev.json_data_); }

    // A length no command reports, so finding it afterwards proves out_len was not written.
    static constexpr int kUntouched = -99;
};

}  // namespace

TEST_F(ControlTest, ValueQueryBeforeAnyRoundIsNotReady) {
    EXPECT_EQ(get_value_error(), "数据未就绪");
}

// Once a round has completed, the query still throws, but the text depends on the round's age. The
// limit is inclusive: 60 seconds still counts as fresh, 61 is out of date.
TEST_F(ControlTest, ValueQueryExplainsByAgeOfTheLastRound) {
    run_round();
    ASSERT_TRUE(dev.data_ready_);
    struct Case {
        long age_seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "不支持变量"}, Case{60, "不支持变量"}, Case{61, "数据已超时"},
                          Case{3600, "数据已超时"}}) {
        SCOPED_TRACE(c.age_seconds);
        // The age is taken within one clock second, so a tick cannot shift it.
        std::string error;
        // Repeats until the clock shows the same second before and after the query. Without this,
        // a tick in between would turn an age of 60 into 61 and give the other text.
        for (;;) {
            const auto now = boost::posix_time::second_clock::local_time();
            dev.round_time_ = now - boost::posix_time::seconds(c.age_seconds);
            error = get_value_error();
            if (boost::posix_time::second_clock::local_time() == now) break;
        }
        EXPECT_EQ(error, c.text);
    }
}

// The input is the address followed by the value, so {16, 1} writes 1 to register 16. The value is
// kept in write_echo_ because the reply to a single write repeats it, and the outcome stays
// Pending until that reply is pumped.
TEST_F(ControlTest, SingleWriteRequestsRegisterAndAwaitsConfirmation) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(206, InputWords({16, 1})), 0);
    // An exact match: an accepted command prints this one line and nothing more.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TARVEX_ORI::DeviceIoControl 206\n");

    ASSERT_EQ(unit.requests.size(), 1u);
    EXPECT_EQ(unit.requests[0].function, ModbusFunction::WriteSingle);
    EXPECT_EQ(unit.requests[0].address, 16);
    EXPECT_EQ(unit.requests[0].values[0], 1);
    EXPECT_EQ(dev.step_, 206);
    EXPECT_EQ(dev.write_echo_, 1);
    EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Pending);
    EXPECT_EQ(host.named("OpenPort").size(), 1u);
    EXPECT_EQ(passed_to_host(206), 0u);

    unit.pump();
    EXPECT_EQ(unit.registers[16], 1);
    EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Confirmed);
}

// The count is the number of whole words less one for the address: 10 bytes give 5 - 1 = 4 values,
// and 11 bytes give the same 4 because the odd byte is dropped.
TEST_F(ControlTest, MultipleWriteTakesTheCountFromTheInputLength) {
    // Five words: the address and four values; a trailing odd byte is no value.
    for (const bool odd_byte : {false, true}) {
        SCOPED_TRACE(odd_byte);
        InputWords in({0x0300, 11, 22, 33, 0xFFFF, 0xABCD});
        // Six words are 12 bytes. Removing two leaves exactly five words; removing one leaves half
        // of 0xABCD, which must not reach the unit.
        in.bytes.resize(in.bytes.size() - (odd_byte ? 1 : 2));
        ASSERT_EQ(in.size(), odd_byte ? 11 : 10);
        unit.requests.clear();
        EXPECT_EQ(call(210, in), 0);
        ASSERT_EQ(unit.requests.size(), 1u);
        const auto& req = unit.requests[0];
        EXPECT_EQ(req.function, ModbusFunction::WriteMultiple);
        EXPECT_EQ(req.address, 0x0300);
        ASSERT_EQ(req.count, 4);
        EXPECT_EQ((std::vector<std::uint16_t>(req.values.begin(), req.values.begin() + 4)),
                  (std::vector<std::uint16_t>{11, 22, 33, 0xFFFF}));
        EXPECT_EQ(dev.step_, 210);
        // For a multiple write the reply repeats the quantity and not the values, so the count is
        // what gets remembered.
        EXPECT_EQ(dev.write_echo_, 4);
        EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Pending);
        unit.pump();
        EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Confirmed);
    }
}

// Modbus allows at most 123 registers in one multiple write. This covers both ends of the accepted
// range; 124 values are refused in the bad-input test.
TEST_F(ControlTest, MultipleWriteOfOneValueAndOfTheMostOneRequestCarries) {
    for (const int values : {1, 123}) {
        SCOPED_TRACE(values);
        std::vector<std::uint16_t> words(static_cast<std::size_t>(values) + 1, 7);
        words[0] = 0x1000;
        unit.requests.clear();
        EXPECT_EQ(call(210, InputWords(words)), 0);
        ASSERT_EQ(unit.requests.size(), 1u);
        EXPECT_EQ(unit.requests[0].count, values);
        EXPECT_EQ(dev.write_echo_, values);
    }
}

// A code the device does not handle itself stores the last write's outcome in the caller's buffer
// as a 32-bit number: 1 for confirmed, 3 for a reply that differs, -1 while no reply has come.
TEST_F(ControlTest, WriteOutcomeIsReportedOnTheNextOtherCommand) {
    enum class Unit { kConfirms, kEchoesOther, kNeverAnswers };
    struct Case {
        const char* name;
        int code;
        std::vector<std::uint16_t> words;
        Unit behaviour;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"single confirmed", 206, {16, 1}, Unit::kConfirms, 1},
        {"single echo differs", 206, {16, 1}, Unit::kEchoesOther, 3},
        {"single never answered", 206, {16, 1}, Unit::kNeverAnswers, -1},
        {"multiple confirmed", 210, {16, 1, 2, 3}, Unit::kConfirms, 1},
        {"multiple quantity differs", 210, {16, 1, 2, 3}, Unit::kEchoesOther, 3},
        {"multiple never answered", 210, {16, 1, 2, 3}, Unit::kNeverAnswers, -1},
    };
    // Unlike any outcome number, so the command's return value cannot be mistaken for the stored
    // outcome.
    host.io_control_result = 77;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier confirmed write, so that the case's own outcome has to replace it.
        unit.echo_override = nullptr;
        // The previous case may have left the unit silent or its echo overridden; either would
        // keep this first write from being confirmed.
        unit.silent = false;
        ASSERT_EQ(call(206, InputWords({40, 4})), 0);
        unit.pump();
        ASSERT_EQ(dev.write_result_, tarvex::WriteOutcome::Confirmed);

        // 2 differs from what both kinds of write expect back: the value 1 for the single write
        // and the quantity 3 for the multiple one.
        if (c.behaviour == Unit::kEchoesOther)
            unit.echo_override = [](const runtime::ModbusRequest&) { return std::uint16_t{2}; };
        unit.silent = c.behaviour == Unit::kNeverAnswers;
        // Sending must also put the outcome back to Pending. Otherwise the unanswered cases would
        // still report the earlier write's 1 instead of -1.
        ASSERT_EQ(call(c.code, InputWords(c.words)), 0);
        unit.pump();

        std::int32_t v = 12345;
        int out_len = 0;
        EXPECT_EQ(call(999, nullptr, 0, &v, sizeof v, out_len), 77);
        EXPECT_EQ(v, c.expected);
        EXPECT_EQ(out_len, 4);
    }
}

TEST_F(ControlTest, BadWriteInputIsRefusedWithoutSideEffect) {
    // A settled earlier write, so that any change of state would show.
    ASSERT_EQ(call(206, InputWords({16, 1})), 0);
    unit.pump();
    ASSERT_EQ(dev.write_result_, tarvex::WriteOutcome::Confirmed);
    const int step = dev.step_;
    const int echo = dev.write_echo_;
    const std::size_t requests = unit.requests.size();
    const std::size_t host_calls = host.calls.size();

    // 125 words are 250 bytes, which makes 124 values, one above the limit.
    const std::vector<std::uint16_t> many(125, 5);  // an address and 124 values
    const std::uint16_t words[2] = {16, 1};
    struct Case {
        const char* name;
        int code;
        const void* in;
        int in_len;
    };
    // Each entry breaks one rule. Three bytes hold the address and half a value, so no whole value
    // is left. The negative lengths come with a valid pointer and the null pointers with a
    // positive length, so neither check can stand in for the other.
    const Case cases[] = {
        {"single, no value", 206, words, 3},
        {"single, empty", 206, words, 0},
        {"single, null input with length", 206, nullptr, 4},
        {"single, negative length", 206, words, -4},
        {"multiple, address only", 210, words, 3},
        {"multiple, null input with length", 210, nullptr, 10},
        {"multiple, negative length", 210, words, -10},
        {"multiple, more than one request carries", 210, many.data(), 250},
        {"json check, null input with length", 310, nullptr, 5},
        {"json check, negative length", 310, words, -1},
        {"json check unless profile 1, null input with length", 320, nullptr, 5},
        {"json check unless profile 1, negative length", 320, words, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out_len = kUntouched;
        testing::internal::CaptureStdout();
        EXPECT_EQ(call(c.code, c.in, c.in_len, nullptr, 0, out_len), -1);
        const std::string log = testing::internal::GetCapturedStdout();
        // The space after the code matters: the line printed for every accepted command ends right
        // after the number, so only a further diagnostic can match.
        EXPECT_NE(log.find("TARVEX_ORI::DeviceIoControl " + std::to_string(c.code) + " "),
                  std::string::npos)
            << "a diagnostic names the refused command: " << log;
        EXPECT_EQ(out_len, kUntouched);
        EXPECT_EQ(dev.step_, step);
        EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Confirmed);
        EXPECT_EQ(dev.write_echo_, echo);
        EXPECT_EQ(unit.requests.size(), requests);
        EXPECT_EQ(host.calls.size(), host_calls) << "no OpenPort, no pass-through";
    }
}

// 310 always parses its input, while 320 skips the parse when b_mode_ is 1. Text that parses goes
// to the host and the host's result comes back; other text gives -1 and never reaches the host.
TEST_F(ControlTest, JsonChecksPassParsableInputToTheHost) {
    struct Case {
        const char* name;
        int code;
        int profile;
        std::string text;
        bool passed;
    };
    // 5000 open brackets exceed JsonCpp's default nesting limit of 1000, where the reader throws
    // instead of returning false. The command has to turn that into -1 as well.
    const std::string deep(5000, '[');
    const Case cases[] = {
        {"310 object", 310, 1, R"({"cmd":"on","ch":3})", true},
        {"310 not json", 310, 1, "not json", false},
        {"310 empty", 310, 2, "", false},
        {"310 nesting beyond the reader's limit", 310, 2, deep, false},
        {"320 profile 1 is not checked", 320, 1, "not json", true},
        {"320 profile 1 nesting is not parsed", 320, 1, deep, true},
        {"320 profile 2 not json", 320, 2, "not json", false},
        {"320 profile 2 object", 320, 2, "[1,2,3]", true},
        {"320 profile 3 nesting beyond the reader's limit", 320, 3, deep, false},
        {"320 profile 5 array", 320, 5, "[true]", true},
    };
    host.io_control_result = 42;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev.b_mode_ = c.profile;
        // Starts from Confirmed so that the Pending expected below can only come from the command.
        dev.write_result_ = tarvex::WriteOutcome::Confirmed;
        host.clear();
        int r = 0;
        EXPECT_NO_THROW(r = call_text(c.code, c.text));
        EXPECT_EQ(r, c.passed ? 42 : -1);
        EXPECT_EQ(passed_to_host(c.code), c.passed ? 1u : 0u);
        if (c.passed) {
            EXPECT_EQ(host.named("DeviceIoControl").back()->bytes, c.text);
        }
        // Holds for refused text too: the step, the outcome and the port opening change before the
        // parse decides. A null input or negative length, by contrast, is turned away before any
        // of this.
        EXPECT_EQ(dev.step_, c.code);
        EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Pending);
        EXPECT_EQ(host.named("OpenPort").size(), 1u);
    }
    EXPECT_TRUE(unit.requests.empty());
}

// Three bytes give "[1,", which does not parse although the buffer goes on to complete it. Reading
// past the given length would wrongly accept it.
TEST_F(ControlTest, JsonCheckReadsOnlyTheGivenLength) {
    const std::string text = "[1,2]";
    int out_len = 0;
    host.io_control_result = 42;
    EXPECT_EQ(call(310, text.data(), 3, nullptr, 0, out_len), -1);  // "[1,"
    EXPECT_EQ(call(310, text.data(), 5, nullptr, 0, out_len), 42);
}

// RefreshStatus sends the round's first read, and the command then moves step_ to 310. The late
// reply must neither request the next block nor publish the round, and must not disturb the
// command's step or outcome.
TEST_F(ControlTest, JsonCommandAbandonsARoundUnderWay) {
    dev.RefreshStatus();
    ASSERT_EQ(call_text(310, "{}"), 0);
    unit.pump();  // the reply to the round's first read arrives after the command
    EXPECT_EQ(unit.requests.size(), 1u) << "no further block was requested";
    EXPECT_TRUE(host.named("SendSP").empty());
    EXPECT_EQ(dev.step_, 310);
    EXPECT_EQ(dev.write_result_, tarvex::WriteOutcome::Pending);
}

// out_len reports the full length whether or not the text fits, so a caller can ask with no buffer
// first and then allocate. A buffer that is too small is left untouched instead of receiving part
// of the text.
TEST_F(ControlTest, DocumentTextFitsExactlyOrNotAtAll) {
    for (const bool after_round : {false, true}) {
        SCOPED_TRACE(after_round);
        if (after_round) run_round();
        std::string expected;
        {
            // The document as the command must hand it out, after its own rebuild.
            int probe_len = 0;
            // The result is ignored, as a null buffer is refused. The call is made for its two
            // effects: it rebuilds the document, so that document_text() matches, and it reports
            // the length.
            call(kDocumentText, nullptr, 0, nullptr, 0, probe_len);
            expected = document_text();
            ASSERT_EQ(probe_len, static_cast<int>(expected.size()));
        }
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.back(), '\n');

        // Eight spare bytes past the stated size reveal a write beyond the end.
        std::vector<char> out(expected.size() + 8, 'x');
        int out_len = 0;
        EXPECT_EQ(
            call(kDocumentText, nullptr, 0, out.data(), static_cast<int>(expected.size()), out_len),
            0);
        EXPECT_EQ(out_len, static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(out.data(), expected.size()), expected);
        EXPECT_EQ(out[expected.size()], 'x') << "no terminating zero";

        // Allocated at full size but announced one byte short, so an overrun would show in the
        // contents without leaving the vector.
        std::vector<char> small(expected.size(), 'x');
        out_len = 0;
        EXPECT_EQ(call(kDocumentText, nullptr, 0, small.data(),
                       static_cast<int>(expected.size()) - 1, out_len),
                  -1);
        EXPECT_EQ(out_len, static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(small.begin(), small.end()), std::string(expected.size(), 'x'));

        out_len = 0;
        EXPECT_EQ(call(kDocumentText, nullptr, 0, nullptr, 1 << 20, out_len), -1)
            << "a null buffer has no room";
        EXPECT_EQ(out_len, static_cast<int>(expected.size()));
    }
    EXPECT_EQ(passed_to_host(kDocumentText), 0u);
}

TEST_F(ControlTest, DocumentTextCarriesTheRoundsValues) {
    testing_unit::put(unit, 0x01A8, 25);  // cabinet temperature
    run_round();
    std::vector<char> out(1 << 20);
    int out_len = 0;
    ASSERT_EQ(call(kDocumentText, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len),
              0);
    Json::Value doc;
    // Parsed between two pointers, since the text has no terminating zero and out_len alone marks
    // its end.
    ASSERT_TRUE(Json::Reader().parse(out.data(), out.data() + out_len, doc));
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc["柜内温度"].asDouble(), 25.0);
    EXPECT_EQ(doc["主路开关状态"].asString(), "告警");
}

TEST_F(ControlTest, DocumentAddressNeedsRoomForAPointer) {
    constexpr int kPointer = static_cast<int>(sizeof(void*));
    run_round();
    // One byte more than a pointer needs. With 8-byte pointers, out[8] is the guard that must keep
    // its 0xAA.
    std::array<unsigned char, sizeof(void*) + 1> out;

    out.fill(0xAA);
    int out_len = 0;
    EXPECT_EQ(call(kDocumentAddress, nullptr, 0, out.data(), kPointer, out_len), 0);
    EXPECT_EQ(out_len, kPointer);
    const Json::Value* handed = nullptr;
    // Copied bytewise because a byte array need not be aligned for a pointer.
    std::memcpy(&handed, out.data(), sizeof handed);
    // The caller receives the address of the device's own member and not a copy, so it sees later
    // changes and must not use it beyond the device's life.
    EXPECT_EQ(handed, &dev.json_data_);
    EXPECT_EQ(out[sizeof(void*)], 0xAA);
    EXPECT_TRUE(dev.json_time_ == dev.round_time_ || dev.json_data_.isNull())
        << "the document was brought up to date first";

    out.fill(0xAA);
    out_len = 0;
    // One byte short is refused whole: no part of the address is stored, yet out_len still gives
    // the size needed.
    EXPECT_EQ(call(kDocumentAddress, nullptr, 0, out.data(), kPointer - 1, out_len), -1);
    EXPECT_EQ(out_len, kPointer);
    for (const auto b : out) EXPECT_EQ(b, 0xAA);

    out_len = 0;
    EXPECT_EQ(call(kDocumentAddress, nullptr, 0, nullptr, kPointer, out_len), -1);
    EXPECT_EQ(out_len, kPointer);
    EXPECT_EQ(passed_to_host(kDocumentAddress), 0u);
}

// The result slot is optional. Without room for four bytes nothing is stored and out_len becomes
// 0, but the command still reaches the host and returns the host's 5. This differs from 801 and
// 803, which fail and report the size they need.
TEST_F(ControlTest, OtherCodesCarryTheWriteResultToTheHost) {
    host.io_control_result = 5;
    struct Case {
        const char* name;
        bool buffer;
        int out_size;
        int expected_out_len;
        bool written;
    };
    const Case cases[] = {
        {"room for the result", true, 4, 4, true}, {"more room than needed", true, 64, 4, true},
        {"too small", true, 3, 0, false},          {"negative size", true, -1, 0, false},
        {"null buffer", false, 4, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<unsigned char, 64> out;
        out.fill(0xAA);
        int out_len = kUntouched;
        // The host's log grows from case to case, so each case checks for one more call than
        // before.
        const int before = static_cast<int>(host.named("DeviceIoControl").size());
        EXPECT_EQ(call(1234, nullptr, 0, c.buffer ? out.data() : nullptr, c.out_size, out_len), 5);
        EXPECT_EQ(out_len, c.expected_out_len);
        std::int32_t v;
        std::memcpy(&v, out.data(), sizeof v);
        if (c.written) {
            EXPECT_EQ(v, -1) << "nothing written yet";
        } else {
            EXPECT_EQ(out[0], 0xAA);
        }
        ASSERT_EQ(static_cast<int>(host.named("DeviceIoControl").size()), before + 1);
        EXPECT_EQ(host.named("DeviceIoControl").back()->code, 1234);
    }
}

TEST_F(ControlTest, PassThroughHandsTheInputOnUnchanged) {
    // The length is explicit because construction from the literal alone would stop at the
    // embedded zero: 9 characters, the zero and 11 more make 21.
    const std::string in("any bytes\0with a zero", 21);
    int out_len = 0;
    call(4711, in.data(), static_cast<int>(in.size()), nullptr, 0, out_len);
    ASSERT_EQ(host.named("DeviceIoControl").size(), 1u);
    EXPECT_EQ(host.named("DeviceIoControl")[0]->bytes, in);
}

namespace {
// Replaces only the pass-through call; everything else still records as usual.
class ThrowingHost : public runtime::RecordingHost {
public:
    int device_io_control(ZRNVDevice&, int, const void*, int, void*, int, int&) override {
        throw std::runtime_error("host refused");
    }
};
}  // namespace

TEST_F(ControlTest, NoExceptionLeavesTheCommandChannel) {
    ThrowingHost throwing;
    // Swaps the host but keeps the unit. Code 1234 is one the device passes on, so the call runs
    // into the throwing override.
    runtime::bind_device(dev, &throwing, &unit);
    std::int32_t v = 0;
    int out_len = 0;
    testing::internal::CaptureStdout();
    int r = 0;
    EXPECT_NO_THROW(r = call(1234, nullptr, 0, &v, sizeof v, out_len));
    const std::string log = testing::internal::GetCapturedStdout();
    // r started at 0, so -1 shows that the command caught the exception and reported failure; the
    // exception's text goes to standard output.
    EXPECT_EQ(r, -1);
    EXPECT_NE(log.find("host refused"), std::string::npos) << log;
}
