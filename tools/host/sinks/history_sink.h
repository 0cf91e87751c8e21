#pragma once
// The history in SQLite: one row for each completed round, holding the record the device
// saved and its round time. The cache replay at start adds nothing: its record is the
// history's last row already. Between rounds it deletes what lies beyond the retention
// (the oldest rows first, in small batches, never into the next round's time) and tells
// the console when the disk holding it runs low.

#include <chrono>
#include <cstdint>

#include "history.h"
#include "sink.h"

namespace bench {

class HistorySink final : public Sink {
public:
    // `store` is opened by whoever read it at start (the session, for the cache replay)
    // and outlives the sink.
    explicit HistorySink(History& store, Retention retention = {})
        : store_(store), retention_(retention) {}

    std::string name() const override { return "history"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    void between_rounds(QuietTime& quiet) override;

    // Rows deleted in one batch: small enough to stay well inside a round's pause.
    static constexpr int kBatchRows = 64;

private:
    void prune(QuietTime& quiet);
    void check_space();

    History& store_;
    Retention retention_;
    SinkFaults* faults_ = nullptr;
    HostFigures* figures_ = nullptr;
    std::function<void(const std::string&)> print_;
    std::vector<unsigned int> data_ids_;
    bool round_saved_ = false;  // a row since the last look at the bounds
    bool more_ = false;         // the last batch left rows beyond the bounds
    bool told_pruning_ = false;
    std::chrono::steady_clock::duration slowest_batch_{};
    LowSpaceWatch space_;
};

}  // namespace bench
