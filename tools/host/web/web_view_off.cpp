// The web view of a build without its HTTP server library: --http is refused with a
// reason, everything else does nothing.
#include "web_view.h"

namespace web {

struct WebView::Impl {};

WebView::WebView() = default;
WebView::~WebView() = default;
bool WebView::start(const ViewOptions&, const std::vector<ViewDevice>&, std::string& error) {
    error = "this build of tarvex-host has no live view";
    return false;
}
std::string WebView::url() const { return {}; }
void WebView::round_completed(unsigned int, const std::string&) {}
void WebView::round_completed(unsigned int, std::shared_ptr<const std::string>,
                              std::shared_ptr<const Json::Value>, bool) {}
void WebView::round_failed(unsigned int, const std::string&) {}
void WebView::run_writes(const WriteExecutor&) {}
void WebView::route_writes(WriteQueue) {}
void WebView::add_routes(ExtraRoute) {}
void WebView::serve_alarms(alarms::AlarmFeed*) {}
void WebView::alarm_event(const alarms::AlarmEvent&) {}
ServerFigures WebView::server_figures() const { return {}; }
WebView::TrendStatus WebView::trend_status() const { return {}; }
void WebView::stop() {}

}  // namespace web
