#include "sinks/document_sink.h"

#include <algorithm>

#include "outputs.h"

namespace bench {

std::string document_path(std::string pattern, unsigned int data_id) {
    const auto at = pattern.find("{id}");
    if (at != std::string::npos) pattern.replace(at, 4, std::to_string(data_id));
    return pattern;
}

DocumentSink::DocumentSink(std::string pattern, std::size_t queue, Writer writer)
    : pattern_(std::move(pattern)), writer_(std::move(writer)), queue_(queue), worker_(queue) {
    if (!writer_) writer_ = replace_file;
}

DocumentSink::~DocumentSink() { stop(); }

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
}

}  // namespace

bool DocumentSink::start(const std::vector<SinkDevice>& devices, SinkContext& context,
                         std::string& error) {
    if (devices.size() > 1 && pattern_.find("{id}") == std::string::npos) {
        error = "with several devices --document needs {id} in its path";
        return false;
    }
    faults_ = context.faults;
    figures_ = context.figures;
    print_ = context.print;
    if (figures_ != nullptr)
        figures_->describe("tarvex_documents_superseded_total", HostFigures::Type::Counter,
                           "Documents replaced by a newer one of their device before they "
                           "were written (not lost: the newer one is written)");
    for (const auto& d : devices) slots_[d.data_id].path = document_path(pattern_, d.data_id);
    // One document per device waits at most: room for all of them.
    worker_.set_capacity(std::max(queue_, devices.size()));

    // What a kill during a write left beside the documents (ours only: the exact name).
    std::string why;
    const std::vector<std::string> removed = remove_leftover_temps(pattern_, why);
    if (!removed.empty() && print_) {
        std::string names;
        for (std::size_t i = 0; i < removed.size() && i < 3; ++i)
            names += (i == 0 ? "" : ", ") + removed[i];
        if (removed.size() > 3) names += " and " + std::to_string(removed.size() - 3) + " more";
        print_("tarvex-host: removed " + std::to_string(removed.size()) +
               " temporary file(s) left by interrupted document writes in " + folder_of(pattern_) +
               ": " + names + "\n");
    }
    if (!why.empty() && print_) print_("tarvex-host: document: " + why + "\n");
    worker_.start();
    return true;
}

void DocumentSink::report(const RoundReport& report) {
    if (!report.completed() || !report.text) return;
    const unsigned int id = report.data_id;
    {
        std::lock_guard<std::mutex> lock(slots_mutex_);
        const auto it = slots_.find(id);
        if (it == slots_.end()) return;
        const bool waiting = it->second.text != nullptr;
        it->second.text = report.text;
        if (waiting) {
            ++superseded_;
            if (figures_ != nullptr) figures_->add("tarvex_documents_superseded_total", {}, 1);
            return;
        }
    }
    worker_.post([this, id] { write_newest(id); },
                 [this, id](const std::string& why) {
                     {
                         std::lock_guard<std::mutex> lock(slots_mutex_);
                         slots_[id].text.reset();
                     }
                     failed(id, why);
                 });
}

void DocumentSink::write_newest(unsigned int data_id) {
    std::string path;
    std::shared_ptr<const std::string> text;
    {
        // Taken out before the write: a round during it queues its own.
        std::lock_guard<std::mutex> lock(slots_mutex_);
        Slot& slot = slots_[data_id];
        path = slot.path;
        text = std::move(slot.text);
        slot.text.reset();
    }
    if (!text) return;
    std::string error;
    if (!writer_(path, *text, error)) failed(data_id, error);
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
