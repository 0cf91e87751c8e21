#include "web_view.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "assets.h"
#include "plugin/tarvex_ori_host.h"

namespace web {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWorkers = 16;      // each open page holds one for its events
constexpr std::size_t kEventsKept = 256;  // a page further behind reloads
constexpr auto kWriteQueueWait = 60s;     // a write not started by then is dropped
constexpr std::size_t kMaxBody = 16 * 1024;
constexpr int kMaxWriteValues = 123;              // what one Modbus write can carry
constexpr std::int64_t kMaxWhole = 253402300799;  // 9999-12-31 in seconds: times, ids, ports

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

void answer_error(httplib::Response& res, int status, const std::string& text) {
    Json::Value v(Json::objectValue);
    v["error"] = text;
    res.status = status;
    res.set_content(compact(v), "application/json");
}

// A whole number of decimal digits only, no sign, at most kMaxWhole.
bool parse_whole(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > 15) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > kMaxWhole) return false;
    out = v;
    return true;
}

bool parse_data_id(const std::string& text, unsigned int& out) {
    std::int64_t v = 0;
    if (!parse_whole(text, v) || v > 0xFFFFFFFFLL) return false;
    out = static_cast<unsigned int>(v);
    return true;
}

std::string random_token() {
    std::random_device rd;
    std::string out;
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned int>(rd()));
        out += hex;
    }
    return out;
}

// Compares without stopping at the first difference, so the time taken says nothing
// about how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_ip_literal(const std::string& name) {
    unsigned char buf[16];
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buf) == 1;
    return inet_pton(AF_INET, name.c_str(), buf) == 1;
}

bool is_loopback(const std::string& address) {
    if (address == "localhost" || address == "::1") return true;
    unsigned char v4[4];
    return inet_pton(AF_INET, address.c_str(), v4) == 1 && v4[0] == 127;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

bool parse_listen(const std::string& text, std::string& address, int& port, std::string& error) {
    std::string host = "127.0.0.1";
    std::string port_text = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            error = "--http " + text + ": the address before the colon is empty";
            return false;
        }
    }
    std::int64_t p = 0;
    if (!parse_whole(port_text, p) || p > 65535) {
        error = "--http " + text + ": the port must be 0 to 65535";
        return false;
    }
    address = host;
    port = static_cast<int>(p);
    return true;
}

struct WebView::Impl {
    struct Device {
        ViewDevice info;
        std::string state = "waiting";  // waiting, completed, failed
        std::string reason;
        std::string time;    // "更新时间" of the last document
        std::int64_t t = 0;  // the same as seconds since the epoch
        std::int64_t failed_at = 0;
        std::uint64_t rounds = 0;
        std::uint64_t failures = 0;
        std::shared_ptr<const std::string> document;  // the code-801 text, as it came
        Json::Value keys{Json::objectValue};          // the document parsed, to check keys
    };

    struct PendingWrite {
        WriteRequest request;
        enum class State { queued, running, done, dropped } state = State::queued;
        WriteResult result;
    };

    ViewOptions options;
    std::string token = random_token();
    int bound_port = 0;
    std::string url;

    std::mutex mutex;  // devices, events, writes
    std::condition_variable events_cv;
    std::condition_variable writes_cv;
    std::map<unsigned int, Device> devices;
    std::deque<std::pair<std::uint64_t, std::string>> events;
    std::uint64_t event_seq = 0;
    std::deque<std::shared_ptr<PendingWrite>> writes;
    bool polling = true;

    std::atomic<bool> stopping{false};
    httplib::Server server;
    std::thread server_thread;

    std::unique_ptr<HistoryIndex> index;
    std::thread index_thread;
    std::mutex index_mutex;
    std::condition_variable index_cv;
    bool index_dirty = false;

    Json::Value device_json(const Device& d) const {
        Json::Value v(Json::objectValue);
        v["id"] = d.info.data_id;
        v["port"] = d.info.port;
        v["unit"] = d.info.unit;
        v["state"] = d.state;
        v["reason"] = d.reason;
        v["time"] = d.time;
        v["t"] = static_cast<Json::Int64>(d.t);
        v["failed_at"] = static_cast<Json::Int64>(d.failed_at);
        v["rounds"] = static_cast<Json::UInt64>(d.rounds);
        v["failures"] = static_cast<Json::UInt64>(d.failures);
        v["stale"] = d.state == "failed";
        return v;
    }

    void publish(const std::string& name, const std::string& data) {
        // Under `mutex`.
        events.emplace_back(++event_seq, "event: " + name + "\ndata: " + data + "\n\n");
        while (events.size() > kEventsKept) events.pop_front();
        events_cv.notify_all();
    }

    bool host_allowed(const httplib::Request& req) const {
        // A page of another site that a name of its own points at this address
        // (DNS rebinding) names that site in Host: only this server's own literal
        // addresses and localhost are taken.
        const std::string host = req.get_header_value("Host");
        const auto colon = host.rfind(':');
        if (colon == std::string::npos || colon + 1 == host.size()) return false;
        if (host.substr(colon + 1) != std::to_string(bound_port)) return false;
        const std::string name = host.substr(0, colon);
        return name == "localhost" || is_ip_literal(name);
    }

    Device* device_of(const std::string& id_text, httplib::Response& res) {
        // Under `mutex`.
        unsigned int id = 0;
        auto it = parse_data_id(id_text, id) ? devices.find(id) : devices.end();
        if (it == devices.end()) {
            answer_error(res, 404, "no device with data id " + id_text);
            return nullptr;
        }
        return &it->second;
    }

    void routes();
    void get_devices(httplib::Response& res);
    void get_document(const httplib::Request& req, httplib::Response& res);
    void get_history(const httplib::Request& req, httplib::Response& res);
    void get_events(httplib::Response& res);
    void post_write(const httplib::Request& req, httplib::Response& res);
    void index_loop();
};

void WebView::Impl::routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_payload_max_length(kMaxBody);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header(
            "Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        res.set_header("Cache-Control", "no-store");
        if (!host_allowed(req)) {
            answer_error(
                res, 403,
                "Host \"" + req.get_header_value("Host") + "\" is not this server's address");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        answer_error(res, res.status,
                     res.status == 404 ? "no such page: " + req.path : "request refused");
    });

    for (const Asset* a = kAssets; a->path != nullptr; ++a) {
        const std::string path = std::string(a->path) == "/index.html" ? "/" : a->path;
        server.Get(path, [a](const httplib::Request&, httplib::Response& res) {
            res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->content_type);
        });
    }
    server.Get("/api/devices",
               [this](const httplib::Request&, httplib::Response& res) { get_devices(res); });
    server.Get(
        R"(/api/devices/([^/]+)/document)",
        [this](const httplib::Request& req, httplib::Response& res) { get_document(req, res); });
    server.Get(
        R"(/api/devices/([^/]+)/history)",
        [this](const httplib::Request& req, httplib::Response& res) { get_history(req, res); });
    server.Get("/events",
               [this](const httplib::Request&, httplib::Response& res) { get_events(res); });
    server.Post(
        R"(/api/devices/([^/]+)/write)",
        [this](const httplib::Request& req, httplib::Response& res) { post_write(req, res); });
}

void WebView::Impl::get_devices(httplib::Response& res) {
    Json::Value v(Json::objectValue);
    v["writes"] = options.allow_writes;
    // Another site's page cannot read this answer (no cross-origin grant), so the
    // token reaches only pages of this server.
    if (options.allow_writes) v["token"] = token;
    v["history"] = index != nullptr;
    v["now"] = static_cast<Json::Int64>(now_seconds());
    Json::Value& list = v["devices"] = Json::Value(Json::arrayValue);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [id, d] : devices) list.append(device_json(d));
    }
    res.set_content(compact(v), "application/json");
}

void WebView::Impl::get_document(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const std::string> doc;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Device* d = device_of(req.matches[1], res);
        if (d == nullptr) return;
        doc = d->document;
    }
    if (!doc) {
        answer_error(res, 404, "data id " + std::string(req.matches[1]) + " has no document yet");
        return;
    }
    res.set_content(*doc, "application/json");
}

void WebView::Impl::get_history(const httplib::Request& req, httplib::Response& res) {
    unsigned int id = 0;
    Json::Value live;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Device* d = device_of(req.matches[1], res);
        if (d == nullptr) return;
        id = d->info.data_id;
        live = d->keys;
    }
    if (!req.has_param("key") || req.get_param_value("key").empty()) {
        answer_error(res, 400, "history needs ?key=SIGNAL");
        return;
    }
    const std::string key = req.get_param_value("key");
    const std::int64_t now = now_seconds();
    std::int64_t until = now, since = 0;
    const bool has_since = req.has_param("since"), has_until = req.has_param("until");
    if ((has_until && !parse_whole(req.get_param_value("until"), until)) ||
        (has_since && !parse_whole(req.get_param_value("since"), since))) {
        answer_error(res, 400, "since and until are whole seconds since 1970-01-01 UTC");
        return;
    }
    if (!has_since) since = until >= 3600 ? until - 3600 : 0;
    if (since > until) {
        answer_error(
            res, 400,
            "since (" + std::to_string(since) + ") is after until (" + std::to_string(until) + ")");
        return;
    }
    if (index == nullptr) {
        answer_error(res, 404, "no history: tarvex-host poll runs with --history none");
        return;
    }
    // A round saved just before this request is in the answer: the rows not decoded
    // yet are, up to a bound that keeps the answer quick behind a large backlog.
    index->catch_up(256);
    std::string json;
    switch (index->points(id, key, since, until, json)) {
        case HistoryIndex::Answer::ok: res.set_content(json, "application/json"); return;
        case HistoryIndex::Answer::not_numeric:
            answer_error(res, 400, "\"" + key + "\" is not a numeric signal");
            return;
        case HistoryIndex::Answer::unknown_key:
            answer_error(res, 404,
                         "data id " + std::to_string(id) + " has no signal \"" + key + "\"");
            return;
        case HistoryIndex::Answer::no_rows:
            if (!index->complete()) {
                answer_error(res, 503, "the history is still being read; ask again shortly");
                return;
            }
            break;
    }
    // No row of this device yet: the live document tells a good key from a bad one.
    if (!live.isMember(key)) {
        answer_error(res, 404, "data id " + std::to_string(id) + " has no signal \"" + key + "\"");
    } else if (!live[key].isNumeric()) {
        answer_error(res, 400, "\"" + key + "\" is not a numeric signal");
    } else {
        Json::Value v(Json::objectValue);
        v["id"] = id;
        v["key"] = key;
        v["since"] = static_cast<Json::Int64>(since);
        v["until"] = static_cast<Json::Int64>(until);
        v["complete"] = index->complete();
        v["points"] = Json::Value(Json::arrayValue);
        res.set_content(compact(v), "application/json");
    }
}

void WebView::Impl::get_events(httplib::Response& res) {
    std::uint64_t start = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        start = event_seq;
    }
    auto last = std::make_shared<std::uint64_t>(start);
    auto greeted = std::make_shared<bool>(false);
    auto idle = std::make_shared<int>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [this, last, greeted, idle](std::size_t, httplib::DataSink& sink) {
            std::string out;
            if (!*greeted) {
                *greeted = true;
                out = "retry: 1000\n\nevent: hello\ndata: {}\n\n";
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                events_cv.wait_for(lock, 1s, [&] { return stopping || event_seq > *last; });
                if (stopping) return false;
                if (!events.empty() && events.front().first > *last + 1)
                    out = "event: resync\ndata: {}\n\n";
                for (const auto& [seq, text] : events)
                    if (seq > *last) out += text;
                *last = event_seq;
            }
            if (out.empty()) {
                if (++*idle < 10) return true;
                out = ": idle\n\n";  // finds a page that went away
            }
            *idle = 0;
            return sink.write(out.data(), out.size());
        });
}

void WebView::Impl::post_write(const httplib::Request& req, httplib::Response& res) {
    if (!options.allow_writes) {
        answer_error(res, 403, "writes are off: tarvex-host poll runs without --allow-writes");
        return;
    }
    // Browsers name the page's site in Origin; a page of this server has our Host.
    if (req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
        answer_error(res, 403, "a write must come from this server's own page");
        return;
    }
    if (!same_secret(req.get_header_value("X-Tarvex-Token"), token)) {
        answer_error(res, 403, "a write needs this run's token (X-Tarvex-Token)");
        return;
    }
    auto pending = std::make_shared<PendingWrite>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        Device* d = device_of(req.matches[1], res);
        if (d == nullptr) return;
        pending->request.data_id = d->info.data_id;
    }
    Json::Value body;
    {
        Json::CharReaderBuilder b;
        std::string why;
        std::istringstream in(req.body);
        if (!Json::parseFromStream(b, in, &body, &why) || !body.isObject()) {
            answer_error(res, 400, "a write is {\"address\": A, \"values\": [V, ...]}");
            return;
        }
    }
    const Json::Value& address = body["address"];
    const Json::Value& values = body["values"];
    if (!address.isIntegral() || address.asInt64() < 0 || address.asInt64() > 65535) {
        answer_error(res, 400, "\"address\" must be a register 0 to 65535");
        return;
    }
    if (!values.isArray() || values.empty() || values.size() > kMaxWriteValues) {
        answer_error(res, 400, "\"values\" must hold 1 to 123 register values");
        return;
    }
    if (address.asInt64() + values.size() > 65536) {
        answer_error(res, 400, "the registers written run past 65535");
        return;
    }
    pending->request.address = static_cast<std::uint16_t>(address.asInt());
    for (const auto& v : values) {
        if (!v.isIntegral() || v.asInt64() < 0 || v.asInt64() > 65535) {
            answer_error(res, 400, "a register value is a whole number 0 to 65535");
            return;
        }
        pending->request.values.push_back(static_cast<std::uint16_t>(v.asInt()));
    }

    std::unique_lock<std::mutex> lock(mutex);
    if (!polling) {
        answer_error(res, 503, "polling has ended; nothing drives the device");
        return;
    }
    writes.push_back(pending);
    using State = PendingWrite::State;
    writes_cv.wait_for(lock, kWriteQueueWait, [&] { return pending->state != State::queued; });
    if (pending->state == State::queued) pending->state = State::dropped;
    // Once the poll loop has taken it, the write runs to its end.
    writes_cv.wait(
        lock, [&] { return pending->state == State::done || pending->state == State::dropped; });
    if (pending->state == State::dropped) {
        answer_error(res, 503, "the poll loop did not take the write; it was not sent");
        return;
    }
    if (!pending->result.error.empty()) {
        answer_error(res, 502, pending->result.error);
        return;
    }
    Json::Value v(Json::objectValue);
    v["id"] = pending->request.data_id;
    v["code"] = pending->request.values.size() == 1 ? tarvex::kCodeWriteSingle
                                                    : tarvex::kCodeWriteMultiple;
    v["address"] = pending->request.address;
    v["count"] = static_cast<Json::UInt>(pending->request.values.size());
    v["outcome"] = pending->result.outcome;
    v["result"] = tarvex::write_outcome_text(pending->result.outcome);
    res.set_content(compact(v), "application/json");
}

void WebView::Impl::index_loop() {
    while (!stopping) {
        const bool caught_up = index->catch_up(256);
        std::unique_lock<std::mutex> lock(index_mutex);
        if (caught_up) index_cv.wait_for(lock, 5s, [&] { return stopping || index_dirty; });
        index_dirty = false;
    }
}

WebView::WebView() : impl_(std::make_unique<Impl>()) {}

WebView::~WebView() { stop(); }

bool WebView::start(const ViewOptions& options, const std::vector<ViewDevice>& devices,
                    std::string& error) {
    Impl& m = *impl_;
    // The token keeps other sites' pages out, not other machines: any peer that reaches
    // the page can read it. Writes are served to this machine only.
    if (options.allow_writes && !is_loopback(options.address)) {
        error = "--allow-writes needs a loopback address for --http (127.0.0.1 or ::1), not " +
                options.address + ": anyone who reaches the page could write registers";
        return false;
    }
    m.options = options;
    // The time zone is read once here, before the threads that convert round times.
    tzset();
    for (const auto& d : devices) m.devices[d.data_id].info = d;
    if (!options.history_path.empty() && options.decode) {
        std::set<unsigned int> ids;
        for (const auto& d : devices) ids.insert(d.data_id);
        m.index = std::make_unique<HistoryIndex>(options.history_path, ids, options.decode);
        if (!m.index->open(error)) return false;
    }
    m.routes();
    if (options.port == 0) {
        m.bound_port = m.server.bind_to_any_port(options.address);
    } else {
        m.bound_port = m.server.bind_to_port(options.address, options.port) ? options.port : -1;
    }
    if (m.bound_port <= 0) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
                " (address in use, or not one of this machine's)";
        return false;
    }
    const bool v6 = options.address.find(':') != std::string::npos;
    m.url = "http://" + (v6 ? "[" + options.address + "]" : options.address) + ":" +
            std::to_string(m.bound_port) + "/";
    m.server_thread = std::thread([&m] { m.server.listen_after_bind(); });
    if (m.index) m.index_thread = std::thread([&m] { m.index_loop(); });
    return true;
}

std::string WebView::url() const { return impl_->url; }

void WebView::round_completed(unsigned int data_id, const std::string& document) {
    Json::Value doc;
    {
        Json::CharReaderBuilder b;
        std::string why;
        std::istringstream in(document);
        if (!Json::parseFromStream(b, in, &doc, &why) || !doc.isObject())
            doc = Json::Value(Json::objectValue);
    }
    round_completed(data_id, document, doc);
}

void WebView::round_completed(unsigned int data_id, const std::string& document,
                              const Json::Value& doc) {
    Impl& m = *impl_;
    if (!doc.isObject() || doc.empty()) {
        round_failed(data_id, "the round's signal document could not be read");
        return;
    }
    std::string text = document;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.devices.find(data_id);
        if (it == m.devices.end()) return;
        Impl::Device& d = it->second;
        d.state = "completed";
        d.reason.clear();
        d.time = doc["更新时间"].isString() ? doc["更新时间"].asString() : "";
        d.t = local_seconds(d.time);
        ++d.rounds;
        d.document = std::make_shared<const std::string>(document);
        d.keys = doc;
        m.publish("round",
                  "{\"device\":" + compact(m.device_json(d)) + ",\"document\":" + text + "}");
    }
    if (m.index) {
        std::lock_guard<std::mutex> lock(m.index_mutex);
        m.index_dirty = true;
        m.index_cv.notify_all();
    }
}

void WebView::round_failed(unsigned int data_id, const std::string& reason) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.devices.find(data_id);
    if (it == m.devices.end()) return;
    Impl::Device& d = it->second;
    d.state = "failed";
    d.reason = reason;
    d.failed_at = now_seconds();
    ++d.failures;
    m.publish("round", "{\"device\":" + compact(m.device_json(d)) + "}");
}

void WebView::run_writes(const WriteExecutor& execute) {
    Impl& m = *impl_;
    using State = Impl::PendingWrite::State;
    for (;;) {
        std::shared_ptr<Impl::PendingWrite> w;
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            while (!m.writes.empty() && m.writes.front()->state != State::queued)
                m.writes.pop_front();
            if (m.writes.empty()) return;
            w = m.writes.front();
            m.writes.pop_front();
            w->state = State::running;
        }
        WriteResult r;
        try {
            r = execute(w->request);
        } catch (const std::exception& e) {
            r.error = e.what();
        }
        std::lock_guard<std::mutex> lock(m.mutex);
        w->result = r;
        w->state = State::done;
        m.writes_cv.notify_all();
    }
}

void WebView::stop() {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.polling = false;
        for (auto& w : m.writes)
            if (w->state == Impl::PendingWrite::State::queued)
                w->state = Impl::PendingWrite::State::dropped;
        m.writes.clear();
        m.writes_cv.notify_all();
    }
    if (m.stopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.events_cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m.index_mutex);
        m.index_cv.notify_all();
    }
    m.server.stop();
    if (m.server_thread.joinable()) m.server_thread.join();
    if (m.index_thread.joinable()) m.index_thread.join();
}

}  // namespace web
