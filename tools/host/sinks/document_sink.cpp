#include "sinks/document_sink.h"

#include "outputs.h"

namespace bench {

std::string document_path(std::string pattern, unsigned int data_id) {
    const auto at = pattern.find("{id}");
    if (at != std::string::npos) pattern.replace(at, 4, std::to_string(data_id));
    return pattern;
}

bool DocumentSink::start(const std::vector<SinkDevice>& devices, SinkContext& context,
                         std::string& error) {
    if (devices.size() > 1 && pattern_.find("{id}") == std::string::npos) {
        error = "with several devices --document needs {id} in its path";
        return false;
    }
    faults_ = context.faults;
    for (const auto& d : devices) paths_[d.data_id] = document_path(pattern_, d.data_id);
    return true;
}

void DocumentSink::report(const RoundReport& report) {
    if (!report.completed() || !report.text) return;
    const auto it = paths_.find(report.data_id);
    if (it == paths_.end()) return;
    std::string error;
    if (!replace_file(it->second, *report.text, error) && faults_ != nullptr)
        faults_->note_device(name(), report.data_id, "document write", error);
}

}  // namespace bench
