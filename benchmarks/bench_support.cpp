/*
 * Builds the devices, test data and bookkeeping that the benchmarks run on. A rig fills a register
 * image, binds its device and calls configure; each round then has the device submit requests,
 * which the unit's pump answers from the image. The document shape comes from one such rig under
 * profile 2, and the rule files and settings of the other profiles are generated from that shape.
 * Profile 2 must therefore be configured without asking for the shape. Shape, settings, rule
 * directory and figures are built on first use and kept for the process, and configure briefly
 * changes the working directory of the whole process.
 */
#include "bench_support.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

namespace bench {

// The reply buffer is sized once here and reused for each reply, so pump allocates nothing of its
// own.
LeanUnit::LeanUnit() : registers(65536, 0), reply_(runtime::ModbusRequest::kMaxValues + 8, 0) {}

// Appends to a ring of 8 slots and returns false when it is full. With head_ at 6 and 3 requests
// waiting, the new one goes to slot (6 + 3) % 8 = 1.
bool LeanUnit::submit(SPModbus& dev, const runtime::ModbusRequest& request) {
    if (size_ == kQueue) return false;
    Pending& slot = queue_[(head_ + size_) % kQueue];
    slot.dev = &dev;
    slot.request = request;
    ++size_;
    return true;
}

// Runs until the queue is empty, including requests that reply handlers add on the way, so one
// call can carry a whole chain of requests. The result counts refused requests too.
std::size_t LeanUnit::pump() {
    std::size_t done = 0;
    while (size_ > 0) {
        // Copied out: the reply handler submits the next request into the queue.
        const Pending p = queue_[head_];
        // The slot is released before the reply is delivered, so a handler can submit its next
        // request even if the queue was full.
        head_ = (head_ + 1) % kQueue;
        --size_;
        ++done;
        const auto base = static_cast<std::size_t>(p.request.address);
        // A negative count becomes 0 instead of turning into a huge unsigned number.
        const auto count = static_cast<std::size_t>(std::max(p.request.count, 0));
        // Only holding-register reads that end inside the image are answered: address 65535 with
        // count 1 ends at 65536 and passes, with count 2 it gets an error.
        if (p.request.function != runtime::ModbusFunction::ReadHolding ||
            base + count > registers.size()) {
            runtime::deliver_error(*p.dev);
            continue;
        }
        std::copy_n(registers.begin() + static_cast<std::ptrdiff_t>(base), count, reply_.begin());
        runtime::deliver_reply(*p.dev, p.request, reply_.data(), static_cast<int>(count));
    }
    return done;
}

// Writes floats from 100 up to 469.26, repeating every 1000 registers. Address 0 holds 100.0,
// whose bits 0x42C80000 give 0x42C8 in register 0 and 0 in register 1. With an odd register count
// the last one is left alone.
void fill_unit_image(std::vector<std::uint16_t>& registers) {
    for (std::size_t a = 0; a + 1 < registers.size(); a += 2) {
        const float value = 100.0f + static_cast<float>(a % 1000) * 0.37f;
        std::uint32_t bits;
        // Copies the bits, since reading a float through an integer pointer is undefined.
        std::memcpy(&bits, &value, sizeof bits);
        registers[a] = static_cast<std::uint16_t>(bits >> 16);
        registers[a + 1] = static_cast<std::uint16_t>(bits & 0xFFFFu);
    }
}

namespace {

class NullBuffer : public std::streambuf {
protected:
    // No put area is set, so single characters arrive here. Returning EOF would signal failure and
    // set the stream's error state.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Claims all n characters as written, for the same reason.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

NullBuffer g_null_buffer;

}  // namespace

// Keeps the buffer it replaces, so instances can nest: an inner one saves and restores the null
// buffer. They must end in reverse order of creation.
QuietStdout::QuietStdout() : saved_(std::cout.rdbuf(&g_null_buffer)) {}
QuietStdout::~QuietStdout() { std::cout.rdbuf(saved_); }

namespace {

// Uses profile 2 because it is the one whose configuration does not need the shape being built
// here.
DocumentShape build_shape() {
    DocumentShape shape;
    QuietStdout quiet;
    LeanRig rig(2);
    if (!rig.error.empty()) throw std::runtime_error(rig.error);
    rig.round();
    rig.dev.GenJsonData();
    const Json::Value& doc = rig.dev.json_data_;
    if (!doc.isObject()) throw std::runtime_error("the document was not built");
    shape.keys = doc.getMemberNames();
    for (const auto& key : shape.keys) {
        const Json::Value& v = doc[key];
        // Copied, because the rig and its document are destroyed when this function returns.
        shape.values.push_back(v);
        if (v.type() == Json::intValue || v.type() == Json::uintValue ||
            v.type() == Json::realValue)
            shape.numeric.push_back(key);
    }
    const Json::Value& alerts = doc["AlertArray"];
    // Also catches a missing member, since a const lookup yields a null value.
    if (!alerts.isObject()) throw std::runtime_error("the document has no AlertArray");
    shape.alert_keys = alerts.getMemberNames();

    // The alarm points: the main-circuit and incoming-line alarm keys (those mirrored in
    // "AlertArray"), then the OF and SD switch states of every circuit of both sides.
    std::set<std::string> points(shape.alert_keys.begin(), shape.alert_keys.end());
    // Four patterns of 24 circuits give 96 names; with the 67 alert keys that makes the 163 points
    // checked below. The set would merge duplicates, so an overlap would show up as a smaller
    // total.
    for (const char* pattern : {"A面出线第%d路OF开关状态", "B面出线第%d路OF开关状态",
                                "A面出线第%d路SD开关状态", "B面出线第%d路SD开关状态"}) {
        for (int n = 1; n <= 24; ++n) {
            char name[128];
            std::snprintf(name, sizeof name, pattern, n);
            if (!doc.isMember(name))
                throw std::runtime_error(std::string("alarm point not in the document: ") + name);
            points.insert(name);
        }
    }
    shape.alarm_points.assign(points.begin(), points.end());
    // Pins the shape the benchmarks assume. If the document gains or loses members, these numbers
    // have to change with it, as does the 1019 in first_build.
    if (shape.keys.size() != 1019 || shape.numeric.size() != 950 ||
        shape.alarm_points.size() != 163 || shape.alert_keys.size() != 67) {
        throw std::runtime_error("unexpected document shape: " + std::to_string(shape.keys.size()) +
                                 " members, " + std::to_string(shape.numeric.size()) +
                                 " numeric, " + std::to_string(shape.alarm_points.size()) +
                                 " alarm points");
    }
    return shape;
}

}  // namespace

// Built once, on the first call. If building throws, the static stays uninitialised and the next
// call tries again.
const DocumentShape& document_shape() {
    static const DocumentShape shape = build_shape();
    return shape;
}

namespace {

// Indexed by profile; 0 fills the places of 0 and 4, which configure refuses.
constexpr unsigned int kDataIds[] = {0, 9101, 9102, 9103, 0, 9105};

// Numbers from 1 and pads to six digits: prefix "101" with i = 0 gives "101000001".
std::string id_text(const char* prefix, std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%06zu", prefix, i + 1);
    return text;
}

// A temporary working directory for InitSetting, with ini/<data id>.yaml for profiles
// 1 and 3 (written when first needed); removed at exit.
class RuleDirectory {
public:
    RuleDirectory() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tarvex_bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        if (::mkdir((root_ + "/ini").c_str(), 0755) != 0)
            throw std::runtime_error("cannot create " + root_ + "/ini");
    }
    ~RuleDirectory() {
        // Files go first, then ini, then the root, as rmdir removes only empty directories.
        for (const auto& f : files_) std::remove(f.c_str());
        ::rmdir((root_ + "/ini").c_str());
        ::rmdir(root_.c_str());
    }
    RuleDirectory(const RuleDirectory&) = delete;
    RuleDirectory& operator=(const RuleDirectory&) = delete;

    const std::string& root() const { return root_; }

    void write_rule_files() {
        // A recorded file means an earlier call has done the writing, so configure can call this
        // each time.
        if (!files_.empty()) return;
        const DocumentShape& shape = document_shape();
        std::string profile1 = "AI:\n";
        for (std::size_t i = 0; i < shape.numeric.size(); ++i) {
            // Signal id of 9 characters (characters 3 and 8 are rewritten for the report).
            profile1 += "  \"" + shape.numeric[i] + "\": \"" + id_text("101", i) + "," +
                        shape.numeric[i] + "\"\n";
        }
        profile1 += "ALARM:\n";
        for (std::size_t i = 0; i < shape.alarm_points.size(); ++i)
            profile1 += "  \"" + shape.alarm_points[i] + "\": \"" + id_text("2", i) + "\"\n";
        write(kDataIds[1], profile1);

        // The ids made with prefix "3" must match those in settings_for and in the alarm maps that
        // configure fills; all three derive them from the same index into shape.numeric.
        std::string profile3 = "ALARM:\n";
        for (std::size_t i = 0; i < shape.numeric.size(); ++i)
            profile3 += "  \"" + shape.numeric[i] + "_1\": \"" + id_text("3", i) + ",upper\"\n";
        write(kDataIds[3], profile3);
    }

private:
    void write(unsigned int id, const std::string& text) {
        const std::string path = root_ + "/ini/" + std::to_string(id) + ".yaml";
        std::ofstream out(path);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
        files_.push_back(path);
    }

    std::string root_;
    std::vector<std::string> files_;
};

RuleDirectory& rule_directory() {
    static RuleDirectory dir;
    return dir;
}

// Profiles 1 and 2 get only b_mode; 3 and 5 also get one thresholdSetting entry per numeric
// member.
Json::Value settings_for(int profile) {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = profile;
    if (profile == 3) {
        const DocumentShape& shape = document_shape();
        Json::Value& entries = settings["thresholdSetting"];
        for (std::size_t i = 0; i < shape.numeric.size(); ++i) {
            Json::Value& e = entries[id_text("3", i)];
            e["SignalName"] = shape.numeric[i];
            e["NMAlarmID"] = id_text("NM", i);
            e["ID"] = id_text("3", i);
            e["SignalNumber"] = 1;
        }
    } else if (profile == 5) {
        const DocumentShape& shape = document_shape();
        Json::Value& entries = settings["thresholdSetting"];
        for (std::size_t i = 0; i < shape.numeric.size(); ++i) {
            Json::Value& e = entries[id_text("rule", i)];
            e["ID"] = id_text("5", i);
            e["SignalName"] = shape.numeric[i];
            // Each limit has a recovery value on its inner side: 90 below 100, 900 below 1000, 12
            // above 10 and 1 above 0. The second pair of limits lies outside the first.
            e["UpValue"] = 100;
            e["UpReconverValue"] = 90;
            e["UpAlarmLevel"] = 2;
            e["Up2Value"] = 1000;
            e["Up2ReconverValue"] = 900;
            e["Up2AlarmLevel"] = 1;
            e["LowValue"] = 10;
            e["LowReconverValue"] = 12;
            e["LowAlarmLevel"] = 2;
            e["Low2Value"] = 0;
            e["Low2ReconverValue"] = 1;
            e["Low2AlarmLevel"] = 1;
        }
    }
    return settings;
}

// Each built on first use: profile 2's serves to build the document shape that the
// others are made from.
const Json::Value& cached_settings(int profile) {
    // One static per case, so asking for a profile builds only that profile's settings. This keeps
    // profile 2 from reaching document_shape while the shape is still being built.
    switch (profile) {
        case 1: {
            static const Json::Value s = settings_for(1);
            return s;
        }
        case 3: {
            static const Json::Value s = settings_for(3);
            return s;
        }
        case 5: {
            static const Json::Value s = settings_for(5);
            return s;
        }
        default: {
            static const Json::Value s = settings_for(2);
            return s;
        }
    }
}

// An empty text means the sizes agree, the same convention as configure.
std::string expect_size(const char* what, std::size_t got, std::size_t want) {
    if (got == want) return {};
    return std::string(what) + " holds " + std::to_string(got) + " rules, expected " +
           std::to_string(want);
}

}  // namespace

std::string configure(BenchDevice& dev, int profile) {
    // Refused before the profile is used as an index; cached_settings would otherwise treat an
    // unknown number as profile 2.
    if (profile != 1 && profile != 2 && profile != 3 && profile != 5)
        return "no such profile " + std::to_string(profile);
    dev.data_id_ = kDataIds[profile == 2 ? 2 : profile];
    if (profile == 3) {
        // The host's own per-alarm level and threshold, as its configuration gives them.
        const DocumentShape& shape = document_shape();
        for (std::size_t i = 0; i < shape.numeric.size(); ++i) {
            dev.alarm_levels_[id_text("3", i)] = 2;
            dev.alarm_thresholds_[id_text("3", i)] = 100.0f;
        }
    }
    // Profile 2 reads no rules and finds no file; the others find theirs under ./ini/.
    RuleDirectory& dir = rule_directory();
    // Writing the files asks for the document shape, and building the shape comes through here
    // with profile 2. Without the condition the static in document_shape would be re-entered
    // during its own initialisation, which is undefined.
    if (profile != 2) dir.write_rule_files();
    // Fetched before the directory changes, so an exception while building the settings cannot
    // leave the process in the temporary directory.
    const Json::Value& settings = cached_settings(profile);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "getcwd failed";
    // Affects the whole process, so no other thread should depend on relative paths during this
    // call.
    if (::chdir(dir.root().c_str()) != 0) return "cannot enter " + dir.root();
    dev.InitSetting(settings);
    if (::chdir(cwd) != 0) return std::string("cannot return to ") + cwd;
    // Confirms that InitSetting took the requested profile before its rules are counted.
    if (dev.b_mode_ != profile) return "b_mode_ is " + std::to_string(dev.b_mode_);

    // Again avoids document_shape for profile 2, for the reason given above.
    const std::size_t numeric = profile == 2 ? 0 : document_shape().numeric.size();
    std::string error;
    switch (profile) {
        case 1:
            error = expect_size("ai_rules_", dev.ai_rules_.size(), numeric);
            if (error.empty())
                error = expect_size("alarm_rules_", dev.alarm_rules_.size(),
                                    document_shape().alarm_points.size());
            break;
        case 3:
            error = expect_size("alarm_rules_", dev.alarm_rules_.size(), numeric);
            if (error.empty())
                error = expect_size("alarm_codes_", dev.alarm_codes_.size(), numeric);
            break;
        case 5:
            // Each map must hold one rule per numeric member; the first mismatch is kept and the
            // remaining maps are not checked.
            for (const auto* map :
                 {&dev.up_rules_, &dev.up2_rules_, &dev.low_rules_, &dev.low2_rules_}) {
                if (error.empty()) error = expect_size("threshold map", map->size(), numeric);
            }
            break;
        default: break;
    }
    return error;
}

namespace {
// A function-local static exists from its first use, whatever the order in which files are
// initialised.
std::map<std::string, double>& figures() {
    static std::map<std::string, double> f;
    return f;
}
}  // namespace

// Overwrites an earlier value, so the last run of a benchmark stands.
void note_figure(const std::string& name, double value) { figures()[name] = value; }

bool figure(const std::string& name, double& value) {
    // Uses find, because operator[] would insert a 0 for an unknown name. On false, value is left
    // unchanged.
    const auto it = figures().find(name);
    if (it == figures().end()) return false;
    value = it->second;
    return true;
}

namespace {
// A plain integer, so spans must be measured from one thread at a time.
std::uint64_t g_spans = 0;
}  // namespace

#if __has_include(<valgrind/callgrind.h>)
// A toggle, not a switch to a fixed state: on and off must strictly alternate, starting with
// collection off. Two calls in a row would invert what is collected from then on.
void instructions_on() { CALLGRIND_TOGGLE_COLLECT; }
void instructions_off() {
    CALLGRIND_TOGGLE_COLLECT;
    // Counted after collection has stopped, so the increment is not part of the measured
    // instructions.
    ++g_spans;
}
#else
void instructions_on() {}
void instructions_off() { ++g_spans; }
#endif

std::uint64_t measured_spans() { return g_spans; }

// Turns the totals of all spans into per-iteration figures: 3000 allocations over 1000 iterations
// report 3. The lower bound of 1 avoids dividing by zero when a benchmark was skipped before its
// first iteration.
void HeapMeter::report(benchmark::State& state, const char* per) const {
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters[std::string("allocs_per_") + per] = static_cast<double>(allocations_) / n;
    state.counters[std::string("frees_per_") + per] = static_cast<double>(frees_) / n;
    // Already divided by n, hence kDefaults with no further rate; kIs1024 only affects display, so
    // 2048 prints as 2Ki.
    state.counters[std::string("alloc_bytes_per_") + per] =
        benchmark::Counter(static_cast<double>(bytes_) / n, benchmark::Counter::kDefaults,
                           benchmark::Counter::kIs1024);
}

}  // namespace bench
