#include "sinks/history_sink.h"

#include "journal.h"

namespace bench {

HistorySink::~HistorySink() { stop(); }

bool HistorySink::start(const std::vector<SinkDevice>& devices, SinkContext& context,
                        std::string& error) {
    faults_ = context.faults;
    figures_ = context.figures;
    print_ = context.print;
    for (const auto& d : devices) data_ids_.push_back(d.data_id);
    if (!store_.is_open()) {
        error = "the history is not open";
        return false;
    }
    if (figures_ != nullptr) {
        figures_->describe("tarvex_history_rows_deleted_total", HostFigures::Type::Counter,
                           "History rows deleted by the retention (--keep, --keep-size)");
        figures_->describe("tarvex_history_file_bytes", HostFigures::Type::Gauge,
                           "Size of the history database");
        figures_->describe("tarvex_history_rows_saved_total", HostFigures::Type::Counter,
                           "History entries saved in the SQLite history");
    }
    check_space();
    worker_.start();
    return true;
}

void HistorySink::report(const RoundReport& report) {
    // A record is there whenever the device saved one, even if its document could not
    // be read afterwards.
    if (report.kind != ReportKind::Round || !report.record) return;
    const unsigned int id = report.data_id;
    worker_.post(
        [this, id, record = report.record, time = report.round_time] {
            std::string error;
            const auto* data = reinterpret_cast<const unsigned char*>(record->data());
            if (!store_.save(id, time, data, static_cast<unsigned int>(record->size()), error))
                save_failed(id, error);
            else if (figures_ != nullptr)
                figures_->add("tarvex_history_rows_saved_total", {{"data_id", std::to_string(id)}},
                              1);
        },
        [this, id](const std::string& why) { save_failed(id, why); });
    round_saved_ = true;
}

void HistorySink::between_rounds(QuietTime& quiet) {
    // Called again and again while the session waits: the bounds are looked at once a
    // round, and batches run while rows are due and time is left. One look at a time is
    // queued; one the queue has no room for is no loss, the next call queues it again.
    if (!round_saved_ && !more_) return;
    if (upkeep_queued_.exchange(true)) return;
    const bool saved = round_saved_;
    const auto next = quiet.next_round();
    if (worker_.post(
            [this, saved, next] {
                upkeep_queued_ = false;
                upkeep(saved, next);
            },
            [this](const std::string&) { upkeep_queued_ = false; }))
        round_saved_ = false;
}

bool HistorySink::settle(std::chrono::steady_clock::time_point deadline) {
    return worker_.settle(deadline);
}

void HistorySink::stop() {
    worker_.stop([this](const std::string& text) {
        if (print_) print_("tarvex-host: " + name() + ": " + text + "\n");
    });
}

void HistorySink::save_failed(unsigned int data_id, const std::string& error) {
    if (faults_ != nullptr) faults_->note_device(name(), data_id, "history save", error);
}

void HistorySink::upkeep(bool round_saved, std::chrono::steady_clock::time_point next_round) {
    if (round_saved) check_space();
    if (retention_.any()) prune(next_round);
}

void HistorySink::prune(std::chrono::steady_clock::time_point next_round) {
    more_ = true;
    while (more_) {
        // A batch starts only when one as slow as the slowest so far still ends well
        // before the next round.
        const auto start = std::chrono::steady_clock::now();
        if (start + 2 * slowest_batch_ + std::chrono::milliseconds(20) >= next_round) return;
        std::string error;
        const PruneResult r = store_.prune(retention_, std::chrono::system_clock::now(), data_ids_,
                                           kBatchRows, error);
        slowest_batch_ = std::max(slowest_batch_, std::chrono::steady_clock::now() - start);
        more_ = r.more;
        if (!error.empty() && faults_ != nullptr) faults_->note(name(), "retention: " + error);
        if (figures_ != nullptr) {
            figures_->add("tarvex_history_rows_deleted_total", {}, static_cast<double>(r.deleted));
            figures_->set("tarvex_history_file_bytes", {}, static_cast<double>(r.file_bytes));
        }
        if (r.deleted > 0 && !told_pruning_ && print_) {
            told_pruning_ = true;
            std::string bounds;
            if (retention_.keep_days)
                bounds = "older than " + std::to_string(*retention_.keep_days) + " days";
            if (retention_.keep_bytes)
                bounds += (bounds.empty() ? "" : " or ") + std::string("beyond ") +
                          std::to_string(*retention_.keep_bytes / (1024 * 1024)) + " MiB";
            print_("history: deleting rows " + bounds +
                   ", the oldest first (counted in tarvex_history_rows_deleted_total)\n");
        }
        if (!error.empty()) more_ = false;
    }
}

void HistorySink::check_space() {
    std::uint64_t free_bytes = 0, disk_bytes = 0;
    if (!store_.disk_space(free_bytes, disk_bytes)) return;
    const std::string line = space_.update(store_.path(), free_bytes, disk_bytes);
    // A disk nearly full is a warning for the journal; room again, a notice.
    const bool low = free_bytes < LowSpaceWatch::threshold(disk_bytes);
    if (!line.empty() && print_)
        print_((low ? kPriorityWarning : kPriorityNotice) + ("tarvex-host: " + line) + "\n");
}

}  // namespace bench
