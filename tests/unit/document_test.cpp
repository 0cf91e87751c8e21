// The signal document in the unit's terms: registers on the unit, a completed round, and
// the names and values the host and the alarm rules read.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/document_keys.h"
#include "driver/signal_names.h"
#include "support/device_fixture.h"

using testing_unit::put;
using testing_unit::put_float;
using testing_unit::put_s32;
using testing_unit::put_u32;

namespace {

// The incoming-line wordings, in register order of the block.
const std::vector<std::string> kInlineAnalog = {
    "A相电压",     "B相电压",     "C相电压",     "AB线电压",     "BC线电压",    "CA线电压",
    "频率",        "A相电流",     "B相电流",     "C相电流",      "A相有功功率", "B相有功功率",
    "C相有功功率", "总有功功率",  "A相无功功率", "B相无功功率",  "C相无功功率", "总无功功率",
    "A相视在功率", "B相视在功率", "C相视在功率", "总无视在功率", "A相功率因数", "B相功率因数",
    "C相功率因数", "合相功率因数"};
// Each entry is a signed 32-bit count of hundredths on two registers, starting 52 registers into
// the side's block. Position matters: the total at index 3 sits at 0x0100 + 52 + 6 = 0x013A on
// side A.
const std::vector<std::string> kInlineEnergy = {"A相有功电能", "B相有功电能", "C相有功电能",
                                                "总有功电能",  "A相无功电能", "B相无功电能",
                                                "C相无功电能", "总无功电能"};
// Floats again, starting 68 registers into the side's block. The digits 1, 2 and 3 that close the
// load wordings are part of the signal names, not list numbers.
const std::vector<std::string> kInlineExtra = {"零地电压",       "漏电",          "零线电流",
                                               "电压不平衡",     "电流不平衡",    "A相负载百分比1",
                                               "B相负载百分比2", "C相负载百分比3"};

// Incoming-line alarm conditions, bit 0 first.
const std::vector<std::string> kConditions = {
    "C相缺相",       "B相缺相",       "A相缺相",       "C相欠压",       "B相欠压",
    "A相欠压",       "C相过压",       "B相过压",       "A相过压",       "C相欠电流二级",
    "B相欠电流二级", "A相欠电流二级", "C相欠电流一级", "B相欠电流一级", "A相欠电流一级",
    "C相过电流一级", "B相过电流一级", "A相过电流一级", "C相过电流二级", "B相过电流二级",
    "A相过电流二级", "C相功率过载",   "B相功率过载",   "A相功率过载",   "电压不平衡",
    "电流不平衡",    "欠频率",        "过频率",        "零地电压高",    "零序电流高",
    "漏电流高",      "接线错误"};

// The order is that of bits 0, 1 and 2 of register 0x01B1, and MainStatusBits indexes its expected
// flags the same way.
const std::vector<std::string> kMainStatus = {"主路开关状态", "主路开关告警", "主路防雷告警"};

// Circuit wordings in register order: 6 floats, 2 energy words, harmonic, load.
const std::vector<std::string> kCircuitWords = {
    "电压",     "电流",     "有功功率", "无功功率",       "视在功率",
    "功率因数", "有功电能", "无功电能", "总电流谐波含量", "负荷百分比"};

// A per-circuit list: the name around the number, and the first register of each side.
struct UnitList {
    const char* before;
    const char* after;
    // Element n of a list is one register at the side's base + n - 1, so circuit 24 of a list
    // based at 0x2D00 is read at 0x2D17.
    int side_a;
    int side_b;
};
// PerCircuitListsReadElementNMinusOne builds its test values from the position in this table and
// picks out the scaled list by the text "路温度", so that wording must stay in step with the check
// there.
const std::vector<UnitList> kWordLists = {
    {"面出线第", "路报警及开关状态", 0x4000, 0x4200}, {"面出线电流", "", 0x6000, 0x6300},
    {"面出线第", "路温度", 0x2C00, 0x2D00},           {"面出线第", "路开关量电压", 0x2900, 0x2B00},
    {"面出线第", "路开关量状态", 0x5000, 0x5100},     {"面出线第", "路OF开关状态", 0x5200, 0x5300},
    {"面出线第", "路SD开关状态", 0x5400, 0x5500},
};

// Index 0 is side A and index 1 is side B; the tests use the same index to choose register bases
// and to offset their values.
const char* const kSides[2] = {"A", "B"};

// Circuit 24 of side B with "负荷百分比" gives "B面出线24路回路数据负荷百分比". Unlike most per-circuit lists, these
// names carry no "第" before the number.
std::string circuit_key(const std::string& side, int n, const std::string& wording) {
    return side + "面出线" + std::to_string(n) + "路回路数据" + wording;
}
// An empty `after` puts the number last: the current list gives "A面出线电流24", while the temperature
// list gives "A面出线第1路温度".
std::string list_key(const std::string& side, const UnitList& l, int n) {
    return side + l.before + std::to_string(n) + l.after;
}
// `bit` must lie in 0..31, as the index is not checked. The "报警状态" in the middle keeps the alarm
// "电压不平衡" apart from the measured value of the same wording in kInlineExtra.
std::string alarm_key(const std::string& side, int bit) {
    return side + "面进线报警状态" + kConditions[static_cast<std::size_t>(bit)];
}

// Three main status names and 32 conditions for two sides make 3 + 64 = 67 keys, the size the
// tests expect of AlertArray.
std::set<std::string> alarm_keys() {
    std::set<std::string> keys(kMainStatus.begin(), kMainStatus.end());
    for (const char* side : kSides)
        for (int bit = 0; bit < 32; ++bit) keys.insert(alarm_key(side, bit));
    return keys;
}

// The expected count of 1019 comes from here: 67 alarms, 4 names of the cabinet and document, and
// for each side 42 incoming-line names plus 24 circuits of 18 names. That is 71 + 2 * (42 + 432).
// A signal added to the driver has to be added here and to the literal counts in the tests.
std::set<std::string> all_keys() {
    std::set<std::string> keys = alarm_keys();
    // AlertArray counts as one top-level member here, although it holds the 67 alarm flags as an
    // object of its own.
    keys.insert({"柜内温度", "柜内湿度", "AlertArray", "更新时间"});
    for (const char* side : kSides) {
        // The three families give 26 + 8 + 8 = 42 names for a side.
        for (const auto* family : {&kInlineAnalog, &kInlineEnergy, &kInlineExtra})
            for (const auto& w : *family) keys.insert(std::string(side) + "面进线" + w);
        // A circuit contributes 10 wordings of its register block, one energy counter and one name
        // from each of the 7 lists, 18 in total.
        for (int n = 1; n <= 24; ++n) {
            for (const auto& w : kCircuitWords) keys.insert(circuit_key(side, n, w));
            keys.insert(std::string(side) + "面出线有功电能" + std::to_string(n));
            for (const auto& l : kWordLists) keys.insert(list_key(side, l, n));
        }
    }
    return keys;
}

// First register of circuit n (1..24): 18 registers per circuit, side B from 0x2000.
int circuit_register(int side, int n) { return (side == 0 ? 0x1000 : 0x2000) + 18 * (n - 1); }

// Register words as the record stores them: 16-bit little-endian words in register order.
std::string words(const std::vector<std::uint16_t>& regs) {
    std::string s;
    // The low byte goes first whatever the machine's own byte order: 0x4366 becomes the bytes 66
    // 43. Only the order inside a register changes; the registers keep theirs.
    for (std::uint16_t r : regs) {
        s.push_back(static_cast<char>(r & 0xFF));
        s.push_back(static_cast<char>(r >> 8));
    }
    return s;
}
// The two registers of a float, high register first.
std::vector<std::uint16_t> float_regs(float f) {
    std::uint32_t bits;
    // The bit pattern is copied, not converted: 230.0f is 0x43660000 and gives the registers
    // 0x4366 and 0x0000.
    std::memcpy(&bits, &f, sizeof bits);
    return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
}
std::vector<std::uint16_t> concat(std::vector<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
void place(std::string& record, std::size_t offset, const std::vector<std::uint16_t>& regs) {
    const std::string w = words(regs);
    // Replacing as many bytes as are written keeps the record's length, provided the words end
    // inside it. At an offset near the end the string would grow and no longer be a record.
    record.replace(offset, w.size(), w);
}

// A fixed moment used as the device's round time, so that a rebuild can be asked for without
// depending on the clock. The stamp inside the record is separate and is not set by it.
const boost::posix_time::ptime kFirstRound(boost::gregorian::date(2024, 3, 5),
                                           boost::posix_time::time_duration(7, 8, 9));

// The tests put values in the unit's registers, run a round, rebuild the document and compare it
// by name. Helpers keep that order, because GenJsonData builds from the record the round has
// filled and needs a round it has not built from yet.
class DocumentTest : public DeviceTest {
protected:
    // Profile 2 leaves the rebuild to the test, which then sees GenJsonData alone.
    void SetUp() override {
        // The base fixture is set up first, so that the profile chosen below is the one in force
        // when the test begins.
        DeviceTest::SetUp();
        dev.b_mode_ = 2;
    }

    // Rounds of one test complete within a second; each is given a later time of its own,
    // as rounds a poll interval apart would have.
    void next_round_time() {
        // The counter is raised before use, so the first time handed out is 07:08:10 and no round
        // gets kFirstRound itself. Tests that set kFirstRound directly cannot collide with it.
        dev.round_time_ = kFirstRound + boost::posix_time::seconds(++rounds_);
    }

    void round_and_rebuild() {
        run_round();
        // The invented time has to come after the round, whose completion sets the round time, and
        // before the rebuild, which compares it with the time of the document it holds.
        next_round_time();
        dev.GenJsonData();
    }

    void load_and_rebuild(const std::string& record) {
        // A failed ASSERT leaves this helper and not the calling test, so the test would go on to
        // compare a document that was not rebuilt.
        ASSERT_TRUE(dev.LoadFromCache(record));
        next_round_time();
        dev.GenJsonData();
    }

    // Registers keep their values from one case to the next in a loop; zeroing them makes a case
    // depend on its own registers alone.
    void clear_unit() { std::fill(unit.registers.begin(), unit.registers.end(), 0); }

    const Json::Value& at(const std::string& key) const {
        // The const operator[] returns null for a missing name. The non-const one would insert a
        // null member, which would upset the size checks and let a misspelt key exist after being
        // asked for.
        return std::as_const(dev.json_data_)[key];
    }
    const Json::Value& alert(const std::string& key) const {
        // Constness carries over to the inner lookup, so asking for an unknown alarm adds nothing
        // to AlertArray, and a document without AlertArray yields null.
        return std::as_const(dev.json_data_)["AlertArray"][key];
    }

    // An alarm appears twice, as a word at the top level and as a boolean under the same name in
    // AlertArray. Both are compared, since one could be updated without the other.
    void expect_alarm(const std::string& key, bool alarm) const {
        EXPECT_EQ(at(key), Json::Value(alarm ? "告警" : "正常")) << key;
        EXPECT_EQ(alert(key), Json::Value(alarm)) << key;
    }

    // googletest makes a new fixture object for each test, so the count starts at 0 every time.
    int rounds_ = 0;
};

// Direct calls of the per-block functions on slices.
class BlockFunctionTest : public DeviceTest {
protected:
    // The block functions write straight into the device's document, so these tests need neither a
    // round nor a rebuild, and the member count shows exactly what the calls wrote.
    const Json::Value& doc() const { return dev.json_data_; }
    const Json::Value& at(const std::string& key) const {
        return std::as_const(dev.json_data_)[key];
    }
};

}  // namespace

TEST_F(DocumentTest, NewDeviceDocumentHoldsExactlyTheNamedSignals) {
    // Setting a round time is enough for GenJsonData to build, even though no poll has run.
    dev.round_time_ = kFirstRound;  // a record of zero bytes, stamped by nobody
    dev.GenJsonData();

    ASSERT_TRUE(dev.json_data_.isObject());
    // The size is pinned as a number besides the comparison of names, so a change that alters the
    // driver's names and this file's lists together still shows.
    EXPECT_EQ(dev.json_data_.size(), 1019u);
    const auto names = dev.json_data_.getMemberNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), all_keys());

    const Json::Value& alerts = at("AlertArray");
    ASSERT_TRUE(alerts.isObject());
    // 3 main status alarms and 2 * 32 incoming-line conditions.
    EXPECT_EQ(alerts.size(), 67u);
    const auto alert_names = alerts.getMemberNames();
    EXPECT_EQ(std::set<std::string>(alert_names.begin(), alert_names.end()), alarm_keys());
}

TEST_F(DocumentTest, ZeroRecordReadsNormalExceptTheMainSwitch) {
    round_and_rebuild();  // the unit answers every register with 0
    // Bit 0 of the main status is inverted: clear means alarm. A unit that answers 0 everywhere
    // therefore reports "主路开关状态" as "告警" and the other 66 alarms as "正常".
    for (const auto& key : alarm_keys()) expect_alarm(key, key == "主路开关状态");
    EXPECT_EQ(at("A面进线A相电压"), Json::Value(0.0));
    // Json::Value equality compares the type as well as the number, so an integer 0 and a real 0.0
    // differ. Energy totals must be integers, measured values reals.
    EXPECT_EQ(at("B面进线总有功电能"), Json::Value(0));
    EXPECT_EQ(at("B面出线24路回路数据负荷百分比"), Json::Value(0.0));
    EXPECT_EQ(at("A面出线有功电能1"), Json::Value(0));
}

TEST_F(DocumentTest, IncomingLineKeysReadTheirOwnRegisters) {
    // Every value distinct, so a key reading its neighbour's registers shows.
    for (int s = 0; s < 2; ++s) {
        // A side's block is 84 registers: 52 for the 26 analog values, 16 for the 8 energies and
        // 16 for the 8 extra values. Side B thus starts at 0x0100 + 0x54.
        const int base = s == 0 ? 0x0100 : 0x0154;
        // The fractions .25 here and .75 for the extra values keep the two families apart, and
        // both are exact in single precision, so the comparison below can be exact.
        for (int i = 0; i < 26; ++i) put_float(unit, base + 2 * i, 1000.0f * s + i + 0.25f);
        // The added 37 hundredths must vanish: for side B and i = 7 the register pair holds 10837
        // and the document must read 108.
        for (int i = 0; i < 8; ++i) put_s32(unit, base + 52 + 2 * i, (100 * s + i + 1) * 100 + 37);
        for (int i = 0; i < 8; ++i) put_float(unit, base + 68 + 2 * i, 1000.0f * s + i + 0.75f);
    }
    round_and_rebuild();
    for (int s = 0; s < 2; ++s) {
        const std::string side = std::string(kSides[s]) + "面进线";
        for (int i = 0; i < 26; ++i)
            EXPECT_EQ(at(side + kInlineAnalog[static_cast<std::size_t>(i)]),
                      Json::Value(static_cast<double>(1000.0f * s + i + 0.25f)));
        // The expected values are integers, without the 0.37 that was written.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(at(side + kInlineEnergy[static_cast<std::size_t>(i)]),
                      Json::Value(100 * s + i + 1));
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(at(side + kInlineExtra[static_cast<std::size_t>(i)]),
                      Json::Value(static_cast<double>(1000.0f * s + i + 0.75f)));
    }
}

TEST_F(DocumentTest, CircuitKeysReadTheirOwnRegisters) {
    for (int s = 0; s < 2; ++s) {
        for (int n = 1; n <= 24; ++n) {
            const int r = circuit_register(s, n);
            // Circuits are 10 apart and the six values within one are 1 apart, so no two floats on
            // a side are equal. The largest is 1000 + 240 + 5.5 = 1245.5.
            for (int i = 0; i < 6; ++i)
                put_float(unit, r + 2 * i, 1000.0f * s + 10.0f * n + i + 0.5f);
            // The largest value, for side B circuit 24, is 12401, or 12402 in the next register,
            // which still fits a 16-bit register.
            put(unit, r + 12, static_cast<std::uint16_t>(10000 * s + 100 * n + 1));
            put(unit, r + 13, static_cast<std::uint16_t>(10000 * s + 100 * n + 2));
            put(unit, r + 14, 0xFFFF);  // energy words 2 and 3 name nothing
            put(unit, r + 15, 0xFFFF);
            put(unit, r + 16, static_cast<std::uint16_t>(1000 * s + n + 300));
            put(unit, r + 17, static_cast<std::uint16_t>(1000 * s + n + 400));
            // The counters lie outside the circuit's 18 registers, two registers for each circuit.
            // Side B circuit 24 is at 0x4700 + 46 = 0x472E and holds 102499, which needs both
            // words; the 99 hundredths are dropped to give 1024.
            put_s32(unit, (s == 0 ? 0x4300 : 0x4700) + 2 * (n - 1), (1000 * s + n) * 100 + 99);
        }
    }
    round_and_rebuild();
    for (int s = 0; s < 2; ++s) {
        for (int n = 1; n <= 24; ++n) {
            SCOPED_TRACE(std::string(kSides[s]) + std::to_string(n));
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(at(circuit_key(kSides[s], n, kCircuitWords[static_cast<std::size_t>(i)])),
                          Json::Value(static_cast<double>(1000.0f * s + 10.0f * n + i + 0.5f)));
            // The quotient is formed in single precision and then widened, as the document's value
            // is. Dividing by 100.0 in double precision would give slightly different digits and
            // fail the exact comparison.
            EXPECT_EQ(at(circuit_key(kSides[s], n, "有功电能")),
                      Json::Value(static_cast<double>((10000 * s + 100 * n + 1) / 100.0f)));
            EXPECT_EQ(at(circuit_key(kSides[s], n, "无功电能")),
                      Json::Value(static_cast<double>((10000 * s + 100 * n + 2) / 100.0f)));
            // The 1000.0 makes the expected value a real; harmonic content and load are unscaled
            // but still stored as reals, not integers.
            EXPECT_EQ(at(circuit_key(kSides[s], n, "总电流谐波含量")),
                      Json::Value(1000.0 * s + n + 300));
            EXPECT_EQ(at(circuit_key(kSides[s], n, "负荷百分比")),
                      Json::Value(1000.0 * s + n + 400));
            // This is the 32-bit counter, an integer, unlike the circuit's own 16-bit energy word,
            // which reads as a real.
            EXPECT_EQ(at(std::string(kSides[s]) + "面出线有功电能" + std::to_string(n)),
                      Json::Value(1000 * s + n));
        }
    }
}

TEST_F(DocumentTest, PerCircuitListsReadElementNMinusOne) {
    // A value encodes list, side and circuit: list 2, side B, circuit 5 holds 2105. A key that
    // reads another list, side or element therefore shows a different number. The largest, 6124,
    // stays positive as a 16-bit word.
    for (std::size_t l = 0; l < kWordLists.size(); ++l)
        for (int s = 0; s < 2; ++s)
            for (int n = 1; n <= 24; ++n)
                put(unit, (s == 0 ? kWordLists[l].side_a : kWordLists[l].side_b) + n - 1,
                    static_cast<std::uint16_t>(1000 * l + 100 * s + n));
    // The second half of the current and switch-voltage blocks is read but names nothing.
    for (int base : {0x6000, 0x6300, 0x2900, 0x2B00})
        for (int e = 24; e < 48; ++e) put(unit, base + e, 0xEEEE);
    round_and_rebuild();
    // The count shows that the 0xEEEE elements produced no names of their own.
    EXPECT_EQ(dev.json_data_.size(), 1019u);
    for (std::size_t l = 0; l < kWordLists.size(); ++l) {
        for (int s = 0; s < 2; ++s) {
            for (int n = 1; n <= 24; ++n) {
                const auto raw = static_cast<int>(1000 * l + 100 * s + n);
                const bool temperature = std::string(kWordLists[l].after) == "路温度";
                // Temperatures are tenths, divided in single precision: 2001 reads as 2001 /
                // 10.0f. The other lists are taken as they are, and the factor 1.0 makes the
                // expected value a real.
                const Json::Value expected = temperature
                                                 ? Json::Value(static_cast<double>(raw / 10.0f))
                                                 : Json::Value(raw * 1.0);
                EXPECT_EQ(at(list_key(kSides[s], kWordLists[l], n)), expected)
                    << list_key(kSides[s], kWordLists[l], n);
            }
        }
    }
}

TEST_F(DocumentTest, CabinetValuesAreUnscaledUnsignedWords) {
    // As an unsigned word 0xFF9C is 65436; read as signed it would be -100. The circuit
    // temperatures go the other way, as signed tenths: the same word there is -10.0.
    put(unit, 0x01A8, 0xFF9C);
    put(unit, 0x01A9, 455);
    put(unit, 0x01AA, 0x1234);  // reserved registers of the cabinet block name nothing
    round_and_rebuild();
    EXPECT_EQ(at("柜内温度"), Json::Value(65436.0));
    EXPECT_EQ(at("柜内湿度"), Json::Value(455.0));
    EXPECT_EQ(dev.json_data_.size(), 1019u);
}

// A case sets a few registers on an otherwise zero unit and checks one signal. The registers are
// raw words rather than encoder calls, so the word order and the sign are visible in the table.
TEST_F(DocumentTest, EdgeValues) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::uint16_t>> registers;
        const char* key;
        // The type matters as well as the number: a case written Json::Value(1000) demands an
        // integer, and Json::Value(230.0) demands a real.
        Json::Value expected;
    };
    const std::vector<Case> cases = {
        {"float 230.0 sent as 0x4366 0x0000",
         {{0x0100, 0x4366}, {0x0101, 0x0000}},
         "A面进线A相电压",
         Json::Value(230.0)},
        {"float 0.1 widened without rounding",
         {{0x0144, 0x3DCC}, {0x0145, 0xCCCD}},
         "A面进线零地电压",
         Json::Value(0.10000000149011612)},
        {"negative float",
         {{0x0154 + 50, 0xBF80}, {0x0154 + 51, 0x0000}},
         "B面进线合相功率因数",
         Json::Value(-1.0)},
        {"energy 100000 hundredths",
         {{0x0188, 0x0001}, {0x0189, 0x86A0}},
         "B面进线A相有功电能",
         Json::Value(1000)},
        {"energy -100 hundredths",
         {{0x018E, 0xFFFF}, {0x018F, 0xFF9C}},
         "B面进线总有功电能",
         Json::Value(-1)},
        {"energy 99 hundredths",
         {{0x0142, 0x0000}, {0x0143, 0x0063}},
         "A面进线总无功电能",
         Json::Value(0)},
        {"energy -150 hundredths truncates toward zero",
         {{0x0134, 0xFFFF}, {0x0135, 0xFF6A}},
         "A面进线A相有功电能",
         Json::Value(-1)},
        {"circuit energy counter 100000",
         {{0x4300, 0x0001}, {0x4301, 0x86A0}},
         "A面出线有功电能1",
         Json::Value(1000)},
        {"circuit energy counter -100",
         {{0x472E, 0xFFFF}, {0x472F, 0xFF9C}},
         "B面出线有功电能24",
         Json::Value(-1)},
        {"circuit energy counter 99",
         {{0x4310, 0x0000}, {0x4311, 0x0063}},
         "A面出线有功电能9",
         Json::Value(0)},
        {"circuit energy word 12345 in single precision",
         {{0x100C, 12345}},
         "A面出线1路回路数据有功电能",
         Json::Value(123.44999694824219)},
        {"circuit energy word is unsigned",
         {{0x200D, 0xFFFF}},
         "B面出线1路回路数据无功电能",
         Json::Value(static_cast<double>(65535 / 100.0f))},
        {"temperature 231 tenths",
         {{0x2C00, 0x00E7}},
         "A面出线第1路温度",
         Json::Value(23.100000381469727)},
        {"temperature is signed", {{0x2D17, 0xFF9C}}, "B面出线第24路温度", Json::Value(-10.0)},
        {"current word is unsigned", {{0x6017, 0x8000}}, "A面出线电流24", Json::Value(32768.0)},
        {"state word as a number",
         {{0x4217, 0x0003}},
         "B面出线第24路报警及开关状态",
         Json::Value(3.0)},
        {"OF state as a number", {{0x5200, 0x0002}}, "A面出线第1路OF开关状态", Json::Value(2.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the registers of the previous cases would still be set, and a signal
        // reading the wrong address might find a value there.
        clear_unit();
        for (const auto& [address, value] : c.registers) put(unit, address, value);
        round_and_rebuild();
        EXPECT_EQ(at(c.key), c.expected);
    }
}

TEST_F(DocumentTest, MainStatusBits) {
    struct Case {
        std::uint16_t first;
        std::uint16_t second;
        // True means alarm. The first flag is the inverse of bit 0 of the second register, while
        // the other two follow bits 1 and 2 directly.
        bool alarm[3];  // switch state, switch alarm, surge alarm
    };
    // For 0x0006, bit 0 is clear and bits 1 and 2 are set, so all three alarm. Adding bit 0 to
    // make 0x0007 clears only the first.
    const Case cases[] = {
        {0x0000, 0x0001, {false, false, false}}, {0x0000, 0x0002, {true, true, false}},
        {0x0000, 0x0004, {true, false, true}},   {0x0000, 0x0006, {true, true, true}},
        {0x0000, 0x0007, {false, true, true}},   {0x0000, 0x0000, {true, false, false}},
        {0xFFFF, 0x0001, {false, false, false}},  // the first register carries no decoded bit
        {0x0000, 0xFFF9, {false, false, false}},  // neither do bits 3..15
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " " << c.second);
        put(unit, 0x01B0, c.first);
        put(unit, 0x01B1, c.second);
        round_and_rebuild();
        for (std::size_t i = 0; i < 3; ++i) expect_alarm(kMainStatus[i], c.alarm[i]);
    }
}

TEST_F(DocumentTest, IncomingLineAlarmBitsEachNameTheirCondition) {
    for (int s = 0; s < 2; ++s) {
        // Each side has two registers. put_u32 writes the high one first, so bit 0 arrives as
        // 0x0001 in the second register and bit 31 as 0x8000 in the first.
        const int word = s == 0 ? 0x01B2 : 0x01B4;
        for (int bit = 0; bit < 32; ++bit) {
            SCOPED_TRACE(std::string(kSides[s]) + " bit " + std::to_string(bit));
            put_u32(unit, word, 1u << bit);
            // A full round is run for each of the 64 bits, and each time all 64 conditions are
            // checked, so a bit that raises a second alarm or one on the other side is caught too.
            round_and_rebuild();
            for (int t = 0; t < 2; ++t)
                for (int b = 0; b < 32; ++b)
                    expect_alarm(alarm_key(kSides[t], b), t == s && b == bit);
            // Within a side the next write replaces the whole word, but when the loop moves on to
            // side B, side A's bit 31 would otherwise still be set.
            put_u32(unit, word, 0);
        }
    }
}

TEST_F(DocumentTest, SideBWiringErrorIsTheTopBitOfTheFirstRegister) {
    // The registers are written one by one, so this pins the word order without relying on
    // put_u32. A driver that took the first register as the low half would see bit 15, \"B相过流一级\"
    // in the wrong place.
    put(unit, 0x01B4, 0x8000);
    put(unit, 0x01B5, 0x0000);
    round_and_rebuild();
    expect_alarm("B面进线报警状态接线错误", true);
    // The loop stops before bit 31, the wiring error itself.
    for (int b = 0; b < 31; ++b) expect_alarm(alarm_key("B", b), false);
}

TEST_F(DocumentTest, CircuitsComeOnlyFromTheFirst108BytesOfEachChunk) {
    std::string record(4879, '\0');
    // Side A's circuits begin at byte 360 and take 8 chunks of 216 bytes, so side B begins at 360
    // + 1728 = 2088.
    const std::size_t side_b = 2088;
    // Chunk 0 of side A: circuits 1..3, then bytes that repeat the start of chunk 1.
    place(record, 360 + 0, float_regs(1.5f));
    // Three circuits of 36 bytes fill the first 108 bytes. A reader that simply stepped 36 bytes
    // at a time would look for circuit 4 here, at 360 + 3 * 36, and find 999.
    place(record, 360 + 108, float_regs(999.0f));
    place(record, 360 + 216, float_regs(4.5f));  // chunk 1, circuit 4
    // Chunk 7 of side B, bytes 72..107: circuit 24; after it 108 bytes that name nothing.
    const std::size_t c24 = side_b + 7 * 216 + 72;
    // Six floats and six words make the circuit's 36 bytes, which end exactly where the marker
    // below begins. The two 0xFFFF words are the energy words that name nothing.
    place(record, c24,
          concat({float_regs(241.0f),
                  float_regs(242.0f),
                  float_regs(243.0f),
                  float_regs(244.0f),
                  float_regs(245.0f),
                  float_regs(0.875f),
                  {12345, 250, 0xFFFF, 0xFFFF, 31, 77}}));
    place(record, side_b + 7 * 216 + 108, float_regs(999.0f));
    // The record is loaded whole instead of polled, because a round would not let the test choose
    // the bytes in the second half of a chunk independently.
    load_and_rebuild(record);

    EXPECT_EQ(at("A面出线1路回路数据电压"), Json::Value(1.5));
    EXPECT_EQ(at("A面出线4路回路数据电压"), Json::Value(4.5));
    EXPECT_EQ(at("B面出线24路回路数据电压"), Json::Value(241.0));
    EXPECT_EQ(at("B面出线24路回路数据视在功率"), Json::Value(245.0));
    EXPECT_EQ(at("B面出线24路回路数据功率因数"), Json::Value(0.875));
    EXPECT_EQ(at("B面出线24路回路数据有功电能"), Json::Value(123.44999694824219));
    EXPECT_EQ(at("B面出线24路回路数据无功电能"), Json::Value(2.5));
    EXPECT_EQ(at("B面出线24路回路数据总电流谐波含量"), Json::Value(31.0));
    EXPECT_EQ(at("B面出线24路回路数据负荷百分比"), Json::Value(77.0));
    EXPECT_EQ(dev.json_data_.size(), 1019u);
    // The marker must not surface under any top-level name, not just those checked above.
    for (const auto& name : dev.json_data_.getMemberNames()) {
        const Json::Value& v = at(name);
        // Strings and the AlertArray object have no numeric value, and asDouble would throw on
        // them. isDouble also accepts integers, so the energy totals are searched as well.
        if (v.isDouble()) {
            EXPECT_NE(v.asDouble(), 999.0) << name;
        }
    }
}

TEST_F(DocumentTest, UpdateTimeFromTheStamp) {
    struct Case {
        std::uint16_t year;
        std::uint8_t month, day, hour, minute, second;
        const char* text;
    };
    const Case cases[] = {
        {2024, 3, 5, 7, 8, 9, "2024-3-5 7:8:9"},
        {2023, 12, 31, 23, 59, 59, "2023-12-31 23:59:59"},
        {2025, 1, 10, 0, 0, 0, "2025-1-10 0:0:0"},
    };
    // One round is enough for all cases: the loop replaces the stamp in the record and gives it a
    // new round time.
    run_round();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Only a round completion writes the stamp, and always with the current time.
        const unsigned char stamp[7] = {static_cast<unsigned char>(c.year & 0xFF),
                                        static_cast<unsigned char>(c.year >> 8),
                                        c.month,
                                        c.day,
                                        c.hour,
                                        c.minute,
                                        c.second};
        // The stamp is the last 7 bytes of the 4879-byte record, hence offset 4872. The year comes
        // low byte first: 2024 is 0x07E8, stored as E8 07.
        std::memcpy(reinterpret_cast<unsigned char*>(&dev.data_) + 4872, stamp, sizeof stamp);
        // A new round time is needed for GenJsonData to read the record again. It also differs
        // from the stamp, 07:08:10 against 7:8:9 in the first case, so the text can be seen to
        // come from the stamp.
        next_round_time();
        dev.GenJsonData();
        EXPECT_EQ(at("更新时间"), Json::Value(c.text));
    }
}

TEST_F(DocumentTest, UpdateTimeOfARoundIsItsCompletionTime) {
    run_round();
    // next_round_time is left out here on purpose of the check: the device's own round time has to
    // agree with the stamp that the same completion wrote.
    dev.GenJsonData();
    const auto t = dev.round_time_;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    // The expected text has no leading zeros, and seconds() leaves out any fraction of a second.
    const std::string expected =
        std::to_string(static_cast<int>(d.year())) + "-" + std::to_string(d.month().as_number()) +
        "-" + std::to_string(d.day().as_number()) + " " + std::to_string(tod.hours()) + ":" +
        std::to_string(tod.minutes()) + ":" + std::to_string(tod.seconds());
    EXPECT_EQ(at("更新时间").asString(), expected);
}

TEST_F(DocumentTest, NothingBeforeTheFirstRound) {
    dev.GenJsonData();
    // The document stays null, not an empty object, until there is a round to build from.
    EXPECT_TRUE(dev.json_data_.isNull());
    EXPECT_TRUE(dev.json_time_.is_not_a_date_time());
}

TEST_F(DocumentTest, SecondCallWithoutANewRoundChangesNothing) {
    put_float(unit, 0x0100, 230.0f);
    round_and_rebuild();
    // A copy, since the device's document is the one that might change.
    const Json::Value before = dev.json_data_;
    const auto built_from = dev.json_time_;
    EXPECT_EQ(built_from, dev.round_time_);

    // A round under way: the first blocks of the next round are already in the record.
    put_float(unit, 0x0100, 240.0f);
    put(unit, 0x01B1, 0x0006);
    dev.RefreshStatus();
    // Only six requests are answered, so part of the record is new while the rest still belongs to
    // the first round.
    unit.pump(6);
    // This confirms that the record really has changed. Without it, the unchanged document below
    // could simply mean that nothing new had arrived.
    ASSERT_NE(dev.record(), last_published());
    dev.GenJsonData();
    EXPECT_EQ(dev.json_data_, before);
    EXPECT_EQ(dev.json_time_, built_from);

    // The round completes within the same second as the first: its document all the same,
    // not the first's passed off as the latest; asked again, nothing changes.
    unit.pump();
    // With the round time put back to that of the first document, the time alone cannot tell the
    // rounds apart; the rebuild has to come from the device knowing that another round completed.
    dev.round_time_ = built_from;
    dev.GenJsonData();
    EXPECT_EQ(at("A面进线A相电压"), Json::Value(240.0));
    expect_alarm("主路防雷告警", true);
    EXPECT_EQ(dev.json_time_, built_from);
    // No round since: the record changed behind the device's back is not read again.
    const Json::Value second = dev.json_data_;
    // The first analog value is overwritten with the second, which is 0 here, so a rebuild that
    // wrongly ran would show 0 in place of 240.
    dev.data_.in_a.analog[0] = dev.data_.in_a.analog[1];
    dev.GenJsonData();
    EXPECT_EQ(dev.json_data_, second);

    // A host that sets the round time itself still gets a rebuild for it.
    next_round_time();
    dev.GenJsonData();
    EXPECT_EQ(dev.json_time_, dev.round_time_);
}

TEST_F(DocumentTest, RebuildReplacesValuesAndKeepsEveryKey) {
    {
        // The lock is confined to this block because GenJsonData takes the same mutex, which is
        // not recursive; holding it through the rebuild would deadlock.
        std::lock_guard<std::mutex> lock(dev.data_mutex_);
        dev.json_data_["测试信号"] = 7;  // a key the driver never writes
    }
    // 0x01B3 is the second, low register of side A's alarm word, so 0x0001 is bit 0.
    put(unit, 0x01B3, 0x0001);
    put(unit, 0x5400, 5);
    round_and_rebuild();
    expect_alarm("A面进线报警状态C相缺相", true);
    EXPECT_EQ(at("A面出线第1路SD开关状态"), Json::Value(5.0));

    // The second round returns both signals to zero, which shows that old values are overwritten
    // and that an alarm is withdrawn in both places.
    put(unit, 0x01B3, 0x0000);
    put(unit, 0x5400, 0);
    round_and_rebuild();
    expect_alarm("A面进线报警状态C相缺相", false);
    EXPECT_EQ(at("A面出线第1路SD开关状态"), Json::Value(0.0));
    EXPECT_EQ(at("测试信号"), Json::Value(7));
    // The 1019 signals and the foreign name, which a rebuild neither removes nor changes.
    EXPECT_EQ(dev.json_data_.size(), 1020u);
}

TEST_F(DocumentTest, RebuildLeavesTheRecordAsItWas) {
    testing_unit::fill_with_address_pattern(unit);
    run_round();
    // record() returns a copy of the bytes, so the later comparison covers the whole record before
    // and after the rebuild.
    const std::string record = dev.record();
    next_round_time();
    dev.GenJsonData();
    EXPECT_EQ(dev.record(), record);
}

TEST_F(DocumentTest, LockIsFreeAfterARebuild) {
    round_and_rebuild();
    // ASSERT and not EXPECT: if the lock were not obtained, the unlock on the next line would
    // release a mutex this test does not hold.
    ASSERT_TRUE(dev.data_mutex_.try_lock());
    dev.data_mutex_.unlock();
    dev.GenJsonData();  // the early return releases it too
    ASSERT_TRUE(dev.data_mutex_.try_lock());
    dev.data_mutex_.unlock();
}

// Every name of a built document is the process's shared copy, the same for every
// device, and the alarm words are static texts: no device holds copies of its own.
TEST_F(DocumentTest, NamesAndAlarmWordsAreShared) {
    round_and_rebuild();
    TestDevice other;
    // A second device builds its document from a zero record, without a unit or a round; the names
    // do not depend on the values.
    other.round_time_ = kFirstRound;
    other.GenJsonData();
    // A key must know its own slot, and looking its text up must lead back to the same entry, so
    // the table has no duplicate text or misplaced slot.
    for (std::size_t slot = 0; slot < tarvex::kDocumentKeyCount; ++slot) {
        const tarvex::DocumentKey& key = tarvex::document_key(slot);
        ASSERT_EQ(key.slot, slot);
        ASSERT_EQ(tarvex::shared_document_key(key.name), key.name) << key.name;
    }
    std::size_t words = 0;
    // Both levels are walked, since the alarm names occur in the top-level object and again in
    // AlertArray.
    for (const Json::Value* object : {&dev.json_data_, &dev.json_data_["AlertArray"]}) {
        for (auto it = object->begin(); it != object->end(); ++it) {
            const char* name_end = nullptr;
            const char* name = it.memberName(&name_end);
            ASSERT_NE(tarvex::document_key_at(name), nullptr) << name;
            // The twin is looked up by the text of the name. If it were missing, this non-const
            // lookup would create it as null, which the next check reports.
            const Json::Value& twin = object == &dev.json_data_
                                          ? other.json_data_[name]
                                          : other.json_data_["AlertArray"][name];
            ASSERT_FALSE(twin.isNull()) << name;
            // The booleans of AlertArray, the numbers and the nested object are skipped. The
            // update time is a string too, but its text lies elsewhere and is not counted.
            if (!it->isString()) continue;
            const char* begin = nullptr;
            const char* end = nullptr;
            it->getString(&begin, &end);
            // Pointers are compared, not text: the value matches only if it refers to the static
            // alarm word itself, so a device holding its own copy of \"告警\" or \"正常\" would lower
            // the count.
            if (begin == tarvex::alarm_word(false) || begin == tarvex::alarm_word(true)) ++words;
        }
    }
    EXPECT_EQ(words, 67u);
    // The other device's members sit under the very same names.
    const char* end = nullptr;
    // EXPECT_EQ on two char pointers compares addresses. Both documents hold the same names, so
    // their first members correspond.
    EXPECT_EQ(dev.json_data_.begin().memberName(&end), other.json_data_.begin().memberName(&end));
    // A name the driver never writes is not in the table.
    EXPECT_EQ(tarvex::shared_document_key("测试信号"), nullptr);
    EXPECT_EQ(tarvex::document_key_at("A面进线A相电压"), nullptr);  // a copy, not the table's
}

// A document that cannot take named members is rebuilt whole, not left part-old.
TEST_F(DocumentTest, DocumentOfAnotherTypeIsRebuiltWhole) {
    // jsoncpp throws when a member is looked up by name in an array, so writing signals into this
    // document as it stands would fail.
    dev.json_data_ = Json::Value(Json::arrayValue);
    dev.round_time_ = kFirstRound;
    EXPECT_NO_THROW(dev.GenJsonData());
    ASSERT_TRUE(dev.json_data_.isObject());
    EXPECT_EQ(dev.json_data_.size(), 1019u);
    EXPECT_EQ(dev.json_data_["AlertArray"].size(), 67u);
    // The mutex must be free on this path as well, or the device's next use of its document would
    // block.
    ASSERT_TRUE(dev.data_mutex_.try_lock());
    dev.data_mutex_.unlock();
}

TEST_F(BlockFunctionTest, InlineNamesPrefixThenSide) {
    // 26 floats of two registers each, the whole analog part of one side.
    std::vector<std::uint16_t> regs(52, 0);
    const auto first = float_regs(230.0f);
    const auto last = float_regs(0.1f);
    std::copy(first.begin(), first.end(), regs.begin());
    // Register 50 is where float 25 begins, the last of the 26, so both ends of the block are
    // checked.
    std::copy(last.begin(), last.end(), regs.begin() + 50);
    std::string slice = words(regs);
    dev._tarvex_ori_Inline(slice.data(), "", 0, "A");
    dev._tarvex_ori_Inline(slice.data(), "", 0, "B");
    // A prefix goes in front of the side letter, giving "XA面进线..." and a third set of 26 names
    // beside those of sides A and B.
    dev._tarvex_ori_Inline(slice.data(), "X", 0, "A");
    EXPECT_EQ(doc().size(), 3u * 26u);
    EXPECT_EQ(at("A面进线A相电压"), Json::Value(230.0));
    EXPECT_EQ(at("A面进线合相功率因数"), Json::Value(0.10000000149011612));
    EXPECT_EQ(at("B面进线A相电压"), Json::Value(230.0));
    EXPECT_EQ(at("B面进线总无视在功率"), Json::Value(0.0));
    EXPECT_EQ(at("XA面进线合相功率因数"), Json::Value(0.10000000149011612));
    EXPECT_EQ(slice, words(regs));  // the slice is read, never changed
}

TEST_F(BlockFunctionTest, InlineEnergyAndExtra) {
    // The fourth and fifth pairs are the largest and smallest signed 32-bit values. 2147483647 /
    // 100 gives 21474836 and -2147483648 / 100 gives -21474836, both truncated toward zero.
    std::string energy = words({0x0001, 0x86A0, 0xFFFF, 0xFF9C, 0x0000, 0x0063, 0x7FFF, 0xFFFF,
                                0x8000, 0x0000, 0, 0, 0, 0, 0, 0});
    dev._tarvex_ori_InlineE(energy.data(), "", 0, "A");
    EXPECT_EQ(at("A面进线A相有功电能"), Json::Value(1000));
    EXPECT_EQ(at("A面进线B相有功电能"), Json::Value(-1));
    EXPECT_EQ(at("A面进线C相有功电能"), Json::Value(0));
    EXPECT_EQ(at("A面进线总有功电能"), Json::Value(21474836));
    EXPECT_EQ(at("A面进线A相无功电能"), Json::Value(-21474836));
    EXPECT_EQ(at("A面进线总无功电能"), Json::Value(0));

    std::string extra =
        words(concat({float_regs(1.25f), float_regs(0.0f), float_regs(0.0f), float_regs(0.0f),
                      float_regs(0.0f), float_regs(0.0f), float_regs(0.0f), float_regs(-3.5f)}));
    dev._tarvex_ori_InlineS(extra.data(), "", 0, "B");
    EXPECT_EQ(at("B面进线零地电压"), Json::Value(1.25));
    EXPECT_EQ(at("B面进线C相负载百分比3"), Json::Value(-3.5));
    // 8 energies written for side A and 8 extra values for side B.
    EXPECT_EQ(doc().size(), 16u);
}

TEST_F(BlockFunctionTest, OutlineNamesSideNumberTextWording) {
    // The 36 bytes of one circuit. 0xAAAA and 0xBBBB fill the unnamed energy words, so reading
    // harmonic content or load two words early would be noticed.
    std::string circuit = words(concat({float_regs(231.5f),
                                        float_regs(2.0f),
                                        float_regs(3.0f),
                                        float_regs(4.0f),
                                        float_regs(5.0f),
                                        float_regs(0.5f),
                                        {12345, 1, 0xAAAA, 0xBBBB, 17, 64}}));
    const std::string before = circuit;
    dev._tarvex_ori_Outline(circuit.data(), "B", 12, "12");
    EXPECT_EQ(doc().size(), 10u);  // energy words 2 and 3 name nothing
    EXPECT_EQ(at("B面出线12路回路数据电压"), Json::Value(231.5));
    EXPECT_EQ(at("B面出线12路回路数据电流"), Json::Value(2.0));
    EXPECT_EQ(at("B面出线12路回路数据有功功率"), Json::Value(3.0));
    EXPECT_EQ(at("B面出线12路回路数据无功功率"), Json::Value(4.0));
    EXPECT_EQ(at("B面出线12路回路数据视在功率"), Json::Value(5.0));
    EXPECT_EQ(at("B面出线12路回路数据功率因数"), Json::Value(0.5));
    EXPECT_EQ(at("B面出线12路回路数据有功电能"), Json::Value(123.44999694824219));
    EXPECT_EQ(at("B面出线12路回路数据无功电能"), Json::Value(static_cast<double>(0.01f)));
    // Harmonic content and load are whole numbers in the registers and are not scaled, unlike the
    // two energy words before them, which are hundredths.
    EXPECT_EQ(at("B面出线12路回路数据总电流谐波含量"), Json::Value(17.0));
    EXPECT_EQ(at("B面出线12路回路数据负荷百分比"), Json::Value(64.0));
    EXPECT_EQ(circuit, before);
}

TEST_F(BlockFunctionTest, OutlinePartsOnTheirOwn) {
    // The circuit's 36 bytes divide into 24 for the six floats, 8 for four energy words and 4 for
    // harmonic content and load. Each part function takes a slice that starts at its own part.
    std::string analog = words(concat({float_regs(1.0f), float_regs(2.0f), float_regs(3.0f),
                                       float_regs(4.0f), float_regs(5.0f), float_regs(6.0f)}));
    dev._tarvex_ori_Outline1(analog.data(), "A", 1, "1");
    std::string energy = words({99, 0xFFFF, 1, 1});
    // Each part is given another circuit number, so the keys tell which call wrote them.
    dev._tarvex_ori_Outline2(energy.data(), "A", 2, "2");
    std::string extra = words({0xFFFF, 0});
    dev._tarvex_ori_Outline3(extra.data(), "A", 3, "3");
    EXPECT_EQ(doc().size(), 6u + 2u + 2u);
    EXPECT_EQ(at("A面出线1路回路数据功率因数"), Json::Value(6.0));
    EXPECT_EQ(at("A面出线2路回路数据有功电能"), Json::Value(static_cast<double>(0.99f)));
    // 0xFFFF is 65535 hundredths, as the energy words are unsigned; a signed reading would give
    // -0.01.
    EXPECT_EQ(at("A面出线2路回路数据无功电能"), Json::Value(static_cast<double>(655.35f)));
    EXPECT_EQ(at("A面出线3路回路数据总电流谐波含量"), Json::Value(65535.0));
    EXPECT_EQ(at("A面出线3路回路数据负荷百分比"), Json::Value(0.0));
}

TEST_F(BlockFunctionTest, OutlineKwhPutsTheNumberLast) {
    struct Case {
        std::uint16_t hi, lo;
        int expected;
    };
    // 0xFFFFFF38 is -200 and gives exactly -2, while -100 gives -1 and 99 gives 0: whole units, as
    // in the incoming-line energies.
    const Case cases[] = {
        {0x0001, 0x86A0, 1000}, {0xFFFF, 0xFF9C, -1}, {0x0000, 0x0063, 0}, {0xFFFF, 0xFF38, -2}};
    for (const auto& c : cases) {
        std::string slice = words({c.hi, c.lo});
        dev._tarvex_ori_OutlineKwh(slice.data(), "A", 7, "7");
        EXPECT_EQ(at("A面出线有功电能7"), Json::Value(c.expected));
    }
    // The four calls share one name, so later values replace the first and no member is added.
    EXPECT_EQ(doc().size(), 1u);
}

TEST_F(BlockFunctionTest, NumberArgumentTakesNoPartInTheName) {
    std::string circuit(36, '\0');
    // The number 5 and the text "6" disagree deliberately; the name must follow the text, so a
    // caller has to pass the right one there.
    dev._tarvex_ori_Outline(circuit.data(), "A", 5, "6");
    EXPECT_TRUE(doc().isMember("A面出线6路回路数据电压"));
    EXPECT_TRUE(doc().isMember("A面出线6路回路数据负荷百分比"));
    EXPECT_FALSE(doc().isMember("A面出线5路回路数据电压"));
    std::string kwh(4, '\0');
    dev._tarvex_ori_OutlineKwh(kwh.data(), "B", 5, "6");
    EXPECT_TRUE(doc().isMember("B面出线有功电能6"));
}

TEST_F(BlockFunctionTest, SameCallTwiceChangesNothingOtherContentsReplace) {
    std::string circuit = words(concat({float_regs(10.0f),
                                        float_regs(0),
                                        float_regs(0),
                                        float_regs(0),
                                        float_regs(0),
                                        float_regs(0),
                                        {100, 0, 0, 0, 0, 0}}));
    dev._tarvex_ori_Outline(circuit.data(), "A", 1, "1");
    // The document is copied before the second call, and the comparison then covers names, types
    // and values together.
    const Json::Value once = doc();
    dev._tarvex_ori_Outline(circuit.data(), "A", 1, "1");
    EXPECT_EQ(doc(), once);

    circuit = words(concat({float_regs(20.0f),
                            float_regs(0),
                            float_regs(0),
                            float_regs(0),
                            float_regs(0),
                            float_regs(0),
                            {200, 0, 0, 0, 0, 0}}));
    dev._tarvex_ori_Outline(circuit.data(), "A", 1, "1");
    // New contents go under the names already there, so the size stays at the ten members of one
    // circuit.
    EXPECT_EQ(doc().size(), once.size());
    EXPECT_EQ(at("A面出线1路回路数据电压"), Json::Value(20.0));
    EXPECT_EQ(at("A面出线1路回路数据有功电能"), Json::Value(2.0));
}

TEST_F(BlockFunctionTest, NullArgumentsAreRefusedWithADiagnostic) {
    // 104 bytes are the 26 floats of the largest block used here, so the calls given a real slice
    // could read their block in full.
    std::string slice(104, '\0');
    testing::internal::CaptureStdout();
    dev._tarvex_ori_Inline(nullptr, "", 0, "A");
    dev._tarvex_ori_InlineE(slice.data(), nullptr, 0, "A");
    dev._tarvex_ori_InlineS(slice.data(), "", 0, nullptr);
    dev._tarvex_ori_Outline(slice.data(), "A", 1, nullptr);
    dev._tarvex_ori_OutlineKwh(nullptr, "A", 1, "1");
    const std::string out = testing::internal::GetCapturedStdout();
    // A single write would have turned the document into an object, so null shows that none of the
    // five calls touched it.
    EXPECT_TRUE(doc().isNull());
    EXPECT_NE(out.find("TARVEX_ORI::_tarvex_ori_Inline skipped: null argument\n"),
              std::string::npos);
    // One line for each of the five refused calls; the text is checked for the first.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
}

TEST_F(DocumentTest, ProfileOneReportsAnalogValuesOfTheRound) {
    // Under this profile the round itself leads to the host calls, so the test does not call
    // GenJsonData.
    dev.b_mode_ = 1;
    dev.ai_rules_["A面进线A相电压"] = {"S01A02B03C", "A面A相电压"};
    dev.ai_rules_["A面进线总有功电能"] = {"S01A02B04C", "A面总有功电能"};
    dev.ai_rules_["B面出线第3路温度"] = {"S01A02B05C", "B面3路温度"};
    ZRNVDevice::BAOSetting report_any_change;
    report_any_change.abs_enable = true;
    report_any_change.abs_delta = 0.5f;
    // The setting is filed under the template id, not under the three signals' own ids.
    // CheckThreshold is then expected with the template id and CheckAOReport with the signal's
    // own.
    dev.ao_settings_["S01602B01C"] = report_any_change;  // template id of all three

    put_float(unit, 0x0100, 230.0f);
    // 100000 hundredths give the integer 1000, which reaches the host as the float 1000.0.
    put_u32(unit, 0x013A, 100000);  // element 3 of side A energy
    // Circuit 3 of side B: -100 tenths, so -10.0. The values in this test are exact in single
    // precision, which lets the sets compare floats directly.
    put(unit, 0x2D02, 0xFF9C);
    run_round();

    const auto thresholds = host.named("CheckThreshold");
    ASSERT_EQ(thresholds.size(), 3u);
    // A set is used because the order in which the signals are reported is not part of the check.
    std::set<std::pair<std::string, float>> checked;
    for (const auto* c : thresholds) {
        EXPECT_EQ(c->rule.id, "S01602B01C");
        EXPECT_EQ(c->code, 1);
        checked.emplace(c->rule.value_text, c->rule.value);
    }
    EXPECT_EQ(checked,
              (std::set<std::pair<std::string, float>>{
                  {"A面A相电压", 230.0f}, {"A面总有功电能", 1000.0f}, {"B面3路温度", -10.0f}}));

    const auto analog = host.named("CheckAOReport");
    ASSERT_EQ(analog.size(), 3u);
    std::set<std::pair<std::string, float>> reported;
    for (const auto* c : analog) reported.emplace(c->rule.id, c->rule.value);
    EXPECT_EQ(reported,
              (std::set<std::pair<std::string, float>>{
                  {"S01A02B03C", 230.0f}, {"S01A02B04C", 1000.0f}, {"S01A02B05C", -10.0f}}));
}

TEST_F(DocumentTest, ProfileThreeComparesSignalsOfTheRound) {
    dev.b_mode_ = 3;
    // The rule's key is a signal name with "_1" added, and its text is the alarm id and the kind
    // of comparison, separated by a comma.
    struct Rule {
        const char* key;
        const char* rule;
        const char* alarm_id;
        float threshold;
        bool active;
    };
    const Rule rules[] = {
        {"B面进线A相电压_1", "101,lower", "101", 200.0f, true},     // 180.0
        {"A面出线第1路温度_1", "102,upper", "102", 30.0f, true},    // 30.1
        {"A面进线总有功电能_1", "103,upper", "103", 999.0f, true},  // the integer 1000
        {"A面出线有功电能2_1", "104,lower", "104", 0.0f, false},    // the integer 0
        {"柜内湿度_1", "105,equal", "105", 45.0f, true},            // 45.0
    };
    // alarm_rules_ is keyed by the signal, while level, threshold, name and code are keyed by the
    // alarm id inside the rule text; the id in both places has to agree.
    for (const auto& r : rules) {
        dev.alarm_rules_[r.key] = r.rule;
        dev.alarm_levels_[r.alarm_id] = 2;
        dev.alarm_thresholds_[r.alarm_id] = r.threshold;
        dev.alarm_names_[r.alarm_id] = std::string("名") + r.alarm_id;
        dev.alarm_codes_[r.alarm_id] = std::string("码") + r.alarm_id;
    }
    put_float(unit, 0x0154, 180.0f);
    put(unit, 0x2C00, 301);
    put_u32(unit, 0x013A, 100000);
    // Side A circuit 2 reads 99 hundredths, which is the integer 0. \"lower\" than 0.0 is a strict
    // comparison, so the alarm stays inactive.
    put_u32(unit, 0x4302, 99);
    put(unit, 0x01A9, 45);
    // The capture keeps what the round prints out of the test's own output; the text is discarded.
    testing::internal::CaptureStdout();
    run_round();
    testing::internal::GetCapturedStdout();

    const auto reports = host.named("CheckThresholdBool");
    // The inactive rule is reported too, with its flag false, so the count is five and not four.
    ASSERT_EQ(reports.size(), std::size(rules));
    for (const auto& r : rules) {
        SCOPED_TRACE(r.key);
        // Reports are found by alarm id, as their order is not fixed by this test.
        const auto it =
            std::find_if(reports.begin(), reports.end(),
                         [&](const runtime::HostCall* c) { return c->rule.id == r.alarm_id; });
        ASSERT_NE(it, reports.end());
        EXPECT_EQ((*it)->rule.level, 2);
        EXPECT_EQ((*it)->rule.key, r.alarm_id);
        EXPECT_EQ((*it)->rule.value_text, std::string("名") + r.alarm_id);
        // rfind with position 0 tests for a prefix: the description must begin with the code, and
        // what follows is left open.
        EXPECT_EQ((*it)->rule.description.rfind(std::string("码") + r.alarm_id, 0), 0u);
        EXPECT_EQ((*it)->rule.active, r.active);
    }
}

TEST_F(DocumentTest, ProfileFiveRunsThresholdRulesOnTheRound) {
    dev.b_mode_ = 5;
    // Above 30 the alarm is raised, and at 28 it is over. The last number is the level that
    // arrives in the report.
    dev.up_rules_["A面出线第1路温度"] = tarvex::ThresholdRule{"T1", 30.0f, 28.0f, false, 2};
    dev.low_rules_["柜内湿度"] = tarvex::ThresholdRule{"H1", 20.0f, 25.0f, false, 1};
    dev.low2_rules_["B面出线有功电能24"] = tarvex::ThresholdRule{"E24", 0.0f, 1.0f, false, 3};
    dev.up2_rules_["主路开关告警"] = tarvex::ThresholdRule{"S1", 0.0f, 0.0f, false, 2};  // text
    put(unit, 0x2C00, 305);
    put(unit, 0x01A9, 15);
    // Circuit 24 of side B reads -1, which is below the threshold of 0.0 and fires the second
    // lower rule.
    put_s32(unit, 0x472E, -100);
    // Bits 0 and 1 are set, so \"主路开关告警\" is in alarm, yet its value is the word \"告警\" and gives
    // a threshold rule nothing to compare.
    put(unit, 0x01B1, 0x0003);
    run_round();

    const auto reports = host.named("CheckThresholdBool");
    // The reports are checked by position here, so the order in which the rule sets are run is
    // part of what the test fixes.
    ASSERT_EQ(reports.size(), 3u);  // up, up2 (skipped: not a number), low, low2
    EXPECT_EQ(reports[0]->rule.key, "A面出线第1路温度");
    EXPECT_EQ(reports[0]->rule.id, "T1");
    EXPECT_EQ(reports[0]->rule.value_text, "30.5");
    // The text is made of the value and the threshold, with no trailing zeros: 30.5 and 30.
    EXPECT_EQ(reports[0]->rule.description, "当前值30.5高于阈值:30");
    EXPECT_TRUE(reports[0]->rule.active);
    EXPECT_EQ(reports[1]->rule.key, "柜内湿度");
    EXPECT_EQ(reports[1]->rule.description, "当前值15低于阈值:20");
    EXPECT_TRUE(reports[1]->rule.active);
    EXPECT_EQ(reports[2]->rule.key, "B面出线有功电能24");
    EXPECT_EQ(reports[2]->rule.value_text, "-1");
    EXPECT_EQ(reports[2]->rule.level, 3);
    EXPECT_TRUE(reports[2]->rule.active);

    // The next round, with the temperature down to the recovery value.
    host.clear();
    // 280 tenths are 28.0, exactly the recovery value, so this pins that reaching it is enough.
    put(unit, 0x2C00, 280);
    // Rounds a poll interval apart carry different times; this one may fall in the same
    // second as the first, so the document is marked as built from no round.
    dev.json_time_ = boost::posix_time::ptime();
    run_round();
    const auto again = host.named("CheckThresholdBool");
    // The humidity and energy rules are still reported, as their registers have not changed.
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0]->rule.value_text, "28");
    EXPECT_FALSE(again[0]->rule.active);
    // A recovered alarm is reported with its current value but an empty description.
    EXPECT_EQ(again[0]->rule.description, "");
}
