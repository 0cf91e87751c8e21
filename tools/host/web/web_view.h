#pragma once
// The bench host's live view in the browser: a page of every device's signals, their
// trends from the history, server-sent events per round and a small REST API. The poll
// loop tells it about devices and rounds and runs the writes it queues; it never calls
// a device itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "history_index.h"
#include "http_server.h"

namespace alarms {
class AlarmFeed;
struct AlarmEvent;
}  // namespace alarms

namespace web {

struct ViewDevice {
    unsigned int data_id = 0;
    std::string port;
    int unit = 0;
};

struct ViewOptions {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port
    bool allow_writes = false;
    std::string history_path;  // empty: no trends
    DecodeRecord decode;       // how history rows become documents
    ServerLimits limits;
    // The poll interval, for when a device's last round is too old to be current; 0:
    // learnt from the rounds as they come.
    double interval_seconds = 0;
    IndexShape index_shape;
    // The trends of all devices together stay within this (--trend-memory).
    std::uint64_t trend_memory = 1ULL << 30;
};

struct WriteRequest {
    unsigned int data_id = 0;
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;  // one: code 206, several: code 210
};

struct WriteResult {
    int outcome = -1;   // 1 confirmed, 3 mismatched, -1 not confirmed
    std::string error;  // set when the write could not be issued at all: nothing was sent
};

using WriteExecutor = std::function<WriteResult(const WriteRequest&)>;

class WebView {
public:
    WebView();
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Binds and starts serving; false with a reason (address in use, bad address,
    // writes asked for on an address other machines reach).
    bool start(const ViewOptions& options, const std::vector<ViewDevice>& devices,
               std::string& error);
    // "http://ADDR:PORT/" once started.
    std::string url() const;

    // From the poll loop, after each round of a device. A document that is not a JSON
    // object (none could be read) makes the round a failed one.
    void round_completed(unsigned int data_id, const std::string& document);
    // The same with the document already parsed; `replay` for the history's last record
    // handed back at start, which is no new row.
    void round_completed(unsigned int data_id, std::shared_ptr<const std::string> text,
                         std::shared_ptr<const Json::Value> document, bool replay);
    void round_failed(unsigned int data_id, const std::string& reason);

    // Runs the writes queued since the last call on the calling thread, which must be
    // the one that drives the devices, between rounds.
    void run_writes(const WriteExecutor& execute);

    // A write handed to whoever runs them; `done` answers it, from any thread.
    using WriteQueue = std::function<bool(
        const WriteRequest&, std::function<void(bool sent, int outcome, std::string error)>)>;
    // Writes go to `queue` instead of waiting for run_writes(); before start().
    void route_writes(WriteQueue queue);
    // Extra GET resources (other outputs' pages, /metrics), asked after the view's own.
    using ExtraRoute = std::function<bool(const std::string& path, HttpResponse& response)>;
    void add_routes(ExtraRoute route);

    // The alarm journal behind GET /api/devices/ID/alarms and POST .../alarms/ack; before
    // start(). Without one those answer 404.
    void serve_alarms(alarms::AlarmFeed* feed);
    // An event of the journal, on the stream ("event: alarm").
    void alarm_event(const alarms::AlarmEvent& event);

    ServerFigures server_figures() const;
    struct TrendStatus {
        bool present = false;  // a history is being indexed
        std::size_t bytes = 0;
        std::string last_error;
        std::uint64_t live_dropped = 0;
    };
    TrendStatus trend_status() const;

    // Stops serving; queued writes are answered as not run.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
