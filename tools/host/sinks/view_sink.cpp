/*
 * Connects the polling session to the web view. start() gives the view its history decoder, write
 * queue, extra routes and alarm feed, fits the trends to their memory, and starts the server last,
 * so that its first request finds all of these in place. report() then passes each round on, and
 * between_rounds() copies the view's own figures and faults back to the host when they change. The
 * pointers taken from the context are kept after start() returns, so what they point to must live
 * as long as the sink uses it.
 */
#include "sinks/view_sink.h"

#include "alarms/alarm_event.h"

namespace web {

bool ViewSink::start(const std::vector<bench::SinkDevice>& devices, bench::SinkContext& context,
                     std::string& error) {
    std::vector<ViewDevice> listed;
    // A plug-in device per unit to decode the rows saved before the start: the index lets
    // go of it once they are read, and with it of those devices' memory.
    std::shared_ptr<bench::RecordDecoder> decoder;
    if (!options_.history_path.empty()) decoder = std::make_shared<bench::RecordDecoder>(plugin_);
    for (const auto& d : devices) {
        listed.push_back({d.data_id, d.line, d.unit});
        // Every device is added before init() is called; one that the decoder refuses stops the
        // whole start.
        if (decoder && !decoder->add(d.data_id, d.settings, error)) return false;
    }
    if (decoder) {
        if (!decoder->init(error)) return false;
        // The function shares ownership of the decoder. Once the local pointer is reset below, the
        // decoder lives exactly as long as some copy of this function does.
        options_.decode = [decoder](unsigned int id, const std::string& record,
                                    std::string& document, std::string& why) {
            return decoder->decode(id, record, document, why);
        };
    }
    // Noted before the reset, since the message about shortened trends still needs to know whether
    // there was a history.
    const bool history = decoder != nullptr;
    decoder.reset();
    if (context.queue_write) {
        // Copied, so that the write handler does not refer to `context` after start() has
        // returned.
        auto queue = context.queue_write;
        // Translates the page's request into the session's own type. `done` travels with it into
        // the queue's callback, so the page gets its answer from the outcome of that very write.
        view_.route_writes([queue](const WriteRequest& w, auto done) {
            bench::WriteRequest request;
            request.data_id = w.data_id;
            request.address = w.address;
            request.values = w.values;
            request.origin = "web view";
            return queue(std::move(request),
                         [done](const bench::WriteAnswer& a) { done(a.sent, a.outcome, a.error); });
        });
    }
    // The handler keeps a pointer to the route table and looks a path up on each request, so
    // routes added after this point are found too. Returning false means that the path is not
    // served here, which is also the answer until routes_ready_ is set.
    if (const bench::HttpRoutes* routes = context.routes) {
        std::atomic<bool>* ready = &routes_ready_;
        view_.add_routes([routes, ready](const std::string& path, HttpResponse& response) {
            if (!ready->load()) return false;
            const bench::HttpRoutes::Handler* handler = routes->find(path);
            if (handler == nullptr) return false;
            const bench::HttpAnswer a = (*handler)();
            response.status = a.status;
            response.content_type = a.content_type;
            response.body = a.body;
            return true;
        });
    }
    if (alarms::AlarmFeed* feed = context.alarms) {
        view_.serve_alarms(feed);
        WebView* view = &view_;
        // The feed keeps a bare pointer to the view, so it must send no events once this sink is
        // gone.
        feed->subscribe([view](const alarms::AlarmEvent& e) { view->alarm_event(e); });
    }
    faults_ = context.faults;
    figures_ = context.figures;
    if (figures_) {
        using T = bench::HostFigures::Type;
        figures_->describe("tarvex_view_event_streams", T::Gauge,
                           "Event streams open on the live view");
        figures_->describe("tarvex_view_connections", T::Gauge,
                           "Connections open to the live view");
        figures_->describe("tarvex_view_event_streams_refused_total", T::Counter,
                           "Event streams refused for being past the cap");
        figures_->describe(
            "tarvex_view_connections_timed_out_total", T::Counter,
            "Connections cut for a request that did not arrive within the read timeout");
        figures_->describe("tarvex_view_trend_index_bytes", T::Gauge,
                           "Memory held by the trends' index");
    }
    // Fitted to the trend memory for the devices there are, each with a unit's document
    // (1018 signals, an upper bound of its numeric members).
    constexpr std::size_t kSignals = 1018;
    // The shape asked for is kept beside the fitted one, to tell below whether the memory limit
    // cut it.
    const IndexShape asked = options_.index_shape;
    options_.index_shape = shape_within(asked, options_.trend_memory, listed.size(), kSignals);
    const bool started = view_.start(options_, listed, error);
    options_.decode = nullptr;  // the index holds the only copy
    if (!started) return false;
    if (context.print) {
        context.print("tarvex-host: live view on " + view_.url() + "\n");
        const IndexShape& got = options_.index_shape;
        // Said only when a history is read and fewer full rounds are kept than asked for. The
        // spans are row count times seconds per row, rounded down: 2880 rows of 60 s read as 48 h,
        // and 2880 rows of 900 s as 30 days.
        if (history && got.raw_rows != asked.raw_rows)
            context.print("tarvex-host: live view: the trends of " +
                          std::to_string(listed.size()) + " devices kept within " +
                          std::to_string(options_.trend_memory >> 20) +
                          " MiB (--trend-memory): the last " +
                          std::to_string(got.raw_rows) + " rounds in full, minutes for " +
                          std::to_string(got.minutes * got.minute / 3600) +
                          " h, quarter-hours for " +
                          std::to_string(got.quarters * got.quarter / 86400) + " days\n");
    }
    return true;
}

void ViewSink::report(const bench::RoundReport& r) {
    routes_ready_ = true;
    // A cache report that did not complete falls through both branches: it is no failed round, and
    // the page is not told of it.
    if (r.completed()) {
        view_.round_completed(r.data_id, r.text, r.document, r.kind == bench::ReportKind::Cache);
    } else if (r.kind == bench::ReportKind::Round) {
        view_.round_failed(r.data_id, r.outcome == runtime::DeviceOutcome::NoRecord
                                          ? "the round ended without a record"
                                          : r.failure);
    }
}

void ViewSink::between_rounds(bench::QuietTime&) {
    // Quiet time opens the other outputs' routes just as a report does, so they need not wait for
    // the first round to end.
    routes_ready_ = true;
    // Called every few milliseconds while the lines wait: only what changed is passed on.
    const ServerFigures f = view_.server_figures();
    // figures_set_ forces the first pass through: figures that still equal the initial
    // last_server_ would otherwise not be set until one of them changed.
    if (figures_ && (!figures_set_ || f.streams != last_server_.streams ||
                     f.connections != last_server_.connections ||
                     f.streams_refused != last_server_.streams_refused ||
                     f.timed_out != last_server_.timed_out)) {
        figures_->set("tarvex_view_event_streams", {}, static_cast<double>(f.streams));
        figures_->set("tarvex_view_connections", {}, static_cast<double>(f.connections));
        figures_->set("tarvex_view_event_streams_refused_total", {},
                      static_cast<double>(f.streams_refused));
        figures_->set("tarvex_view_connections_timed_out_total", {},
                      static_cast<double>(f.timed_out));
        last_server_ = f;
        figures_set_ = true;
    }
    const WebView::TrendStatus t = view_.trend_status();
    if (!t.present) return;
    // last_trend_bytes_ starts at the largest size_t, so that the first size differs from it and
    // is set even when it is 0.
    if (figures_ && t.bytes != last_trend_bytes_) {
        figures_->set("tarvex_view_trend_index_bytes", {}, static_cast<double>(t.bytes));
        last_trend_bytes_ = t.bytes;
    }
    // A history row the index could not read, and live rounds it had to let go of while
    // the older rows were still being read, are the view's faults.
    if (faults_ == nullptr) return;
    // An error is noted once while it stays the same. The empty text is remembered too, so an
    // error that clears and comes back is noted again.
    if (!t.last_error.empty() && t.last_error != last_index_error_)
        faults_->note(name(), "trends: " + t.last_error);
    last_index_error_ = t.last_error;
    const std::uint64_t dropped = t.live_dropped;
    // The count is a running total and the note gives the increase: totals of 5 and then 8 are
    // noted as 5 and 3.
    if (dropped > dropped_noted_)
        faults_->note(name(), "trends: " + std::to_string(dropped - dropped_noted_) +
                                  " round(s) dropped while the history was read");
    dropped_noted_ = dropped;
}

void ViewSink::stop() { view_.stop(); }

}  // namespace web
