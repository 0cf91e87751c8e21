#include "sinks/document_sink.h"

#include "outputs.h"

namespace bench {

std::string document_path(std::string pattern, unsigned int data_id) {
    const auto at = pattern.find("{id}");
    if (at != std::string::npos) pattern.replace(at, 4, std::to_string(data_id));
    return pattern;
}

DocumentSink::DocumentSink(std::string pattern, std::size_t queue, Writer writer)
    : pattern_(std::move(pattern)), writer_(std::move(writer)), worker_(queue) {
    if (!writer_) writer_ = replace_file;
}

DocumentSink::~DocumentSink() { stop(); }

bool DocumentSink::start(const std::vector<SinkDevice>& devices, SinkContext& context,
                         std::string& error) {
    if (devices.size() > 1 && pattern_.find("{id}") == std::string::npos) {
        error = "with several devices --document needs {id} in its path";
        return false;
    }
    faults_ = context.faults;
    print_ = context.print;
    for (const auto& d : devices) paths_[d.data_id] = document_path(pattern_, d.data_id);
    worker_.start();
    return true;
}

void DocumentSink::report(const RoundReport& report) {
    if (!report.completed() || !report.text) return;
    const auto it = paths_.find(report.data_id);
    if (it == paths_.end()) return;
    const unsigned int id = report.data_id;
    worker_.post(
        [this, id, path = it->second, text = report.text] {
            std::string error;
            if (!writer_(path, *text, error)) failed(id, error);
        },
        [this, id](const std::string& why) { failed(id, why); });
}

bool DocumentSink::settle(std::chrono::steady_clock::time_point deadline) {
    return worker_.settle(deadline);
}

void DocumentSink::stop() {
    worker_.stop([this](const std::string& text) {
        if (print_) print_("tarvex-host: " + name() + ": " + text + "\n");
    });
}

void DocumentSink::failed(unsigned int data_id, const std::string& error) {
    if (faults_ != nullptr) faults_->note_device(name(), data_id, "document write", error);
}

}  // namespace bench
