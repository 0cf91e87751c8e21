// The one overlap the host may make: code 801 and 803 readers on a host thread while
// rounds complete on the master's thread. Everything the host promises never to
// overlap (RefreshStatus, process_payload, LoadFromCache) stays on the master's thread.
// Run under ThreadSanitizer, a race between the two threads fails the test; without
// it the checks below still catch a document built from two rounds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/reader.h>

#include "support/device_fixture.h"

namespace {

namespace fs = std::filesystem;

// The master's rounds span this many round times (whole seconds) ...
constexpr int kRoundTimes = 3;
// ... and last until the reader has read the document this often ...
constexpr int kMinReads = 200;
// ... but never longer than this; the reader stops with the master, or after kMaxReads.
// A bound in time, not in rounds: a profile's rounds can be fast enough to end a bound
// in rounds within two round times.
constexpr auto kMaxDuration = std::chrono::seconds(30);
constexpr int kMaxReads = 100000;
constexpr int kCodeDocumentText = 801;
constexpr int kCodeDocumentAddress = 803;

// Registers a round counter is written to, one in the first block of a round, one in a
// middle block and one in the last: a document mixing two rounds shows them unequal.
constexpr int kInAVoltageA = 0x0100;  // float, high register first
constexpr int kCabinetTemp = 0x01A8;  // plain word
constexpr int kOutB24Sd = 0x5517;     // plain word, circuit 24 of side B

const char* const kCounterKeys[] = {"A面进线A相电压", "柜内温度", "B面出线第24路SD开关状态"};

// The rule files of the examples, found by the devices as a controller would find them,
// so that profiles 1 and 3 evaluate real rules under the lock while readers read.
class RuleFolder : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvex-concurrency-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::copy(fs::path(TARVEX_SOURCE_DIR) / "examples" / "ini", dir_ / "ini",
                 fs::copy_options::recursive);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
    fs::path old_;
};

const auto* const kRuleFolder = ::testing::AddGlobalTestEnvironment(new RuleFolder);

struct ProfileCase {
    const char* name;
    const char* settings;
    // Whether the round itself rebuilds the document: then a reader only ever sees a
    // document of one completed round. Otherwise the reader rebuilds it from the record
    // as it finds it, which can hold blocks of a round under way.
    bool rebuilt_by_round;
};

const ProfileCase kProfiles[] = {
    {"orvane", R"({"appSetting": {"b_mode": 1}})", true},
    {"pastrel", R"({"appSetting": {"b_mode": 2}})", false},
    {"keddin",
     R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
         "101": {"SignalName": "A面进线A相过压", "NMAlarmID": "0406001", "ID": "101",
                 "SignalNumber": "1"},
         "105": {"SignalName": "柜内温度过高", "NMAlarmID": "0418001", "ID": "105",
                 "SignalNumber": "1"}}})",
     true},
    {"orvane_thresholds",
     R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
         "t": {"ID": "T1", "SignalName": "柜内温度", "UpValue": 40, "UpReconverValue": 38,
               "UpAlarmLevel": 2, "LowValue": 5, "LowReconverValue": 7, "LowAlarmLevel": 2},
         "v": {"ID": "V1", "SignalName": "A面进线A相电压", "UpValue": 253,
               "UpReconverValue": 250, "UpAlarmLevel": 2}}})",
     true},
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentReaders : public DeviceTest, public ::testing::WithParamInterface<ProfileCase> {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        dev.data_id_ = 9;
        // The host's levels and thresholds for the keddin alarm ids.
        dev.alarm_levels_ = {{"101", 2}, {"105", 1}};
        dev.alarm_thresholds_ = {{"101", 253.0f}, {"105", 40.0f}};
        Json::Value settings;
        ASSERT_TRUE(Json::Reader().parse(GetParam().settings, settings));
        dev.InitSetting(settings);
    }

    void put_counter(int round) {
        testing_unit::put_float(unit, kInAVoltageA, static_cast<float>(round));
        testing_unit::put(unit, kCabinetTemp, static_cast<std::uint16_t>(round));
        testing_unit::put(unit, kOutB24Sd, static_cast<std::uint16_t>(round));
    }
};

struct ReaderReport {
    int reads = 0;
    int documents = 0;  // texts that held the counter keys
    int mixed = 0;      // documents whose counters disagree
    int went_back = 0;  // documents older than one read before
    int refused = 0;    // calls answered with -1
    int moved = 0;      // 803 answers naming another address than the first
    std::string first_problem;
};

// Reads the document by text and by address, alternately, until the master is done.
ReaderReport read_documents(TARVEX_ORI& dev, const std::atomic<bool>& master_done,
                            std::atomic<int>& reads_done) {
    ReaderReport r;
    std::vector<char> text(256 * 1024);
    const void* first_address = nullptr;
    double last_counter = -1.0;
    while (!master_done.load(std::memory_order_acquire) && r.reads < kMaxReads) {
        reads_done.store(++r.reads);
        int out_len = 0;
        if (r.reads % 2 == 0) {
            const void* address = nullptr;
            if (dev.DeviceIoControl(kCodeDocumentAddress, nullptr, 0, &address, sizeof address,
                                    out_len) != 0) {
                ++r.refused;
                continue;
            }
            if (first_address == nullptr) first_address = address;
            if (address != first_address) ++r.moved;
            continue;
        }
        if (dev.DeviceIoControl(kCodeDocumentText, nullptr, 0, text.data(),
                                static_cast<int>(text.size()), out_len) != 0) {
            ++r.refused;
            continue;
        }
        Json::Value doc;
        const bool parsed = Json::Reader().parse(text.data(), text.data() + out_len, doc);
        if (parsed && doc.isNull()) continue;  // no round yet: the document is still null
        if (!parsed || !doc.isObject()) {
            if (r.first_problem.empty())
                r.first_problem =
                    "not a JSON object: " + std::to_string(out_len) + " bytes: " +
                    std::string(text.data(), static_cast<std::size_t>(std::min(out_len, 300)));
            ++r.mixed;
            continue;
        }
        if (!doc.isMember(kCounterKeys[0])) continue;  // no round yet
        ++r.documents;
        const double counter = doc[kCounterKeys[0]].asDouble();
        for (const char* key : kCounterKeys) {
            if (doc[key].asDouble() != counter) {
                ++r.mixed;
                if (r.first_problem.empty())
                    r.first_problem = std::string(key) + " is " + doc[key].toStyledString() +
                                      " beside " + std::to_string(counter);
                break;
            }
        }
        if (counter < last_counter) ++r.went_back;
        last_counter = counter;
    }
    return r;
}

}  // namespace

TEST_P(ConcurrentReaders, DocumentReadersBesideCompletingRounds) {
    std::atomic<bool> master_done{false};
    std::atomic<int> reads_done{0};
    std::string last_record;
    int rounds = 0;
    int loads = 0;
    int published = 0;
    int round_times = 0;

    // The master's thread: rounds, and now and then the last record handed back from the
    // cache, all in sequence as the host promises. A round's time has whole seconds, and a
    // reader rebuilds the document from the record only when that time moves on, so the
    // rounds go on until they have spanned a few seconds and the reader has read a while.
    std::thread master([&] {
        boost::posix_time::ptime last_time;
        const auto deadline = std::chrono::steady_clock::now() + kMaxDuration;
        while (std::chrono::steady_clock::now() < deadline &&
               (round_times < kRoundTimes || reads_done.load() < kMinReads)) {
            ++rounds;
            put_counter(rounds);
            dev.RefreshStatus();
            unit.pump();
            last_record = last_published();
            if (rounds % 10 == 0 && dev.LoadFromCache(last_record)) ++loads;
            if (dev.round_time_ != last_time) {
                last_time = dev.round_time_;
                ++round_times;
            }
            published += static_cast<int>(host.named("SendSP").size());
            // What the recording back ends keep would otherwise grow with every round.
            host.clear();
            unit.requests.clear();
        }
        master_done.store(true, std::memory_order_release);
    });
    ReaderReport report;
    std::thread reader([&] { report = read_documents(dev, master_done, reads_done); });
    master.join();
    reader.join();

    // Every round and every cache load completes and is published once.
    EXPECT_EQ(published, rounds + loads);
    EXPECT_EQ(loads, rounds / 10);
    EXPECT_GE(round_times, kRoundTimes) << "rounds stopped after " << rounds;
    EXPECT_EQ(report.refused, 0);
    EXPECT_EQ(report.moved, 0) << "the document's address is the device's own member";
    if (GetParam().rebuilt_by_round) {
        EXPECT_EQ(report.mixed, 0) << report.first_problem;
        EXPECT_EQ(report.went_back, 0);
    }
    // Afterwards the document is whole and the last record complete.
    int out_len = 0;
    std::vector<char> text(256 * 1024);
    ASSERT_EQ(dev.DeviceIoControl(kCodeDocumentText, nullptr, 0, text.data(),
                                  static_cast<int>(text.size()), out_len),
              0);
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(text.data(), text.data() + out_len, doc));
    for (const char* key : kCounterKeys) EXPECT_TRUE(doc.isMember(key)) << key;
    EXPECT_EQ(last_record.size(), 4879u);
    RecordProperty("rounds", rounds);
    RecordProperty("reads", report.reads);
    RecordProperty("documents", report.documents);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ConcurrentReaders, ::testing::ValuesIn(kProfiles),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
