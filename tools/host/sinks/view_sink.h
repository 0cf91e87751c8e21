#pragma once
// The live view as one of the outputs: each report goes to the page and into the trends'
// index (from the document the session parsed: the plug-in decodes only the history
// that was there at the start); the page's register writes join the session's queue of
// writes; other outputs' GET resources (/metrics) are served beside the page.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "record_decoder.h"
#include "sink.h"
#include "web/web_view.h"

namespace web {

class ViewSink final : public bench::Sink {
public:
    // `plugin` decodes the history's rows for the trends (when `options` names a history);
    // it outlives the sink.
    ViewSink(ViewOptions options, const runtime::Plugin& plugin)
        : options_(std::move(options)), plugin_(plugin) {}

    std::string name() const override { return "view"; }
    bool start(const std::vector<bench::SinkDevice>& devices, bench::SinkContext& context,
               std::string& error) override;
    void report(const bench::RoundReport& report) override;
    // The document is read during the report only: its members' values and the trends'
    // numbers are taken from it there.
    bool keeps_document() const override { return false; }
    void between_rounds(bench::QuietTime& quiet) override;
    void stop() override;

private:
    ViewOptions options_;
    const runtime::Plugin& plugin_;
    // Other outputs register their resources while the session starts them, after this
    // one: they are looked up only once the first report shows every output started.
    std::atomic<bool> routes_ready_{false};
    bench::SinkFaults* faults_ = nullptr;
    bench::HostFigures* figures_ = nullptr;
    std::string last_index_error_;
    std::uint64_t dropped_noted_ = 0;
    ServerFigures last_server_;
    bool figures_set_ = false;
    std::size_t last_trend_bytes_ = static_cast<std::size_t>(-1);
    WebView view_;
};

}  // namespace web
