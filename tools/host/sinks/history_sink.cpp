#include "sinks/history_sink.h"

#include <algorithm>
#include <cstdio>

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
    // A batch holds a pass over every device: with many devices, fewer batches wait.
    const std::size_t per_batch = std::max<std::size_t>(devices.size(), 1);
    worker_.set_capacity(std::min(queue_, std::max<std::size_t>(kQueueRows / per_batch, 4)));
    pending_.reserve(per_batch);
    check_space();
    worker_.start();
    return true;
}

void HistorySink::report(const RoundReport& report) {
    // A record is there whenever the device saved one, even if its document could not
    // be read afterwards.
    if (report.kind != ReportKind::Round || !report.record) return;
    // A device again: the pass gathered so far is complete.
    if (pending_ids_.count(report.data_id) != 0) flush();
    pending_.push_back({report.data_id, report.round_time, report.record});
    pending_ids_.insert(report.data_id);
}

void HistorySink::flush() {
    if (pending_.empty()) return;
    auto rows = std::make_shared<std::vector<NewRow>>(std::move(pending_));
    pending_.clear();
    pending_ids_.clear();
    const auto dropped = [this, rows](const std::string& why) {
        for (const NewRow& r : *rows) save_failed(r.data_id, why);
    };
    worker_.post(
        [this, rows, dropped] {
            std::string error;
            if (!store_.save_all(*rows, error)) {
                dropped(error);
                return;
            }
            saved_since_upkeep_ = true;
            if (figures_ != nullptr)
                for (const NewRow& r : *rows)
                    figures_->add("tarvex_history_rows_saved_total",
                                  {{"data_id", std::to_string(r.data_id)}}, 1);
        },
        dropped);
}

void HistorySink::between_rounds(QuietTime& /*quiet*/) { flush(); }

bool HistorySink::settle(std::chrono::steady_clock::time_point deadline) {
    flush();
    return worker_.settle(deadline);
}

void HistorySink::stop() {
    flush();
    worker_.stop([this](const std::string& text) {
        if (print_) print_("tarvex-host: " + name() + ": " + text + "\n");
    });
}

void HistorySink::save_failed(unsigned int data_id, const std::string& error) {
    if (faults_ != nullptr) faults_->note_device(name(), data_id, "history save", error);
}

bool HistorySink::upkeep() {
    // Nothing saved, nothing due: the bounds held at the last look.
    if (!more_ && !saved_since_upkeep_.exchange(false)) return false;
    if (!more_) check_space();
    if (!retention_.any()) return false;
    return prune_batch();
}

namespace {

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

bool HistorySink::prune_batch() {
    const auto now = std::chrono::steady_clock::now();
    if (!more_) {
        pass_rows_ = 0;
        pass_from_bytes_ = store_.file_bytes();
        pass_start_ = now;
    }
    std::string error;
    const PruneResult r = store_.prune(retention_, std::chrono::system_clock::now(), data_ids_,
                                       kBatchRows, error);
    more_ = r.more && error.empty();
    pass_rows_ += r.deleted;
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
    if (!more_ && pass_rows_ >= kTellRows && print_) {
        char seconds[32];
        std::snprintf(
            seconds, sizeof seconds, "%.1f",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_start_).count());
        print_("tarvex-host: history: the retention removed " + std::to_string(pass_rows_) +
               " rows in " + seconds + " s; the file went from " + mib(pass_from_bytes_) +
               " to " + mib(r.file_bytes) + "\n");
    }
    return more_;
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
