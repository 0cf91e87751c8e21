// The device against a reference that does what the driver did before its rebuild, code
// 801 and rule evaluation were made cheap: every name formatted with snprintf and looked
// up in the document, the text by Json::FastWriter, the rules evaluated with a lookup per
// rule, snprintf("%.9g"), the library's stream writer and a log line each. For random
// records and every profile, both must give the same document text, the same host calls
// with the same arguments and the same log lines, also after a host changed the document
// through its address.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/writer.h>

#include "driver/signal_names.h"
#include "framework/log.h"
#include "support/recording.h"
#include "support/test_device.h"

namespace {

// The old path, kept as the oracle.
class ReferenceDevice : public TestDevice {
public:
    // Rebuilds the whole document from the record, at most once per round: when round_time_
    // already equals json_time_ it returns without touching anything, so a host's edits survive
    // until the next round. It holds data_mutex_ to the end. That mutex is not recursive, so
    // callers must have released it first, as DeviceIoControl and RoundDone do.
    void GenJsonData() override {
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (round_time_ == json_time_) return;
        json_time_ = round_time_;
        // Whatever a host made of the document, the rebuild writes all of it over that.
        if (!json_data_.isObject() && !json_data_.isNull()) {
            // Indexing a Json::Value by name works only on an object or on null, which turns into
            // an object at the first write. An array, number or text therefore has to be replaced
            // before the writes below.
            tarvex::log_line("TARVEX_ORI::GenJsonData document was not an object, rebuilt as one");
            json_data_ = Json::Value(Json::objectValue);
        }
        // Everything below reads this local copy through byte addresses, so a field is found by
        // its offset and needs no alignment.
        TARVEX_ORI_Data_t record;
        std::memcpy(static_cast<void*>(&record), static_cast<const void*>(&data_), sizeof record);
        const char* const bytes = reinterpret_cast<const char*>(&record);
        const char* sides[2] = {"A", "B"};
        const std::size_t inline_at[2] = {offsetof(TARVEX_ORI_Data_t, in_a),
                                          offsetof(TARVEX_ORI_Data_t, in_b)};
        for (int s = 0; s < 2; ++s) {
            // Each side's inline block holds 26 floats at bytes 0 to 103, eight 32-bit counters at
            // 104 to 135 and eight more floats at 136 to 167. The strides of 4 and the bases 104
            // and 136 must move together with the record's layout.
            const char* block = bytes + inline_at[s];
            for (std::size_t i = 0; i < 26; ++i)
                put(tarvex::kInlineAnalogNames[i], "", sides[s],
                    static_cast<double>(tarvex::float_hi_first(block + 4 * i)));
            // The counters are divided as integers, which drops the hundredths towards zero: 12345
            // becomes 123 and -199 becomes -1. They are stored as Json::Int, while the analog
            // values around them are stored as doubles.
            for (std::size_t i = 0; i < 8; ++i)
                put(tarvex::kInlineEnergyNames[i], "", sides[s],
                    Json::Value(
                        static_cast<Json::Int>(tarvex::s32_hi_first(block + 104 + 4 * i) / 100)));
            for (std::size_t i = 0; i < 8; ++i)
                put(tarvex::kInlineExtraNames[i], "", sides[s],
                    static_cast<double>(tarvex::float_hi_first(block + 136 + 4 * i)));
        }
        json_data_["柜内温度"] =
            static_cast<double>(tarvex::reg_at(bytes + offsetof(TARVEX_ORI_Data_t, cabinet_temp)));
        json_data_["柜内湿度"] = static_cast<double>(
            tarvex::reg_at(bytes + offsetof(TARVEX_ORI_Data_t, cabinet_humidity)));
        // This reference stays valid while alarm() adds other members to json_data_, because the
        // library keeps members in a map whose nodes do not move. Replacing json_data_ itself
        // after this point would leave it dangling.
        Json::Value& alerts = json_data_["AlertArray"];
        if (!alerts.isObject() && !alerts.isNull()) {
            tarvex::log_line(
                "TARVEX_ORI::GenJsonData AlertArray was not an object, rebuilt as one");
            alerts = Json::Value(Json::objectValue);
        }
        // Every alarm is written twice: as a text under its own name in the document, and as a
        // boolean under the same name in AlertArray.
        const auto alarm = [&](const std::string& name, bool on) {
            json_data_[name] = on ? "告警" : "正常";
            alerts[name] = on;
        };
        const std::uint32_t main =
            tarvex::u32_hi_first(bytes + offsetof(TARVEX_ORI_Data_t, main_status));
        // Bit 0 is inverted: a clear bit is the alarm. A main word of 0 gives 告警 here and 正常 for
        // the next two, a word of 1 gives 正常 for all three, and a word of 3 raises only 主路开关告警.
        alarm("主路开关状态", (main & 1u) == 0);
        alarm("主路开关告警", (main & 2u) != 0);
        alarm("主路防雷告警", (main & 4u) != 0);
        const std::size_t alarm_at[2] = {offsetof(TARVEX_ORI_Data_t, in_a_alarm),
                                         offsetof(TARVEX_ORI_Data_t, in_b_alarm)};
        for (int s = 0; s < 2; ++s) {
            // The first register is the upper half of the word, so bit n picks entry n of
            // kInlineAlarmConditions. For 0x80000001 only conditions 0 and 31 are on; the other 30
            // are still written, as 正常 and false, which clears what an earlier round left there.
            const std::uint32_t bits = tarvex::u32_hi_first(bytes + alarm_at[s]);
            for (unsigned n = 0; n < 32; ++n)
                alarm(std::string(sides[s]) + "面进线报警状态" + tarvex::kInlineAlarmConditions[n],
                      ((bits >> n) & 1u) != 0);
        }
        const std::size_t chunks[2] = {offsetof(TARVEX_ORI_Data_t, out_a_chunk),
                                       offsetof(TARVEX_ORI_Data_t, out_b_chunk)};
        for (int s = 0; s < 2; ++s) {
            for (int n = 1; n <= 24; ++n) {
                // Circuits are numbered from 1 and lie three to a chunk, 36 bytes apart. Circuit 4
                // gives 3 / 3 = 1 and 3 % 3 = 0, the start of chunk 1; circuit 17 gives chunk 5,
                // slot 1, 36 bytes in. The step between chunks comes from sizeof, so it follows
                // the struct.
                const char* c = bytes + chunks[s] +
                                sizeof(OutlineChunk) * std::size_t((n - 1) / 3) +
                                36 * std::size_t((n - 1) % 3);
                const std::string number = std::to_string(n);
                for (std::size_t i = 0; i < 6; ++i)
                    put(tarvex::kOutlineAnalogNames[i], sides[s], number.c_str(),
                        static_cast<double>(tarvex::float_hi_first(c + 4 * i)));
                // The division is done in float and only then widened, and the document keeps that
                // rounding: 12345 is stored as about 123.449997, not 123.45. Dividing by 100.0
                // would change the digits in the 801 text.
                for (std::size_t i = 0; i < 2; ++i)
                    put(tarvex::kOutlineEnergyNames[i], sides[s], number.c_str(),
                        static_cast<double>(tarvex::reg_at(c + 24 + 2 * i) / 100.0f));
                for (std::size_t i = 0; i < 2; ++i)
                    put(tarvex::kOutlineExtraNames[i], sides[s], number.c_str(),
                        static_cast<double>(tarvex::reg_at(c + 32 + 2 * i)));
            }
        }
        // One row describes a pair of per-circuit lists, one for each side: the name patterns, the
        // offsets of the first element, and how an element is decoded. The kind also fixes the
        // element size and the arguments its pattern takes, so the three must be changed together.
        struct List {
            const char* a;
            const char* b;
            std::size_t at_a, at_b;
            int kind;  // 0 word, 1 signed tenths, 2 energy counter
        };
        const List lists[] = {
            {"A面出线第%d路报警及开关状态", "B面出线第%d路报警及开关状态",
             offsetof(TARVEX_ORI_Data_t, out_a_state), offsetof(TARVEX_ORI_Data_t, out_b_state), 0},
            {"%s面出线有功电能%s", "%s面出线有功电能%s", offsetof(TARVEX_ORI_Data_t, out_a_kwh),
             offsetof(TARVEX_ORI_Data_t, out_b_kwh), 2},
            {"A面出线电流%d", "B面出线电流%d", offsetof(TARVEX_ORI_Data_t, out_a_current),
             offsetof(TARVEX_ORI_Data_t, out_b_current), 0},
            {"A面出线第%d路温度", "B面出线第%d路温度", offsetof(TARVEX_ORI_Data_t, out_a_temp),
             offsetof(TARVEX_ORI_Data_t, out_b_temp), 1},
            {"A面出线第%d路开关量电压", "B面出线第%d路开关量电压",
             offsetof(TARVEX_ORI_Data_t, out_a_sw_volt), offsetof(TARVEX_ORI_Data_t, out_b_sw_volt),
             0},
            {"A面出线第%d路开关量状态", "B面出线第%d路开关量状态",
             offsetof(TARVEX_ORI_Data_t, out_a_sw_state),
             offsetof(TARVEX_ORI_Data_t, out_b_sw_state), 0},
            {"A面出线第%d路OF开关状态", "B面出线第%d路OF开关状态",
             offsetof(TARVEX_ORI_Data_t, out_a_of), offsetof(TARVEX_ORI_Data_t, out_b_of), 0},
            {"A面出线第%d路SD开关状态", "B面出线第%d路SD开关状态",
             offsetof(TARVEX_ORI_Data_t, out_a_sd), offsetof(TARVEX_ORI_Data_t, out_b_sd), 0},
        };
        for (const List& l : lists) {
            for (int s = 0; s < 2; ++s) {
                const char* field = bytes + (s == 0 ? l.at_a : l.at_b);
                for (int n = 1; n <= 24; ++n) {
                    char name[128] = {};
                    // Energy counters are 4 bytes apart and their pattern takes two strings, side
                    // and number, so only l.a is used. The other kinds are 2 bytes apart and their
                    // pattern takes one int. Sending a row down the wrong branch would hand
                    // snprintf an argument of the wrong type.
                    if (l.kind == 2) {
                        std::snprintf(name, sizeof name, l.a, sides[s], std::to_string(n).c_str());
                        json_data_[name] =
                            static_cast<Json::Int>(tarvex::s32_hi_first(field + 4 * (n - 1)) / 100);
                        continue;
                    }
                    std::snprintf(name, sizeof name, s == 0 ? l.a : l.b, n);
                    const char* word = field + 2 * (n - 1);
                    // Tenths are read as signed: 0xFFC7 is -57 and becomes -5.7, where reg_at
                    // would read 65479. As with the energies above, the division is in float
                    // before the value is widened.
                    json_data_[name] = l.kind == 1
                                           ? static_cast<double>(tarvex::s16_at(word) / 10.0f)
                                           : static_cast<double>(tarvex::reg_at(word));
                }
            }
        }
        const auto* stamp =
            reinterpret_cast<const unsigned char*>(bytes + offsetof(TARVEX_ORI_Data_t, stamp));
        char text[64];
        // The stamp is one two-byte register followed by five single bytes. %u pads nothing, so a
        // minute of 4 is printed as 4, not 04, and the text has no fixed width.
        std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", unsigned{tarvex::reg_at(stamp)},
                      unsigned{stamp[2]}, unsigned{stamp[3]}, unsigned{stamp[4]},
                      unsigned{stamp[5]}, unsigned{stamp[6]});
        json_data_["更新时间"] = text;
    }

    // Answers code 801 with the document's text and leaves every other code to the base class. The
    // text is copied without a terminating NUL, so the caller must go by out_len.
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                        int& out_len) override {
        if (code != 801)
            return TestDevice::DeviceIoControl(code, in, in_len, out, out_size, out_len);
        tarvex::log_line("TARVEX_ORI::DeviceIoControl ", code);
        std::string text;
        try {
            // GenJsonData locks and unlocks data_mutex_ itself, so the lock for the writer can be
            // taken only after it returns. Holding it while writing keeps the text to one state of
            // the document.
            GenJsonData();
            std::lock_guard<std::mutex> lock(data_mutex_);
            text = Json::FastWriter().write(json_data_);
        } catch (const std::exception& e) {
            tarvex::log_line("TARVEX_ORI::DeviceIoControl ", code, " failed: ", e.what());
            return -1;
        }
        // The length is set before the buffer is checked, so a call that fails for a null or short
        // buffer still tells the caller how many bytes are needed. When the rebuild or the writer
        // throws, out_len is left as it was.
        out_len = static_cast<int>(text.size());
        // Comparing as long long keeps the sign of out_size: a negative size is refused, where a
        // comparison in size_t would turn it into a huge one.
        if (out == nullptr || static_cast<long long>(text.size()) > out_size) return -1;
        std::memcpy(out, text.data(), text.size());
        return 0;
    }

    // Ends a round in a fixed order: the stamp goes into the record before the record is sent, the
    // rules run on the rebuilt document, the collected batch is checked, and the record goes to
    // history last. With b_mode_ 2 the document is not built here but waits for a call of
    // GenJsonData, such as the one code 801 makes.
    void RoundDone() override {
        data_ready_ = true;
        {
            std::lock_guard<std::mutex> lock(data_mutex_);
            round_time_ = boost::posix_time::second_clock::local_time();
            const auto stamp = get_ttime(round_time_);
            // The stamp fills the last bytes of the record, so its place is counted back from the
            // end.
            std::memcpy(reinterpret_cast<unsigned char*>(&data_) + sizeof data_ - sizeof stamp,
                        &stamp, sizeof stamp);
        }
        const auto* record = reinterpret_cast<const unsigned char*>(&data_);
        SendSP(5156, record, sizeof data_, false);
        Reset();
        check_seq_ = 1;
        alarm_flag_ = false;
        // An exception from the rules ends only their evaluation. The batch collected so far is
        // still checked and the record still goes to history.
        try {
            RunCheckThreshold();
            if (b_mode_ == 1 || b_mode_ == 3 || b_mode_ == 5) {
                GenJsonData();
                // The mutex is taken again because GenJsonData has released it. It stays held
                // through the whole evaluation, so nothing called from the profiles may lock it
                // again or call GenJsonData.
                std::lock_guard<std::mutex> lock(data_mutex_);
                if (b_mode_ == 1) {
                    profile1();
                } else if (b_mode_ == 3) {
                    profile3();
                } else {
                    // The order of these four maps is part of the result: the test compares the
                    // host calls as a sequence, so evaluating them in another order can make it
                    // fail.
                    thresholds(up_rules_, true);
                    thresholds(up2_rules_, true);
                    thresholds(low_rules_, false);
                    thresholds(low2_rules_, false);
                }
            }
        } catch (const std::exception& e) {
            tarvex::log_line("RoundDone rule evaluation failed: ", e.what());
        }
        tarvex::log_line("rvSize is ", rule_batch_.size());
        if (DoBatchCheckThreshold(rule_batch_)) alarm_flag_ = true;
        SaveDeviceHistory(record, sizeof data_);
        // Swapping with an empty temporary releases the batch's storage as well as its elements;
        // clear() would keep the capacity.
        std::vector<rule_value>().swap(rule_batch_);
    }

private:
    // Fills a name pattern that takes two strings and stores the value under the result. Inline
    // patterns get an empty first string and the side; outline patterns get the side and the
    // circuit number. A name is cut at 127 bytes, and a Chinese character takes three of them.
    void put(const char* pattern, const char* a, const char* b, const Json::Value& v) {
        char name[128] = {};
        std::snprintf(name, sizeof name, pattern, a, b);
        json_data_[name] = v;
    }

    // Nine significant digits are enough to tell any two floats apart, so 0.1f is shown as
    // 0.100000001.
    static std::string g9(float v) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.*g", 9, static_cast<double>(v));
        return buf;
    }

    // Profile 1 reports each configured signal as a number. The report id is the signal id with
    // its characters at index 3 and 8 replaced: S01A02B100 becomes S01602B110.
    void profile1() {
        for (const auto& [name, rule] : ai_rules_) {
            const std::string& signal_id = rule.first;
            // The code below writes to index 8, so an id needs at least nine characters.
            if (signal_id.size() < 9) {
                tarvex::log_line("AI rule skipped, signal id too short: ", name, " -> ", signal_id);
                continue;
            }
            // find() leaves the document alone when a name is missing, where operator[] would add
            // a null member that then shows up in the 801 text. It may not be called on an array
            // or a plain value, hence the isObject() test.
            const Json::Value* value = json_data_.isObject()
                                           ? json_data_.find(name.data(), name.data() + name.size())
                                           : nullptr;
            if (value == nullptr || value->isNull()) continue;
            // Texts, arrays and objects are logged and skipped here, because asFloat() throws on
            // them. Missing and null members have already been passed over without a log line.
            if (!value->isConvertibleTo(Json::realValue)) {
                tarvex::log_line("AI rule skipped, not a number: ", name);
                continue;
            }
            std::string report_id = signal_id;
            report_id[3] = '6';
            report_id[8] = '1';
            const float v = value->asFloat();
            CheckThreshold(report_id, rule.second, v, 1);
            CheckAOReport(report_id, signal_id, v);
        }
    }

    // Profile 3 takes the signal name from the key up to its first underscore, and the alarm id
    // and comparison from the rule around its first comma. The key 柜内温度_105 with the rule
    // "105,upper" compares 柜内温度 with the threshold of alarm 105. Without a comma the whole rule
    // serves as both id and comparison.
    void profile3() {
        static const Json::Value kNull;
        const std::unique_ptr<Json::StreamWriter> writer(
            Json::StreamWriterBuilder().newStreamWriter());
        for (const auto& [key, rule] : alarm_rules_) {
            const std::string data_name = key.substr(0, key.find('_'));
            const auto comma = rule.find(',');
            const std::string alarm_id = rule.substr(0, comma);
            const std::string comparison =
                comma == std::string::npos ? rule : rule.substr(comma + 1);
            // An alarm without a level gets 0, which switches it off below; one without a
            // threshold is compared with 0.
            const auto level_it = alarm_levels_.find(alarm_id);
            const auto threshold_it = alarm_thresholds_.find(alarm_id);
            const int level = level_it == alarm_levels_.end() ? 0 : level_it->second;
            const float threshold =
                threshold_it == alarm_thresholds_.end() ? 0.0f : threshold_it->second;
            const Json::Value* found =
                json_data_.isObject()
                    ? json_data_.find(data_name.data(), data_name.data() + data_name.size())
                    : nullptr;
            const Json::Value& value = found ? *found : kNull;
            std::ostringstream value_text;
            writer->write(value, &value_text);
            // This line is logged before any rule is dropped, so switched-off rules and missing
            // signals appear too, the latter with the value null. Moving the checks above it would
            // change the log that the test compares.
            tarvex::log_line("dataName:", data_name, " alarmId:", alarm_id,
                             " alarmComp:", comparison, " level:", level,
                             " realvalue:", value_text.str(), " vs ", threshold);
            if (level == 0) continue;
            if (found == nullptr) {
                tarvex::log_line("keddin signal not in document: ", data_name);
                continue;
            }
            bool active;
            // The library orders values of different types by type before it looks at their
            // contents, so an integer 5 would count as less than a real 3.0. Numbers are therefore
            // compared as doubles, and only other values go through limit. A text ranks above
            // every real: "upper" and "notequal" are then active, "lower" and "equal" are not.
            const Json::Value limit(static_cast<double>(threshold));
            const bool numeric = value.isNumeric();
            const double v = numeric ? value.asDouble() : 0.0;
            const double t = static_cast<double>(threshold);
            if (comparison == "upper") {
                active = numeric ? v > t : value > limit;
            } else if (comparison == "lower") {
                active = numeric ? v < t : value < limit;
            } else if (comparison == "equal") {
                active = numeric ? v == t : value == limit;
            } else if (comparison == "notequal") {
                active = numeric ? v != t : value != limit;
            } else {
                // An unknown comparison raises nothing and clears nothing; the rule leaves only
                // its log line.
                continue;
            }
            const auto code = alarm_codes_.find(alarm_id);
            const auto name = alarm_names_.find(alarm_id);
            // The description is the alarm's code followed by the value as the stream writer
            // prints it: "code;105;" and 23.5 give "code;105;23.5". A missing code or name counts
            // as empty. The call is made for inactive alarms too.
            CheckThresholdBool(
                level, alarm_id, alarm_id,
                name == alarm_names_.end() ? std::string() : name->second,
                (code == alarm_codes_.end() ? std::string() : code->second) + value_text.str(),
                active, 1);
        }
    }

    // Evaluates one map of limits with hysteresis. The active flag is bound by reference and so
    // stays in the map for the next round, which is why the map is not const. With an upper
    // threshold of 50 and a recovery of 45, a value of 50 switches it on, 47 keeps it on and 45
    // switches it off. Lower limits work the same way mirrored.
    void thresholds(tarvex::ThresholdMap& rules, bool upper) {
        if (!json_data_.isObject()) return;
        for (auto& [name, rule] : rules) {
            const Json::Value* value = json_data_.find(name.data(), name.data() + name.size());
            // A missing signal, a text or a boolean is passed over without a call, and the rule's
            // active flag keeps its last state.
            if (value == nullptr || !(value->isIntegral() || value->isDouble()) || value->isBool())
                continue;
            const float v = value->asFloat();
            auto& [rule_id, threshold, recovery, active, level] = rule;
            if (!active) {
                active = upper ? v >= threshold : v <= threshold;
            } else {
                // Written as a negation so that a NaN, for which every comparison is false, keeps
                // an active rule active. The branch above keeps an inactive one inactive in the
                // same way.
                active = !(upper ? v <= recovery : v >= recovery);
            }
            std::string text;
            if (active)
                text = "当前值" + g9(v) + (upper ? "高于阈值:" : "低于阈值:") + g9(threshold);
            CheckThresholdBool(level, name, rule_id, g9(v), text, active, 1);
        }
    }
};

// One device on its own back end.
template <class Device>
struct Rig {
    // The host and the unit are declared before the device, so they are destroyed after it and the
    // pointers bound to it stay valid for its whole life.
    runtime::RecordingHost host;
    runtime::FakeUnit unit;
    Device dev;
    Rig() { runtime::bind_device(dev, &host, &unit); }
};

// Turns a host call into one line that can be compared and read in a failure message. The payload
// enters by its length and the batch by its count.
std::string call_text(const runtime::HostCall& c) {
    std::ostringstream s;
    s << c.name << " code=" << c.code << " flag=" << c.flag << " bytes=" << c.bytes.size()
      << " level=" << c.rule.level << " key=" << c.rule.key << " id=" << c.rule.id
      << " value_text=" << c.rule.value_text << " description=" << c.rule.description
      << " active=" << c.rule.active << " seq=" << c.rule.seq << " value=";
    char v[48];
    // %a prints the float's exact bits in hexadecimal, so two values that differ only in the last
    // bit give different texts.
    std::snprintf(v, sizeof v, "%a", static_cast<double>(c.rule.value));
    s << v << " batch=" << c.batch.size();
    // A NaN's sign is whatever the float-to-double conversion leaves, and armel's soft-float
    // routine leaves another one on the old path than on the new: both are read as "nan".
    std::string text = s.str();
    // Only the minus sign is erased, and the search goes on from the same place, so every "-nan"
    // in the line is rewritten, also those in value_text and the description.
    for (std::size_t at = 0; (at = text.find("-nan", at)) != std::string::npos;) text.erase(at, 1);
    return text;
}

// Keeps the calls in the order they were made, so comparing two such lists also checks the
// sequence.
std::vector<std::string> calls_of(const runtime::RecordingHost& host) {
    std::vector<std::string> out;
    for (const auto& c : host.calls) out.push_back(call_text(c));
    return out;
}

// Holds the device under test as now and the reference as then, each with its own host and unit,
// so that neither sees the other's calls or registers. The parameter is the profile that goes into
// b_mode_.
class ReferenceTest : public testing::TestWithParam<int> {
protected:
    Rig<TestDevice> now;
    Rig<ReferenceDevice> then;

    // The same rules on both: every document signal and a few it lacks, with ids, levels,
    // thresholds and comparisons drawn at random.
    void configure(int profile, std::mt19937& rng) {
        // A first round gives the names the rules are made of.
        then.dev.b_mode_ = 2;
        then.dev.RefreshStatus();
        then.unit.pump();
        // Needed because a round in mode 2 does not build the document by itself.
        then.dev.GenJsonData();
        std::vector<std::string> names = then.dev.json_data_.getMemberNames();
        names.push_back("not in the document");
        // Under profile 3 the configured key is cut at its first underscore, so this entry becomes
        // a second rule for the existing signal A面进线A相电压. Under the other profiles the name is
        // used whole and is not found.
        names.push_back("A面进线A相电压_2");
        const char* comparisons[] = {"upper", "lower", "equal", "notequal", "sideways"};
        for (auto* dev :
             {static_cast<TestDevice*>(&now.dev), static_cast<TestDevice*>(&then.dev)}) {
            dev->b_mode_ = profile;
            // Drops what the naming round left, so both devices start from a null document that
            // counts as out of date.
            dev->json_data_ = Json::Value();
            dev->json_time_ = boost::posix_time::ptime();
        }
        std::mt19937 copy = rng;
        for (auto* dev :
             {static_cast<TestDevice*>(&now.dev), static_cast<TestDevice*>(&then.dev)}) {
            // Each device draws from its own copy of the same generator state, so both get the
            // same rules, levels and thresholds. Drawing from rng directly would give the second
            // device different ones.
            std::mt19937 r = copy;
            int i = 0;
            for (const std::string& name : names) {
                const std::string id = std::to_string(100 + i++);
                const float t = static_cast<float>(r() % 7000000) / 1000.0f;
                if (profile == 1 && name != "AlertArray")
                    dev->ai_rules_[name] = {"S01A02B" + id, "report " + name};
                if (profile == 3) {
                    // "sideways" is among the choices, so the branch for an unknown comparison is
                    // reached as well. The levels on the next line run from 0 to 2, and 0 covers
                    // the switched-off rules.
                    dev->alarm_rules_[name + "_" + id] = id + "," + comparisons[r() % 5];
                    dev->alarm_levels_[id] = static_cast<int>(r() % 3);
                    dev->alarm_thresholds_[id] = t;
                    dev->alarm_codes_[id] = "code;" + id + ";";
                    dev->alarm_names_[id] = "signal " + id;
                }
                if (profile == 5) {
                    // Recovery lies below the threshold for upper limits and above it for lower
                    // ones, which gives each rule a band where it keeps its state. up2_rules_
                    // starts with random active flags, so the recovery branch can be taken in the
                    // very first round.
                    dev->up_rules_[name] = tarvex::ThresholdRule(id + "001", t, t - 5, false, 1);
                    dev->up2_rules_[name] =
                        tarvex::ThresholdRule(id + "002", t + 50, t, r() % 2 == 0, 2);
                    dev->low_rules_[name] = tarvex::ThresholdRule(id + "003", t, t + 5, false, 3);
                    dev->low2_rules_[name] = tarvex::ThresholdRule(id + "004", t / 2, t, false, 4);
                }
            }
            ZRNVDevice::BAOSetting ao;
            ao.abs_enable = true;
            ao.abs_delta = 1.0f;
            dev->ao_settings_["S01602B101"] = ao;
        }
        rng = copy;
        then.host.clear();
    }

    // One round on both with the same registers; the two must agree on everything.
    void round_on_both(std::mt19937& rng, const char* what) {
        std::vector<std::uint16_t> regs(now.unit.registers.size());
        // About a quarter of the registers get a value from 0 to 7 and the rest any 16 bits, so
        // small numbers and sparse bit words turn up beside arbitrary floats, NaN among them.
        for (auto& r : regs) r = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % 8 : rng());
        // The two devices run one after the other, and the clock may pass to the next second in
        // between. Their stamps then differ for no fault of either, so the round is repeated, up
        // to five times.
        for (int attempt = 0; attempt < 5; ++attempt) {
            now.unit.registers = regs;
            then.unit.registers = regs;
            now.host.clear();
            then.host.clear();
            // Kept so that a repeated attempt starts from the same report settings as the first.
            const auto ao_now = now.dev.ao_settings_;
            const auto ao_then = then.dev.ao_settings_;
            std::string out_now, out_then;
            for (int d = 0; d < 2; ++d) {
                testing::internal::CaptureStdout();
                TestDevice& dev = d == 0 ? static_cast<TestDevice&>(now.dev) : then.dev;
                runtime::FakeUnit& unit = d == 0 ? now.unit : then.unit;
                // round_time_ has a resolution of one second, so a round in the same second as the
                // last would look already built. An unset time forces the rebuild.
                dev.json_time_ = boost::posix_time::ptime();
                dev.RefreshStatus();
                unit.pump();
                std::vector<char> text(1 << 20);
                int len = 0;
                const int rc = dev.DeviceIoControl(801, nullptr, 0, text.data(),
                                                   static_cast<int>(text.size()), len);
                // Asked again without a new round: the document is current, the same text.
                std::vector<char> again(text.size());
                int again_len = 0;
                const int again_rc = dev.DeviceIoControl(801, nullptr, 0, again.data(),
                                                         static_cast<int>(again.size()), again_len);
                (d == 0 ? out_now : out_then) =
                    testing::internal::GetCapturedStdout() +
                    std::string(text.data(), static_cast<std::size_t>(len));
                EXPECT_EQ(rc, 0) << what << ": the rebuild completes over the host's changes";
                EXPECT_EQ(again_rc, 0) << what;
                EXPECT_EQ(std::string(again.data(), static_cast<std::size_t>(again_len)),
                          std::string(text.data(), static_cast<std::size_t>(len)))
                    << what << ": a second 801";
            }
            // Rounds stamped in different seconds carry different texts; run them again.
            if (now.dev.round_time_ != then.dev.round_time_) {
                now.dev.ao_settings_ = ao_now;
                then.dev.ao_settings_ = ao_then;
                continue;
            }
            // FastWriter leaves comments out, so this compares the members and values alone; the
            // check after it covers the comments too.
            EXPECT_EQ(Json::FastWriter().write(now.dev.json_data_),
                      Json::FastWriter().write(then.dev.json_data_))
                << what;
            // With comments: nothing a host attached to a member of ours stays.
            const Json::StreamWriterBuilder with_comments;
            EXPECT_EQ(Json::writeString(with_comments, now.dev.json_data_),
                      Json::writeString(with_comments, then.dev.json_data_))
                << what;
            EXPECT_EQ(out_now, out_then) << what << ": log lines and 801 text";
            EXPECT_EQ(calls_of(now.host), calls_of(then.host)) << what << ": host calls";
            return;
        }
        FAIL() << "the two rounds never fell into the same second";
    }

    // What a host may do through the address code 803 hands out, on both documents. The
    // 801 that follows, before any round, writes the edited document as FastWriter does.
    template <class Change>
    void change_both(Change change, const char* what) {
        for (auto* dev :
             {static_cast<TestDevice*>(&now.dev), static_cast<TestDevice*>(&then.dev)}) {
            // Code 803 writes the document's address into the output buffer, so the buffer is the
            // pointer itself and its size is that of a pointer.
            Json::Value* doc = nullptr;
            int len = 0;
            testing::internal::CaptureStdout();
            dev->DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, len);
            testing::internal::GetCapturedStdout();
            // ASSERT_EQ returns only from this function; the caller goes on with its round.
            ASSERT_EQ(doc, &dev->json_data_);
            change(*doc);
        }
        const std::string expected = Json::FastWriter().write(now.dev.json_data_);
        ASSERT_EQ(expected, Json::FastWriter().write(then.dev.json_data_)) << what;
        std::vector<char> text(1 << 20);
        int len = 0;
        testing::internal::CaptureStdout();
        // No round has run since the edit, so round_time_ still equals json_time_ and the document
        // is not rebuilt. The text must therefore be the edited one.
        const int rc = now.dev.DeviceIoControl(801, nullptr, 0, text.data(),
                                               static_cast<int>(text.size()), len);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << what;
        EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(len)), expected)
            << what << ": 801 right after the host's edit";
    }
};

TEST_P(ReferenceTest, SameDocumentCallsAndLogLinesAsTheOldPath) {
    // The seed depends on the profile alone, so a failure comes back with the same rules and
    // registers on the next run.
    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u);
    testing::internal::CaptureStdout();
    configure(GetParam(), rng);
    testing::internal::GetCapturedStdout();
    // Several rounds in a row let the active flags of the threshold rules carry over from one to
    // the next.
    for (int i = 0; i < 4; ++i) round_on_both(rng, "plain round");

    // Each edit is written out by the 801 that follows it, then written over by the round
    // after.
    const auto edit = [&](const char* what, auto change) {
        change_both(change, what);
        round_on_both(rng, what);
    };
    edit("members changed", [](Json::Value& doc) {
        doc["A面进线A相电压"] = 1.5;
        // An integer where the rebuild stores a double, so the type has to be restored as well as
        // the value.
        doc["B面出线第3路温度"] = -7;
        doc["主路开关状态"] = "告警";
    });
    edit("a member's type changed", [](Json::Value& doc) { doc["柜内温度"] = "a host's text"; });
    edit("a member made an object with comments", [](Json::Value& doc) {
        Json::Value& m = doc["柜内湿度"];
        m = Json::Value(Json::objectValue);
        m["inner"] = 1;
        m.setComment(std::string("// the host's"), Json::commentBefore);
        doc["A面出线电流1"].setComment(std::string("// the host's"), Json::commentAfterOnSameLine);
    });
    edit("a member removed, one added", [](Json::Value& doc) {
        doc.removeMember("B面出线24路回路数据电压");
        // The rebuild assigns its own names and removes nothing, so this member stays through the
        // later rounds until the document itself is replaced.
        doc["host's own"] = 1;
    });
    round_on_both(rng, "the round after");
    // A member renamed to a name of the same length: the allocator may well hand the new
    // member the old one's storage, which must not pass for the old member.
    edit("a member renamed", [](Json::Value& doc) {
        // A copy, not a reference: removeMember destroys the member the reference would point to.
        // 压 and 名 each take three bytes in UTF-8, which keeps the two names equally long.
        Json::Value keep = doc["A面出线1路回路数据电压"];
        doc.removeMember("A面出线1路回路数据电压");
        doc["A面出线1路回路数据电名"] = keep;  // sorts where the old name did
    });
    edit("a member removed and added again", [](Json::Value& doc) {
        doc.removeMember("B面出线2路回路数据电压");
        doc["B面出线2路回路数据电压"] = "back under its own name";
    });
    edit("members added before the first and after the last", [](Json::Value& doc) {
        doc[""] = 0;
        // The byte 0xff does not occur in UTF-8, and names are ordered by their bytes, so this one
        // sorts after every name the rebuild writes.
        doc["\xff\xff"] = Json::Value(Json::arrayValue);
    });
    edit("AlertArray's members changed, removed and added", [](Json::Value& doc) {
        Json::Value& alerts = doc["AlertArray"];
        alerts["主路开关告警"] = "not a boolean";
        alerts.removeMember("B面进线报警状态接线错误");
        // Like a foreign member of the document, this alert stays, because alarm() assigns only
        // its own names in AlertArray.
        alerts["a host's alert"] = true;
    });
    // A member the rebuild must write into made something else: the next rebuilds still
    // write the whole document, and every 801 after them says so with the full text.
    edit("AlertArray made an array",
         [](Json::Value& doc) { doc["AlertArray"] = Json::Value(Json::arrayValue); });
    round_on_both(rng, "the round after");
    edit("AlertArray made a number", [](Json::Value& doc) { doc["AlertArray"] = 5; });
    // Unlike the two cases before, this one logs nothing: indexing the missing name gives a null
    // member, which the rebuild accepts and fills.
    edit("AlertArray removed", [](Json::Value& doc) { doc.removeMember("AlertArray"); });
    edit("document made an array", [](Json::Value& doc) { doc = Json::Value(Json::arrayValue); });
    edit("document made a text", [](Json::Value& doc) { doc = "a host's text"; });
    edit("document replaced by another object", [](Json::Value& doc) {
        Json::Value other(Json::objectValue);
        other["柜内温度"] = Json::Value(Json::arrayValue);
        other["AlertArray"]["主路防雷告警"] = 3;
        other["zz"] = "a host's";
        // The assignment changes the contents of json_data_ but not its address, so a pointer
        // handed out earlier by code 803 still leads to the document.
        doc = other;
    });
    edit("document emptied", [](Json::Value& doc) { doc = Json::Value(Json::objectValue); });
    round_on_both(rng, "the round after");
}

// 1, 3 and 5 are the profiles whose rules RoundDone evaluates on the document. Under 2, configure
// adds none of those rules, which leaves the document, the 801 text and the common host calls to
// compare.
INSTANTIATE_TEST_SUITE_P(Profiles, ReferenceTest, testing::Values(1, 2, 3, 5));

}  // namespace
