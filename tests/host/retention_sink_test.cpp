// The history sink's retention as it runs beside the rounds: on a schedule of its own,
// the first deletion and a large pass said on the console, the count a figure.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history.h"
#include "sinks/history_sink.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string time_text(Clock::time_point t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

double figure(bench::HostFigures& figures, const std::string& name) {
    for (const auto& f : figures.snapshot())
        if (f.name == name && !f.samples.empty()) return f.samples.front().value;
    return -1;
}

// The rounds give the retention no time at all (a dead unit, interval 0): it still runs,
// on its own schedule, and a pass that removes much says so in one line.
TEST(HistorySinkRetention, PrunesOnItsOwnScheduleWhateverTheRoundsDoAndSaysWhatItRemoved) {
    char pattern[] = "/tmp/tarvex-retention-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    {
        bench::History h;
        std::string error;
        ASSERT_TRUE(h.open((dir / "history.db").string(), true, error) && h.upgrade(error))
            << error;
        const auto record = std::make_shared<const std::string>(4879, '\x11');
        const auto old = Clock::now() - std::chrono::hours(24 * 40);
        constexpr int kOld = 1200;
        std::vector<bench::NewRow> rows;
        for (int i = 0; i < kOld; ++i)
            rows.push_back({1001, time_text(old + std::chrono::seconds(i)), record});
        ASSERT_TRUE(h.save_all(rows, error)) << error;

        bench::HistorySink sink(h, bench::Retention{7, std::nullopt}, bench::HistorySink::kQueue,
                                std::chrono::milliseconds(20));
        bench::SinkFaults faults;
        bench::HostFigures figures;
        std::mutex printed_mutex;
        std::vector<std::string> printed;
        bench::SinkContext context;
        context.faults = &faults;
        context.figures = &figures;
        context.print = [&](const std::string& line) {
            std::lock_guard<std::mutex> lock(printed_mutex);
            printed.push_back(line);
        };
        bench::SinkDevice device;
        device.data_id = 1001;
        ASSERT_TRUE(sink.start({device}, context, error)) << error;

        bench::RoundReport r;
        r.data_id = 1001;
        r.outcome = runtime::DeviceOutcome::Completed;
        r.record = record;
        r.round_time = time_text(Clock::now());
        // Rounds back to back, never a between_rounds(): what the session does when every
        // round overruns its slot.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (figure(figures, "tarvex_history_rows_deleted_total") < kOld &&
               std::chrono::steady_clock::now() < deadline) {
            sink.report(r);
            sink.settle(std::chrono::steady_clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(figure(figures, "tarvex_history_rows_deleted_total"), kOld);
        sink.stop();
        const std::int64_t rounds = static_cast<std::int64_t>(
            figure(figures, "tarvex_history_rows_saved_total"));
        EXPECT_GT(rounds, 0);
        EXPECT_EQ(h.row_count(error), rounds) << "every old row gone, every new one kept";
        ASSERT_EQ(printed.size(), 2u);
        EXPECT_EQ(printed[0],
                  "history: deleting rows older than 7 days, the oldest first (counted in "
                  "tarvex_history_rows_deleted_total)\n");
        EXPECT_EQ(printed[1].rfind("tarvex-host: history: the retention removed 1200 rows in ", 0),
                  0u)
            << printed[1];
        EXPECT_NE(printed[1].find(" MiB to "), std::string::npos) << printed[1];
        EXPECT_EQ(faults.total(), 0u);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
