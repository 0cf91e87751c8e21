#pragma once
// The history in SQLite: one row for each completed round, holding the record the device
// saved and its round time. The cache replay at start adds nothing: its record is the
// history's last row already. The rows of one pass over the lines are saved together, in
// one transaction (one sync): a pass ends when the session settles the round, between
// rounds, when a device reports again or at stop. The retention runs on a schedule of its
// own, whatever the rounds do (slow lines, a dead unit, interval 0): the oldest rows
// first, a batch at a time between the saves, and the console hears of a pass that removed
// much at once. Saves and deletions run in order on the sink's own thread, the one that
// uses the database after start: a locked database or a disk that hangs holds up no round.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>

#include "history.h"
#include "sink.h"
#include "sinks/sink_worker.h"

namespace bench {

class HistorySink final : public Sink {
public:
    // Rows waiting to be saved, at most, in batches: minutes of rounds of a few devices.
    static constexpr std::size_t kQueue = 256;
    // Rows kept waiting in all, however many devices share the batches (about 20 MB).
    static constexpr std::size_t kQueueRows = 4096;
    // How often the retention looks at the bounds (when rows were saved since).
    static constexpr std::chrono::milliseconds kUpkeepEvery{1000};
    // Rows deleted in one batch: short enough not to hold up a save for long.
    static constexpr int kBatchRows = 256;
    // A pass that removes at least this many rows says so.
    static constexpr std::int64_t kTellRows = 1000;

    // `store` is opened by whoever read it at start (the session, for the cache replay)
    // and outlives the sink; after start() only the sink's thread uses it. `queue` counts
    // batches; with many devices fewer are kept (kQueueRows).
    explicit HistorySink(History& store, Retention retention = {}, std::size_t queue = kQueue,
                         std::chrono::milliseconds upkeep_every = kUpkeepEvery)
        : store_(store), retention_(retention), queue_(queue), worker_(queue) {
        worker_.every(upkeep_every, [this] { return upkeep(); });
    }
    ~HistorySink() override;

    std::string name() const override { return "history"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    bool keeps_document() const override { return false; }
    void between_rounds(QuietTime& quiet) override;
    bool settle(std::chrono::steady_clock::time_point deadline) override;
    void stop() override;

private:
    // The poll thread's: hands the rows gathered so far to the sink's thread as one batch.
    void flush();
    void save_failed(unsigned int data_id, const std::string& error);
    // On the sink's thread, on its schedule: the disk's free space and one batch of the
    // retention; true when more is due at once.
    bool upkeep();
    bool prune_batch();
    void check_space();

    History& store_;
    Retention retention_;
    std::size_t queue_;
    SinkFaults* faults_ = nullptr;
    HostFigures* figures_ = nullptr;
    std::function<void(const std::string&)> print_;
    std::vector<unsigned int> data_ids_;
    // The poll thread's: the pass being gathered, and the devices in it.
    std::vector<NewRow> pending_;
    std::set<unsigned int> pending_ids_;
    // Rows were saved since the upkeep last looked (set on the sink's thread, by saves).
    std::atomic<bool> saved_since_upkeep_{true};
    // The sink's thread's.
    bool more_ = false;  // the last batch left rows beyond the bounds
    bool told_pruning_ = false;
    std::int64_t pass_rows_ = 0;  // deleted by the pass under way
    std::uint64_t pass_from_bytes_ = 0;
    std::chrono::steady_clock::time_point pass_start_{};
    LowSpaceWatch space_;
    SinkWorker worker_;  // last: its thread ends before what it uses goes
};

}  // namespace bench
