// The live view's trends: a signal's history over a day of rounds, answered from the
// decoded columns in memory, and what decoding one saved record into them costs (the
// plug-in's LoadFromCache and code 801, then the document parsed into the columns).

#include <unistd.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "history.h"
#include "web/history_index.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr int kDay = 86400;
constexpr unsigned int kDataId = 1001;

// A history database in a temporary file, filled in one transaction.
class TempHistory {
public:
    TempHistory() {
        path_ = fs::temp_directory_path() / ("tarvex-history-bench-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(++count_) + ".db");
        std::string error;
        bench::History create;  // lays out the table
        create.open(path_.string(), true, error);
    }
    ~TempHistory() {
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix, ec);
    }
    TempHistory(const TempHistory&) = delete;
    TempHistory& operator=(const TempHistory&) = delete;

    void fill(int rows, const std::function<std::string(int)>& record) {
        sqlite3* db = nullptr;
        sqlite3_open(path_.string().c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        // With the checksum the host saves: a row without one is taken for damaged.
        sqlite3_prepare_v2(db,
                           "INSERT INTO history (data_id, time, record, crc32) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           -1, &insert, nullptr);
        for (int i = 0; i < rows; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2026-03-05 %02d:%02d:%02d", i / 3600, i / 60 % 60,
                          i % 60);
            const std::string r = record(i);
            sqlite3_bind_int64(insert, 1, kDataId);
            sqlite3_bind_text(insert, 2, time, -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 3, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 4, bench::crc32_of(r));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    std::string path() const { return path_.string(); }

private:
    static inline int count_ = 0;
    fs::path path_;
};

// A day of rounds at one a second: the query's cost is the one column asked for, so the
// rows hold small documents (the columns of other signals are never touched).
void day_of_rounds(benchmark::State& state) {
    TempHistory db;
    db.fill(kDay, [](int i) {
        return "{\"A面进线A相电压\":" + std::to_string(230.0 + (i % 100) / 100.0) +
               ",\"柜内温度\":26.0}";
    });
    web::HistoryIndex index(
        db.path(), {kDataId},
        [](unsigned int, const std::string& record, std::string& doc, std::string&) {
            doc = record;
            return true;
        });
    std::string error;
    if (!index.open(error) || !index.backfill(2 * kDay) ||
        index.rows() != static_cast<std::size_t>(kDay)) {
        state.SkipWithError(("history not indexed: " + error).c_str());
        return;
    }
    const std::int64_t since = web::local_seconds("2026-03-05 00:00:00");
    std::string json;
    for (auto _ : state) {
        index.points(kDataId, "A面进线A相电压", since, since + kDay, 1500, json);
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["rows"] = kDay;
    state.counters["answer_KiB"] = static_cast<double>(json.size()) / 1024.0;
}

// Keeps the record a round saves, to be handed back as a history row.
class KeepRecord : public LeanHost {
public:
    bool save_device_history(ZRNVDevice&, const unsigned char* data, unsigned int len) override {
        record.assign(reinterpret_cast<const char*>(data), len);
        return true;
    }
    std::string record;
};

// Rows of the real record, each decoded by the plug-in as the bench host's decoder does.
void decode_row(benchmark::State& state) {
    QuietStdout quiet;
    Rig<KeepRecord, LeanUnit> rig{2};
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    rig.round();
    const std::string record = rig.host.record;
    constexpr int kRows = 200;
    TempHistory db;
    db.fill(kRows, [&](int) { return record; });
    long long stamp = 0;
    const web::DecodeRecord decode = [&](unsigned int, const std::string& r, std::string& doc,
                                         std::string& why) {
        rig.dev.LoadFromCache(reinterpret_cast<const unsigned char*>(r.data()),
                              static_cast<int>(r.size()));
        rig.dev.round_time_ = boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1)) +
                              boost::posix_time::seconds(++stamp);
        std::vector<char> buf(256 * 1024);
        int len = 0;
        if (rig.dev.DeviceIoControl(801, nullptr, 0, buf.data(), static_cast<int>(buf.size()),
                                    len) != 0) {
            why = "code 801 failed";
            return false;
        }
        doc.assign(buf.data(), static_cast<std::size_t>(len));
        return true;
    };
    for (auto _ : state) {
        web::HistoryIndex index(db.path(), {kDataId}, decode);
        std::string error;
        index.open(error);
        index.backfill(kRows);
        if (index.rows() != static_cast<std::size_t>(kRows))
            state.SkipWithError("rows not decoded");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

}  // namespace

void register_history_benchmarks() {
    benchmark::RegisterBenchmark("history/day_of_rounds_one_signal", day_of_rounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("history/decode_row_into_index", decode_row)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
