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
inline void quiet_stdout() {
    if (std::getenv("TARVEX_FUZZ_VERBOSE") != nullptr) return;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

// A fresh directory with ./ini/ and its profile folders, made the working directory once
// per process; removed at exit. Rule files are looked up relative to it.
inline const std::filesystem::path& private_dir() {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/tarvex-fuzz-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
        std::filesystem::path d = tmpl;
        for (const char* sub : {"ini", "ini/orvane", "ini/pastrel", "ini/keddin"})
            std::filesystem::create_directories(d / sub);
        std::filesystem::current_path(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(private_dir(), ec);
        });
        return d;
    }();
    return dir;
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
    private_dir();
}

inline void write_file(const std::string& path, const char* bytes, std::size_t len) {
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
    write_file("ini/orvane/tarvex_ori.yaml", kOrvane, sizeof kOrvane - 1);
    write_file("ini/keddin/tarvex_ori.yaml", kKeddin, sizeof kKeddin - 1);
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
inline Json::Value profile_settings(int mode) {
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

// The alarm profiles a selector byte picks from, the unused ones included.
inline int profile_from(std::uint8_t selector) {
    static const int kModes[] = {1, 2, 3, 5, 0, 4};
    return kModes[selector % (sizeof kModes / sizeof kModes[0])];
}

// One device bound to a recording host and an in-memory unit.
struct Bench {
    runtime::RecordingHost host;
    runtime::FakeUnit unit;
    TestDevice dev;

    Bench() {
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
    }

    // The data id a record starts with: the device's, until a cached record brings its own.
    std::uint32_t record_id = kDataId;

    std::size_t published() const { return host.named("SendSP").size(); }

    // Registers that differ from one another, so a block in the wrong place shows.
    void fill_unit(std::uint16_t seed) {
        static const std::vector<std::uint16_t> kPattern = [] {
            std::vector<std::uint16_t> p(65536 + 256);
            for (std::size_t a = 0; a < p.size(); ++a) p[a] = static_cast<std::uint16_t>(a * 7u);
            return p;
        }();
        // Adding the seed times 7 to a register's pattern is the pattern 'seed' registers on.
        const std::size_t shift = seed % 256u;
        std::memcpy(unit.registers.data(), kPattern.data() + shift,
                    unit.registers.size() * sizeof(std::uint16_t));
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
        const auto sent = host.named("SendSP");
        const auto saved = host.named("SaveDeviceHistory");
        check(!sent.empty() && !saved.empty(), "a round leaves a record and a history entry");
        const std::string& record = sent.back()->bytes;
        check(sent.back()->code == 5156, "the record goes out as message 5156");
        check(record.size() == kRecordLength, "the record is 4879 bytes");
        check(saved.back()->bytes == record, "the history entry is the published record");
        std::uint32_t id;
        std::memcpy(&id, record.data(), sizeof id);
        check(id == record_id, "the record starts with the data id");
        // The record the round should have given, built from the requests and the unit.
        std::string expected = record.substr(0, sizeof id);
        for (std::size_t i = first; i < unit.requests.size(); ++i) {
            const auto& req = unit.requests[i];
            check(req.function == runtime::ModbusFunction::ReadHolding, "a round only reads");
            for (int r = 0; r < req.count; ++r) {
                const std::uint16_t w = unit.registers[static_cast<std::size_t>(req.address + r)];
                expected.push_back(static_cast<char>(w & 0xFF));
                expected.push_back(static_cast<char>(w >> 8));
            }
        }
        const std::size_t offset = expected.size();
        check(offset <= kRecordLength - kStampLength, "the blocks fit the record");
        check(record.compare(0, offset, expected) == 0, "the record holds the round's registers");
        check(offset == kRecordLength - kStampLength, "the round fills the record");
    }
};

}  // namespace tarvex_fuzz
