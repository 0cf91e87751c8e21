/*
 * Feeds the live view from the poll loop. start hands over the device list and, when a history is
 * kept, a decoder for its records; report turns each round's result into an update of the page.
 * between_rounds lets the view carry out its waiting register writes.
 */
#include "web/view_sink.h"

namespace web {

bool ViewSink::start(const std::vector<bench::SinkDevice>& devices, bench::SinkContext& context,
                     std::string& error) {
    std::vector<ViewDevice> listed;
    if (!options_.history_path.empty()) decoder_ = std::make_unique<bench::RecordDecoder>(plugin_);
    for (const auto& d : devices) {
        listed.push_back({d.data_id, d.line, d.unit});
        if (decoder_ && !decoder_->add(d.data_id, d.settings, error)) return false;
    }
    if (decoder_) {
        if (!decoder_->init(error)) return false;
        // The lambda holds a bare pointer, so decoder_ has to outlive every copy of this function.
        bench::RecordDecoder* decoder = decoder_.get();
        options_.decode = [decoder](unsigned int id, const std::string& record,
                                    std::string& document, std::string& why) {
            return decoder->decode(id, record, document, why);
        };
    }
    if (!view_.start(options_, listed, error)) return false;
    if (context.print) context.print("tarvex-host: live view on " + view_.url() + "\n");
    return true;
}

void ViewSink::report(const bench::RoundReport& r) {
    if (r.completed()) {
        view_.round_completed(r.data_id, *r.text, *r.document);
    } else if (r.kind == bench::ReportKind::Round) {
        // A report that is neither completed nor of kind Round changes nothing on the page.
        view_.round_failed(r.data_id, r.outcome == runtime::DeviceOutcome::NoRecord
                                          ? "the round ended without a record"
                                          : r.failure);
    }
}

void ViewSink::between_rounds(bench::QuietTime& quiet) {
    // Capturing quiet by reference holds because run_writes calls the function only before it
    // returns.
    view_.run_writes([&quiet](const WriteRequest& w) {
        bench::WriteRequest request;
        request.data_id = w.data_id;
        request.address = w.address;
        request.values = w.values;
        request.origin = "web view";
        const bench::WriteAnswer answer = quiet.write(request);
        WriteResult result;
        result.outcome = answer.outcome;
        result.error = answer.error;
        return result;
    });
}

void ViewSink::stop() { view_.stop(); }

}  // namespace web
