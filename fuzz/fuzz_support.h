#pragma once
// What every fuzz target shares: a private working directory with the rule-file folders,
// a device on the recording back end, and the checks that a round was published whole.
// A broken check ends the run through abort(), which libFuzzer records as a crash with
// the input that caused it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <json/reader.h>

#include "support/recording.h"
#include "support/test_device.h"

namespace tarvex_fuzz {

constexpr std::size_t kRecordLength = 4879;
constexpr std::size_t kStampLength = 7;
constexpr unsigned kDataId = 7;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "tarvex fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The plug-in's diagnostics would cost more than the inputs; TARVEX_FUZZ_VERBOSE keeps them.
// Its lines go to std::cout, which gets no buffer at all (a stream without one drops what
// it is given, without a system call); anything written to the descriptor goes to
// /dev/null.
inline void quiet_stdout() {
    if (std::getenv("TARVEX_FUZZ_VERBOSE") != nullptr) return;
    std::cout.rdbuf(nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

// A fresh directory with ./ini/ and its profile folders, made once per process and its
// working directory (enter_private_dir); rule files are looked up relative to it. It lives in
// memory (/dev/shm) where there is one, as every rule-file input is written there and read back. It
// is removed when the process exits, also when libFuzzer stops at -max_total_time; a crash leaves
// it.
inline const std::filesystem::path& private_dir() {
    // Never destroyed: the exit handler is registered while the path is being made, so it
    // runs after the path's own destructor would have.
    static const std::filesystem::path* const dir = [] {
        std::error_code ec;
        const char* base =
            std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? "/dev/shm"
                : "/tmp";
        std::string tmpl = std::string(base) + "/tarvex-fuzz-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
        auto* d = new std::filesystem::path(tmpl);
        for (const char* sub : {"ini", "ini/orvane", "ini/pastrel", "ini/keddin"})
            std::filesystem::create_directories(*d / sub);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(private_dir(), ignored);
        });
        return d;
    }();
    return *dir;
}

// Called from LLVMFuzzerInitialize, before libFuzzer reads its arguments: corpus and input
// paths, and the paths of the flags that name files, are made absolute, so that they still
// mean the same after the move into the private directory.
inline void enter_private_dir(int* argc, char*** argv) {
    static std::vector<std::string> kept;
    static std::vector<char*> args;
    const std::filesystem::path here = std::filesystem::current_path();
    kept.reserve(static_cast<std::size_t>(*argc));
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && !a.empty() && a[0] != '-') {
            a = (here / a).lexically_normal().string();
        } else {
            for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
                const std::size_t n = std::strlen(flag);
                if (a.compare(0, n, flag) == 0 && a.size() > n && a[n] != '/')
                    a = flag + (here / a.substr(n)).string();
            }
        }
        kept.push_back(a);
    }
    for (auto& a : kept) args.push_back(a.data());
    args.push_back(nullptr);
    *argv = args.data();
    // A process told to run jobs (-jobs=N) only starts them and runs no input itself: it
    // stays where it was started, so that the jobs' logs (fuzz-N.log) are found there.
    for (const auto& a : kept)
        if (a.compare(0, 6, "-jobs=") == 0 && std::atoi(a.c_str() + 6) > 0) return;
    std::filesystem::current_path(private_dir());
}

inline void write_file(const std::filesystem::path& path, const char* bytes, std::size_t len) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(len));
    if (!out) fail("cannot write a rule file");
}

// The rule files of the examples, as a controller would find them for any data id.
inline void install_example_rules() {
    static const char kOrvane[] =
        "AI:\n"
        "  A面进线A相电压: \"0011001001,A面进线A相电压\"\n"
        "  柜内温度: \"0011003001,柜内温度\"\n"
        "  柜内湿度: \"0011003002\"\n"
        "ALARM:\n"
        "  主路开关状态: \"0013001001\"\n"
        "  主路防雷告警: \"0013001003,ignored\"\n"
        "  A面进线报警状态A相过压: \"0013002001\"\n"
        "  A面出线第1路OF开关状态: \"0013004001\"\n"
        "  B面出线第24路SD开关状态: \"0013005024\"\n";
    static const char kKeddin[] =
        "ALARM:\n"
        "  A面进线A相电压_过压: \"101,upper\"\n"
        "  A面进线A相电压_欠压: \"102,lower\"\n"
        "  柜内温度_高温: \"105,equal\"\n"
        "  柜内湿度_高湿: \"106,notequal\"\n"
        "  主路开关状态_x: \"107,upper\"\n";
    write_file(private_dir() / "ini/orvane/tarvex_ori.yaml", kOrvane, sizeof kOrvane - 1);
    write_file(private_dir() / "ini/keddin/tarvex_ori.yaml", kKeddin, sizeof kKeddin - 1);
}

inline Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) v = Json::Value();
    } catch (const std::exception&) {
        v = Json::Value();
    }
    return v;
}

// Settings that give each profile something to evaluate.
inline Json::Value parse_profile_settings(int mode) {
    std::string text = R"({"appSetting": {"b_mode": )" + std::to_string(mode) + "}";
    if (mode == 3) {
        text += R"(, "thresholdSetting": {
            "101": {"SignalName": "A相过压", "NMAlarmID": "0406001", "ID": "101", "SignalNumber": "1"},
            "105": {"SignalName": "高温", "NMAlarmID": "0418001", "ID": "105"}})";
    } else if (mode == 5) {
        text += R"(, "thresholdSetting": {
            "t": {"ID": "T1", "SignalName": "柜内温度", "UpValue": 40, "UpReconverValue": 38,
                  "UpAlarmLevel": 2, "LowValue": "5", "LowReconverValue": "7", "LowAlarmLevel": 1},
            "v": {"ID": "V1", "SignalName": "A面进线A相电压", "UpValue": 253,
                  "UpReconverValue": 250, "UpAlarmLevel": 2}})";
    }
    return parse_json(text + "}");
}

// Parsed once for each profile.
inline const Json::Value& profile_settings(int mode) {
    static std::map<int, Json::Value> parsed;
    auto it = parsed.find(mode);
    if (it == parsed.end()) it = parsed.emplace(mode, parse_profile_settings(mode)).first;
    return it->second;
}

// The alarm profiles a selector byte picks from, the unused ones included.
inline int profile_from(std::uint8_t selector) {
    static const int kModes[] = {1, 2, 3, 5, 0, 4};
    return kModes[selector % (sizeof kModes / sizeof kModes[0])];
}

// Registers that differ from one another, so a block in the wrong place shows.
inline const std::vector<std::uint16_t>& unit_image() {
    static const std::vector<std::uint16_t> image = [] {
        std::vector<std::uint16_t> p(65536);
        for (std::size_t a = 0; a < p.size(); ++a) p[a] = static_cast<std::uint16_t>(a * 7u);
        return p;
    }();
    return image;
}

// What inputs hand on to the next: the unit, whose 65536 registers are one large
// allocation, and the signal document. A new device's first document, a thousand names
// put into a JSON object, costs most of an input under the sanitizers; every input starts
// instead from a device that has completed a round of the unit image in the current
// second, whose document is the one the device before built for the same record.
struct Carried {
    runtime::FakeUnit unit;
    Json::Value document;
    // The round time the document was built for from the unit image; not a date once an
    // input may have rebuilt it from another record.
    boost::posix_time::ptime document_time;
    // A document with the same names, for an input that has one built from its own record
    // while the one above is kept.
    Json::Value spare;
    // The record of a round of the unit image.
    std::string record;
};

inline Carried& carried() {
    static Carried* const c = new Carried;  // kept to the end, like the process's memory
    return *c;
}

// The recording host without a record of the threshold services: a profile-1 round makes
// a thousand such calls and hands over a batch of as many rules, which the checks never
// look at. They answer as the recording host does.
class FuzzHost : public runtime::RecordingHost {
public:
    bool check_threshold(ZRNVDevice&, const std::string&, const std::string&, float, int) override {
        return false;
    }
    bool check_threshold_bool(ZRNVDevice&, const rule_value&) override { return false; }
    bool check_ao_report(ZRNVDevice&, const std::string&, float) override { return true; }
    bool do_batch_check_threshold(ZRNVDevice&, const std::vector<rule_value>&) override {
        return batch_result;
    }
};

// One device bound to a recording host and the unit, for one input.
struct Bench {
    FuzzHost host;
    runtime::FakeUnit& unit = carried().unit;
    TestDevice dev;

    Bench() {
        unit.requests.clear();
        unit.fail_if = nullptr;
        unit.echo_override = nullptr;
        unit.silent = false;
        unit.registers = unit_image();
        runtime::bind_device(dev, &host, &unit);
        dev.data_id_ = kDataId;
        // The host's levels and thresholds for the alarm ids of the rules above.
        dev.alarm_levels_ = {{"101", 2}, {"102", 1}, {"105", 3}, {"106", 1}, {"107", 2}};
        dev.alarm_thresholds_ = {{"101", 253.0f}, {"102", 187.0f}, {"105", 0.0f}, {"107", 1.0f}};
        ZRNVDevice::BAOSetting ao;
        ao.abs_enable = ao.pct_enable = ao.period_enable = true;
        ao.abs_delta = 1.0f;
        ao.pct_delta = 5.0f;
        dev.ao_settings_["0016001001"] = ao;
        start_from_a_round();
    }

    ~Bench() {
        unit.pump();  // nothing may stay queued for a device that is gone
        Carried& c = carried();
        if (document_forgotten_) {
            if (document_kept_) c.document_time = boost::posix_time::ptime();
            return;  // the device's document goes with it
        }
        if (!document_kept_) {
            c.spare.swap(dev.json_data_);
            return;
        }
        c.document_time =
            dev.json_time_ == primed_time_ ? primed_time_ : boost::posix_time::ptime();
        c.document.swap(dev.json_data_);
    }

    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // For an input that wants the document built from a record it brings: the next round
    // rebuilds it, into the spare document; the one of the unit image is kept aside.
    void rebuild_document_at_next_round() {
        if (!document_kept_) return;
        Carried& c = carried();
        c.document_time =
            dev.json_time_ == primed_time_ ? primed_time_ : boost::posix_time::ptime();
        c.document.swap(dev.json_data_);
        dev.json_data_.swap(c.spare);
        dev.json_time_ = boost::posix_time::ptime();
        document_kept_ = false;
    }

    // For an input whose host may change the document through the address code 803
    // hands out: the document is not handed on, and the next input builds its own.
    void forget_document() { document_forgotten_ = true; }

    // Registers `seed` places on (modulo 256) in the pattern: another unit for this input,
    // whose document the next round builds anew.
    void fill_unit(std::uint16_t seed) {
        const auto& image = unit_image();
        const std::size_t shift = seed % 256u;
        const std::size_t rest = image.size() - shift;
        std::memcpy(unit.registers.data(), image.data() + shift, rest * sizeof image[0]);
        std::memcpy(unit.registers.data() + rest, image.data(), shift * sizeof image[0]);
        rebuild_document_at_next_round();
    }

    // The data id a record starts with: the device's, until a cached record brings its own.
    std::uint32_t record_id = kDataId;

    // Counted as the calls come, as some targets ask after every step.
    std::size_t published() const {
        for (; counted_calls_ < host.calls.size(); ++counted_calls_)
            if (host.calls[counted_calls_].name == "SendSP") ++published_;
        return published_;
    }

    // A poll round; it must end in exactly one published record that holds the round's
    // registers, and the same record as history entry.
    void run_round_and_check() {
        const std::size_t before = published();
        const std::size_t first_request = unit.requests.size();
        dev.RefreshStatus();
        unit.pump();
        check(published() == before + 1, "a completed round is published exactly once");
        check_last_record_is_round(first_request);
    }

    // The last published record, block by block against the requests of the round
    // starting at request `first`: data id, then each reply's registers in request order,
    // each as a little-endian word, then the stamp.
    void check_last_record_is_round(std::size_t first) const {
        const HostCall* sent = last_call("SendSP");
        const HostCall* saved = last_call("SaveDeviceHistory");
        check(sent != nullptr && saved != nullptr, "a round leaves a record and a history entry");
        const std::string& record = sent->bytes;
        check(sent->code == 5156, "the record goes out as message 5156");
        check(record.size() == kRecordLength, "the record is 4879 bytes");
        check(saved->bytes == record, "the history entry is the published record");
        std::uint32_t id;
        std::memcpy(&id, record.data(), sizeof id);
        check(id == record_id, "the record starts with the data id");
        // Block by block, the registers each request of the round asked the unit for. The
        // fuzzers run little-endian, where a register in memory is the record's word.
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "registers as record words");
        std::size_t offset = sizeof id;
        for (std::size_t i = first; i < unit.requests.size(); ++i) {
            const auto& req = unit.requests[i];
            check(req.function == runtime::ModbusFunction::ReadHolding, "a round only reads");
            check(req.address >= 0 && req.count >= 0 &&
                      static_cast<std::size_t>(req.address) + static_cast<std::size_t>(req.count) <=
                          unit.registers.size(),
                  "a read asks for registers the unit has");
            const std::size_t bytes = 2 * static_cast<std::size_t>(req.count);
            check(offset + bytes <= kRecordLength - kStampLength, "the blocks fit the record");
            check(std::memcmp(record.data() + offset,
                              &unit.registers[static_cast<std::size_t>(req.address)], bytes) == 0,
                  "the record holds the round's registers");
            offset += bytes;
        }
        check(offset == kRecordLength - kStampLength, "the round fills the record");
    }

    using HostCall = runtime::HostCall;
    const HostCall* last_call(const char* name) const {
        for (auto c = host.calls.rbegin(); c != host.calls.rend(); ++c)
            if (c->name == name) return &*c;
        return nullptr;
    }

private:
    // A round of the unit image under profile 2, which builds no document: polled once,
    // then its record handed back as a cached one, which completes a round without the 38
    // requests. Then the document handed on from the input before, rebuilt only if the
    // round time has moved on or that input may have built it from another record. The
    // device keeps a new device's profile; the host calls and requests of this round are
    // not the input's.
    void start_from_a_round() {
        Carried& c = carried();
        dev.b_mode_ = 2;
        if (c.record.empty()) {
            dev.RefreshStatus();
            unit.pump();
            c.record = dev.record();
        } else {
            dev.LoadFromCache(c.record);
        }
        check(host.named("SendSP").size() == 1, "the unit image gives a round");
        dev.b_mode_ = 1;
        dev.json_data_.swap(c.document);
        dev.json_time_ = c.document_time;
        dev.GenJsonData();
        primed_time_ = dev.json_time_;
        host.clear();
        counted_calls_ = published_ = 0;
        unit.requests.clear();
    }

    boost::posix_time::ptime primed_time_;
    bool document_kept_ = true;
    bool document_forgotten_ = false;
    mutable std::size_t counted_calls_ = 0;
    mutable std::size_t published_ = 0;
};

}  // namespace tarvex_fuzz
