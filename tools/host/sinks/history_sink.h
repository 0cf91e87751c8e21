#pragma once
// The history in SQLite: one row for each completed round, holding the record the device
// saved and its round time. The cache replay at start adds nothing: its record is the
// history's last row already. Between rounds it deletes what lies beyond the retention
// (the oldest rows first, in small batches, never into the next round's time) and tells
// the console when the disk holding it runs low. Saves and deletions run in order on the
// sink's own thread, the one that uses the database after start: a locked database or a
// disk that hangs holds up no round.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "history.h"
#include "sink.h"
#include "sinks/sink_worker.h"

namespace bench {

class HistorySink final : public Sink {
public:
    // Rows waiting to be saved, at most: minutes of rounds of a few devices.
    static constexpr std::size_t kQueue = 256;

    // `store` is opened by whoever read it at start (the session, for the cache replay)
    // and outlives the sink; after start() only the sink's thread uses it.
    explicit HistorySink(History& store, Retention retention = {}, std::size_t queue = kQueue)
        : store_(store), retention_(retention), worker_(queue) {}
    ~HistorySink() override;

    std::string name() const override { return "history"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    bool keeps_document() const override { return false; }
    void between_rounds(QuietTime& quiet) override;
    bool settle(std::chrono::steady_clock::time_point deadline) override;
    void stop() override;

    // Rows deleted in one batch: small enough to stay well inside a round's pause.
    static constexpr int kBatchRows = 64;

private:
    void save_failed(unsigned int data_id, const std::string& error);
    // On the sink's thread: the bounds, once a round, and batches while time is left.
    void upkeep(bool round_saved, std::chrono::steady_clock::time_point next_round);
    void prune(std::chrono::steady_clock::time_point next_round);
    void check_space();

    History& store_;
    Retention retention_;
    SinkFaults* faults_ = nullptr;
    HostFigures* figures_ = nullptr;
    std::function<void(const std::string&)> print_;
    std::vector<unsigned int> data_ids_;
    // The poll thread's: a row was handed on since the last look at the bounds.
    bool round_saved_ = false;
    std::atomic<bool> upkeep_queued_{false};
    std::atomic<bool> more_{false};  // the last batch left rows beyond the bounds
    // The sink's thread's.
    bool told_pruning_ = false;
    std::chrono::steady_clock::duration slowest_batch_{};
    LowSpaceWatch space_;
    SinkWorker worker_;  // last: its thread ends before what it uses goes
};

}  // namespace bench
