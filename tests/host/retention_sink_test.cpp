// The history sink's retention as the session drives it: batches only in the time left
// before the next round, the first deletion said on the console, the count a figure.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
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

class Quiet final : public bench::QuietTime {
public:
    explicit Quiet(std::chrono::steady_clock::time_point next) : next_(next) {}
    bench::WriteAnswer write(const bench::WriteRequest&) override { return {}; }
    std::chrono::steady_clock::time_point next_round() const override { return next_; }

private:
    std::chrono::steady_clock::time_point next_;
};

double figure(bench::HostFigures& figures, const std::string& name) {
    for (const auto& f : figures.snapshot())
        if (f.name == name && !f.samples.empty()) return f.samples.front().value;
    return -1;
}

TEST(HistorySinkRetention, PrunesBetweenRoundsOnlyInTheTimeLeftAndSaysSoOnce) {
    char pattern[] = "/tmp/tarvex-retention-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    {
        bench::History h;
        std::string error;
        ASSERT_TRUE(h.open((dir / "history.db").string(), true, error) && h.upgrade(error))
            << error;
        const std::string record(4879, '\x11');
        const auto old = Clock::now() - std::chrono::hours(24 * 40);
        for (int i = 0; i < 150; ++i)
            ASSERT_TRUE(h.save(1001, time_text(old + std::chrono::seconds(i)),
                               reinterpret_cast<const unsigned char*>(record.data()),
                               static_cast<unsigned int>(record.size()), error))
                << error;

        bench::HistorySink sink(h, bench::Retention{7, std::nullopt});
        bench::SinkFaults faults;
        bench::HostFigures figures;
        std::vector<std::string> printed;
        bench::SinkContext context;
        context.faults = &faults;
        context.figures = &figures;
        context.print = [&](const std::string& line) { printed.push_back(line); };
        bench::SinkDevice device;
        device.data_id = 1001;
        ASSERT_TRUE(sink.start({device}, context, error)) << error;

        bench::RoundReport r;
        r.data_id = 1001;
        r.outcome = runtime::DeviceOutcome::Completed;
        r.record = std::make_shared<const std::string>(record);
        r.round_time = time_text(Clock::now());
        sink.report(r);
        // The sink's own thread saves and deletes; what it took on is waited for.
        const auto settled = [&sink] {
            return sink.settle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        };

        // The next round is due: nothing is deleted now.
        Quiet due(std::chrono::steady_clock::now());
        sink.between_rounds(due);
        ASSERT_TRUE(settled());
        EXPECT_EQ(h.row_count(error), 151);

        Quiet ample(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        sink.between_rounds(ample);
        ASSERT_TRUE(settled());
        EXPECT_EQ(h.row_count(error), 1) << "the 150 old rows, in three batches";
        EXPECT_EQ(figure(figures, "tarvex_history_rows_deleted_total"), 150);
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0],
                  "history: deleting rows older than 7 days, the oldest first (counted in "
                  "tarvex_history_rows_deleted_total)\n");
        sink.report(r);
        sink.between_rounds(ample);
        ASSERT_TRUE(settled());
        EXPECT_EQ(printed.size(), 1u);
        EXPECT_EQ(faults.total(), 0u);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
