#include "sinks/history_sink.h"

namespace bench {

bool HistorySink::start(const std::vector<SinkDevice>&, SinkContext& context, std::string& error) {
    faults_ = context.faults;
    if (!store_.is_open()) {
        error = "the history is not open";
        return false;
    }
    return true;
}

void HistorySink::report(const RoundReport& report) {
    // A record is there whenever the device saved one, even if its document could not
    // be read afterwards.
    if (report.kind != ReportKind::Round || !report.record) return;
    std::string error;
    const auto* data = reinterpret_cast<const unsigned char*>(report.record->data());
    if (!store_.save(report.data_id, report.round_time, data,
                     static_cast<unsigned int>(report.record->size()), error) &&
        faults_ != nullptr)
        faults_->note_device(name(), report.data_id, "history save", error);
}

}  // namespace bench
