/*
 * Serves a page of polled devices over HTTP and pushes each round to the open event streams. Round
 * reports update a record per device under one mutex and broadcast while holding it, so streams
 * see versions in order. Requests read the same records, a history index or an alarm feed; a
 * register write gets a deferred answer that is finished once the write was carried out or
 * dropped. The write queue, extra routes and alarm feed are set without a lock and read by request
 * threads, so they belong before start.
 */
#include "web_view.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "alarms/alarm_event.h"
#include "alarms/alarm_json.h"
#include "assets.h"
#include "json_text.h"
#include "plugin/tarvex_ori_host.h"
#include "signal_units.h"

namespace web {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWriteQueueWait = 60s;             // a write not started by then is dropped
// The refusal text in post_write spells this number out, so the two have to change together.
constexpr std::size_t kMaxWriteValues = 123;      // what one Modbus write can carry
constexpr std::int64_t kMaxWhole = 253402300799;  // 9999-12-31 in seconds: times, ids, ports
constexpr int kTickSeconds = 2;                   // the streams' keep-alive, with the time
constexpr std::size_t kDefaultPoints = 2000;
constexpr std::size_t kMaxPoints = 20000;
// Counts only the writes held in `writes`; one handed to write_queue is not held to it.
constexpr std::size_t kMaxQueuedWrites = 64;

std::string compact(const Json::Value& v) { return bench::compact_json(v); }

HttpResponse json_answer(int status, const Json::Value& v) {
    HttpResponse r;
    r.status = status;
    r.body = compact(v);
    return r;
}

HttpResponse error_answer(int status, const std::string& text) {
    Json::Value v(Json::objectValue);
    v["error"] = text;
    return json_answer(status, v);
}

// A whole number of decimal digits only, no sign, at most kMaxWhole.
bool parse_whole(const std::string& text, std::int64_t& out) {
    // Fifteen digits stay far below the int64 limit, so the loop cannot overflow, and the real
    // range is checked after it. "0042" gives 42; "", "-1" and "1.5" are refused. A refusal leaves
    // out untouched.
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
    // 4294967295 is the largest id taken. 4294967296 passes parse_whole and would become 0 in the
    // cast, so it is refused here.
    if (!parse_whole(text, v) || v > 0xFFFFFFFFLL) return false;
    out = static_cast<unsigned int>(v);
    return true;
}

// Joins four random words, each padded with zeros to eight hex digits, so a token always has 32
// characters. The ninth byte of hex is for the terminator.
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
    // A wrong length returns early, which gives away only the length, and random_token fixes that
    // at 32.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // OR keeps every differing bit, so a mismatch at any position leaves diff non-zero to the end.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Only whether the text parses counts; the bytes in buf are dropped, and 16 of them are room for
// IPv6. An IPv6 address must stand in brackets, as a Host header writes it: "[::1]" passes and
// "::1" does not.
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

// Wall-clock time, since clients are sent it. The wait of a queued write is measured on Clock
// instead, which does not jump when the system time is set.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* kind_name(bench::SignalKind k) {
    switch (k) {
        case bench::SignalKind::Measurement: return "measurement";
        case bench::SignalKind::Counter: return "counter";
        case bench::SignalKind::Switch: return "switch";
        case bench::SignalKind::Alarm: return "alarm";
        case bench::SignalKind::Text: return "text";
    }
    // The switch has no default, so a compiler can warn when a new kind lacks its name; a value
    // outside the cases ends here.
    return "measurement";
}

// A register number or value of a write body: a whole number 0 to 65535, whatever JSON
// number was sent (a huge one or a fraction is refused, never converted).
bool register_word(const Json::Value& v, std::uint16_t& out) {
    // isIntegral also takes a real without a fraction, so 3.0 passes as 3 while 3.5 fails. isInt64
    // must come before asInt64, which throws on a number beyond its range. A missing member is
    // null and fails the first test.
    if (!v.isIntegral() || !v.isInt64()) return false;
    const Json::Int64 n = v.asInt64();
    if (n < 0 || n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
}

// What changes something (a write, an acknowledgement) comes from this server's own page
// with this run's token: browsers name the page's site in Origin, and a page of this
// server has our Host. The refusal, or nothing.
std::optional<HttpResponse> refuse_sender(const HttpRequest& req, const std::string& token,
                                          const std::string& what) {
    if (req.headers.count("origin") != 0 && req.header("origin") != "http://" + req.header("host"))
        return error_answer(403, what + " must come from this server's own page");
    if (!same_secret(req.header("x-tarvex-token"), token))
        return error_answer(403, what + " needs this run's token (X-Tarvex-Token)");
    return std::nullopt;
}

// TooDeep stands for an exception out of the parser, which is how it reports passing stackLimit.
// NotObject covers bad syntax, a repeated key and a top-level value of another type.
enum class JsonBody { Object, NotObject, TooDeep };

// Such a request's body: one JSON object, no key twice, nested at most `depth` levels
// (the limit keeps the parser's stack small).
JsonBody read_json_object(const std::string& text, unsigned depth, Json::Value& out) {
    Json::CharReaderBuilder b;
    b["stackLimit"] = depth;
    b["rejectDupKeys"] = true;
    std::string why;
    std::istringstream in(text);
    try {
        if (!Json::parseFromStream(b, in, &out, &why)) return JsonBody::NotObject;
    } catch (const std::exception&) {
        return JsonBody::TooDeep;
    }
    return out.isObject() ? JsonBody::Object : JsonBody::NotObject;
}

// A document's member names in its order, shared by every device whose documents have the
// same ones, with what the page is told of their kinds and units (GET .../signals).
struct KeySet {
    // The JSON library keeps members sorted by name, so two documents with the same members give
    // equal lists however they were written. A position here is also the position in
    // Device::values.
    std::vector<std::string> keys;
    std::string signals;  // the answer's JSON
};

// A member's last value: enough to tell a changed one and a numeric one, at a fraction of
// what a parsed document holds per member.
struct LastValue {
    Json::ValueType type = Json::nullValue;
    // Only the member that `type` selects may be read; strings, arrays and objects use `text` and
    // leave this zero.
    union {
        Json::Int64 i;
        Json::UInt64 u;
        double d;
        bool b;
    } n{};
    std::string text;  // a string's, or an array's or object's JSON

    explicit LastValue(const Json::Value& v) : type(v.type()) {
        switch (type) {
            case Json::intValue: n.i = v.asInt64(); break;
            case Json::uintValue: n.u = v.asUInt64(); break;
            case Json::realValue: n.d = v.asDouble(); break;
            case Json::booleanValue: n.b = v.asBool(); break;
            case Json::stringValue: {
                const char* b = nullptr;
                const char* e = nullptr;
                // Pointer and length are taken instead of a C string, so a zero byte inside the
                // text does not cut it short.
                if (v.getString(&b, &e)) text.assign(b, e);
                break;
            }
            case Json::arrayValue:
            // same() compares this text with a fresh rendering, so both places have to use the
            // same writer.
            case Json::objectValue: text = bench::compact_json(v); break;
            case Json::nullValue: break;
        }
    }
    // As Json::Value's own ==: the same type and the same value.
    bool same(const Json::Value& v) const {
        // The type comes first: a member going from 1 to 1.0 counts as changed though the numbers
        // are equal.
        if (v.type() != type) return false;
        switch (type) {
            case Json::intValue: return v.asInt64() == n.i;
            case Json::uintValue: return v.asUInt64() == n.u;
            case Json::realValue: return v.asDouble() == n.d;
            case Json::booleanValue: return v.asBool() == n.b;
            case Json::stringValue: {
                const char* b = nullptr;
                const char* e = nullptr;
                return v.getString(&b, &e) && text.compare(0, std::string::npos, b,
                                                           static_cast<std::size_t>(e - b)) == 0;
            }
            case Json::arrayValue:
            case Json::objectValue: return bench::compact_json(v) == text;
            case Json::nullValue: return true;
        }
        return false;
    }
    // Booleans are left out, so get_history treats a true/false member as not numeric when it has
    // only the live document to go by.
    bool numeric() const {
        return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
    }
};

// Compares the name where it lies, sparing the string that k.name() would build for each member of
// each round.
bool same_name(Json::Value::const_iterator k, const std::string& name) {
    const char* end = nullptr;
    const char* begin = k.memberName(&end);
    return begin != nullptr && static_cast<std::size_t>(end - begin) == name.size() &&
           std::equal(begin, end, name.begin());
}

std::shared_ptr<const KeySet> make_key_set(const Json::Value& doc) {
    auto set = std::make_shared<KeySet>();
    set->keys.reserve(doc.size());
    Json::Value signals(Json::objectValue);
    for (auto k = doc.begin(); k != doc.end(); ++k) {
        set->keys.push_back(k.name());
        // The name stays in keys, so that positions still match the values, but gets no entry in
        // signals.
        if (set->keys.back() == "AlertArray") continue;
        const bench::SignalUnit u = bench::signal_unit(set->keys.back());
        // Each signal is told as a three-element array: kind, unit, decimals.
        Json::Value e(Json::arrayValue);
        e.append(kind_name(u.kind));
        e.append(u.unit);
        e.append(u.decimals);
        signals[set->keys.back()] = e;
    }
    set->signals = bench::compact_json(signals);
    return set;
}

}  // namespace

struct WebView::Impl {
    struct Device {
        ViewDevice info;
        // round_completed also sets "cached", for a record replayed from the history; device_json
        // counts that as stale.
        std::string state = "waiting";  // waiting, completed, failed
        std::string reason;
        std::string time;         // "更新时间" of the last document
        std::int64_t t = 0;       // the same as seconds since the epoch
        // Stays 0 until a round really completes, as a replayed record does not set it.
        double completed_at = 0;  // when the last completed round was reported
        double failed_at = 0;
        // Completed and failed rounds both set it. 0 means no report yet, so the first one adds no
        // spacing.
        double last_report = 0;
        std::deque<double> spacing;  // between reports: the poll interval as it is
        std::uint64_t rounds = 0;
        std::uint64_t failures = 0;
        // Goes up with each document, replayed ones included, but not with a failure. Round events
        // and the X-Document-Version header both carry it, so a client can tell whether a set of
        // changes follows on from the text it holds.
        std::uint64_t version = 0;                    // of the document, for the page's changes
        // Shared and const, so a request can take the pointer under the lock and copy the text
        // after releasing it.
        std::shared_ptr<const std::string> document;  // the code-801 text, as it came
        // The last document's members, for the page's changes; not the parsed document
        // itself, which takes about five times the memory.
        std::shared_ptr<const KeySet> keys;
        // Always as long as keys->keys; when the names change, round_completed replaces both under
        // one lock.
        std::vector<LastValue> values;  // in the order of `keys`
    };

    // Whoever takes one of these out of the queue has to finish its answer, or the client's
    // request stays suspended. run_writes, expire_writes and stop all do so.
    struct PendingWrite {
        WriteRequest request;
        std::shared_ptr<Deferred> answer;
        Clock::time_point queued = Clock::now();
    };

    ViewOptions options;
    // Made anew with each Impl, so a page left open from an earlier run has to fetch /api/devices
    // again before it can write.
    std::string token = random_token();
    std::string url;
    HttpServer server;
    double started = now_seconds();

    // Also guards polling and key_sets, and is held while publish_round broadcasts.
    mutable std::mutex mutex;  // devices, writes
    std::map<unsigned int, Device> devices;
    std::deque<PendingWrite> writes;
    bool polling = true;
    // When set, post_write hands each write to it and `writes` stays empty.
    WriteQueue write_queue;
    std::vector<ExtraRoute> extra_routes;
    // Not owned: the feed has to live for as long as requests may be served.
    alarms::AlarmFeed* alarm_feed = nullptr;

    std::atomic<bool> stopping{false};
    // Null when no history is served. It is made before the server starts and not replaced
    // afterwards, so handlers read the pointer without the lock.
    std::unique_ptr<HistoryIndex> index;
    // The documents' member names: one copy per kind of document, not per device.
    std::vector<std::shared_ptr<const KeySet>> key_sets;

    // Finds the shared set for a document's names or makes one. A use count of 1 is the reference
    // in key_sets itself, so no device holds that set. References are copied only under `mutex`,
    // so the count cannot rise between the test and the removal.
    std::shared_ptr<const KeySet> key_set_of(const Json::Value& doc) {
        // Under `mutex`. Sets no device uses any more go.
        key_sets.erase(std::remove_if(key_sets.begin(), key_sets.end(),
                                      [](const auto& k) { return k.use_count() == 1; }),
                       key_sets.end());
        for (const auto& set : key_sets) {
            // Equal sizes let the walk below use keys[i] without a bound of its own.
            if (set->keys.size() != doc.size()) continue;
            std::size_t i = 0;
            auto k = doc.begin();
            while (k != doc.end() && same_name(k, set->keys[i])) ++k, ++i;
            if (k == doc.end()) return set;
        }
        key_sets.push_back(make_key_set(doc));
        return key_sets.back();
    }

    std::thread index_thread;
    std::mutex index_mutex;
    std::condition_variable index_cv;

    double interval_of(const Device& d) const {
        // A configured interval wins. Otherwise it is the median of the recent gaps, so a single
        // long one hardly moves it: 5, 5, 60, 5 sorts to 5, 5, 5, 60, and index 2 gives 5. 0 means
        // not known yet.
        if (options.interval_seconds > 0) return options.interval_seconds;
        if (d.spacing.empty()) return 0;
        // nth_element reorders what it works on, and spacing has to keep its order of arrival for
        // pop_front, so the median is taken from a copy.
        std::vector<double> s(d.spacing.begin(), d.spacing.end());
        std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
        return s[s.size() / 2];
    }
    // A device whose last completed round is older than this is not current.
    double stale_after(const Device& d) const {
        const double interval = interval_of(d);
        // Three intervals and 2 seconds, but at least 5: an interval of 1 s gives 5, one of 10 s
        // gives 32. While the interval is unknown it is 10.
        return std::max(5.0, interval > 0 ? 3 * interval + 2 : 10.0);
    }

    // Called under `mutex`. The device list and the round events both use this form, so a change
    // to it reaches both.
    Json::Value device_json(const Device& d, double now) const {
        Json::Value v(Json::objectValue);
        v["id"] = d.info.data_id;
        v["port"] = d.info.port;
        v["unit"] = d.info.unit;
        v["state"] = d.state;
        v["reason"] = d.reason;
        v["time"] = d.time;
        v["t"] = static_cast<Json::Int64>(d.t);
        v["completed_at"] = d.completed_at;
        v["failed_at"] = d.failed_at;
        v["rounds"] = static_cast<Json::UInt64>(d.rounds);
        v["failures"] = static_cast<Json::UInt64>(d.failures);
        v["version"] = static_cast<Json::UInt64>(d.version);
        v["interval"] = interval_of(d);
        v["stale_after"] = stale_after(d);
        const double since = d.completed_at > 0 ? d.completed_at : started;
        const bool old = now - since > stale_after(d);
        // Failed and cached values are stale at once, completed ones by their age. A device still
        // waiting is not called stale, as completed_at is 0; its state already tells that nothing
        // has come.
        v["stale"] = d.state == "failed" || d.state == "cached" || (d.completed_at > 0 && old);
        return v;
    }

    void note_report(Device& d, double now) {
        if (d.last_report > 0) {
            d.spacing.push_back(now - d.last_report);
            // With 15 gaps kept, the median moves to a new poll rate once 8 of them are at that
            // rate.
            if (d.spacing.size() > 15) d.spacing.pop_front();
        }
        d.last_report = now;
    }

    bool host_allowed(const HttpRequest& req) const {
        // A page of another site that a name of its own points at this address
        // (DNS rebinding) names that site in Host: only this server's own literal
        // addresses and localhost are taken.
        const std::string host = req.header("host");
        // The last colon parts the port, since an IPv6 address has colons of its own: "[::1]:8080"
        // gives "[::1]" and "8080". A Host without a port is refused.
        const auto colon = host.rfind(':');
        if (colon == std::string::npos || colon + 1 == host.size()) return false;
        // server.port() is compared and not options.port, which may be 0 to ask for any free port.
        if (host.substr(colon + 1) != std::to_string(server.port())) return false;
        const std::string name = host.substr(0, colon);
        return name == "localhost" || is_ip_literal(name);
    }

    Handling handle(const HttpRequest& req);
    HttpResponse get_devices();
    HttpResponse get_document(const std::string& id);
    HttpResponse get_signals(const std::string& id);
    HttpResponse get_history(const std::string& id, const HttpRequest& req);
    Handling post_write(const std::string& id, const HttpRequest& req);
    HttpResponse get_alarms(const std::string& id, const HttpRequest& req);
    HttpResponse post_ack(const std::string& id, const HttpRequest& req);
    void expire_writes();
    void index_loop();
    void publish_round(Device& d, const Json::Value* changes, double now);
};

namespace {

// "/api/devices/ID/WHAT" into ID and WHAT.
bool device_path(const std::string& path, std::string& id, std::string& what) {
    static const std::string prefix = "/api/devices/";
    if (path.rfind(prefix, 0) != 0) return false;
    const std::string rest = path.substr(prefix.size());
    // Only the first slash after the ID splits, so WHAT may hold more: "/api/devices/7/alarms/ack"
    // gives "7" and "alarms/ack". Whether the ID is a number is left to the handlers.
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    id = rest.substr(0, slash);
    what = rest.substr(slash + 1);
    return true;
}

}  // namespace

Handling WebView::Impl::handle(const HttpRequest& req) {
    // Comes before any routing here, so the event stream and the answer that holds the token are
    // covered as well as the writes.
    if (!host_allowed(req))
        return Handling::answer(
            error_answer(403, "Host \"" + req.header("host") + "\" is not this server's address"));
    std::string id, what;
    const bool on_device = device_path(req.path, id, what);
    if (req.method == "POST") {
        if (on_device && what == "write") return post_write(id, req);
        if (on_device && what == "alarms/ack") return Handling::answer(post_ack(id, req));
        return Handling::answer(error_answer(405, "only writes are POSTed here"));
    }
    // HEAD takes the same routes as GET from here on.
    if (req.method != "GET" && req.method != "HEAD")
        return Handling::answer(error_answer(405, "method " + req.method + " is not served"));
    if (req.path == "/events") return Handling::stream();
    if (req.path == "/api/devices") return Handling::answer(get_devices());
    if (on_device) {
        if (what == "document") return Handling::answer(get_document(id));
        if (what == "history") return Handling::answer(get_history(id, req));
        if (what == "signals") return Handling::answer(get_signals(id));
        if (what == "alarms") return Handling::answer(get_alarms(id, req));
    }
    // Tried last and in the order they were added, so an extra route cannot take over a path
    // answered above. The first to return true wins, and an unknown WHAT of a device also gets
    // this far.
    for (const auto& route : extra_routes) {
        HttpResponse r;
        if (route(req.path, r)) return Handling::answer(std::move(r));
    }
    return Handling::answer(error_answer(404, "no such page: " + req.path));
}

HttpResponse WebView::Impl::get_devices() {
    Json::Value v(Json::objectValue);
    v["writes"] = options.allow_writes;
    // Another site's page cannot read this answer (no cross-origin grant), so the
    // token reaches only pages of this server.
    if (options.allow_writes) v["token"] = token;
    v["history"] = index != nullptr;
    const double now = now_seconds();
    v["now"] = now;
    v["tick"] = kTickSeconds;
    v["streams"] = static_cast<Json::UInt64>(server.figures().streams);
    if (index) {
        v["history_complete"] = index->complete();
        v["history_rows"] = static_cast<Json::UInt64>(index->rows());
        v["history_backlog_rows"] = static_cast<Json::UInt64>(index->backlog_rows());
        v["history_bytes"] = static_cast<Json::UInt64>(index->memory_bytes());
    }
    Json::Value& list = v["devices"] = Json::Value(Json::arrayValue);
    {
        // The index and the server are asked before the lock is taken, so a round report waits
        // only for the device list to be built.
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [key, d] : devices) list.append(device_json(d, now));
    }
    return json_answer(200, v);
}

HttpResponse WebView::Impl::get_document(const std::string& id_text) {
    unsigned int id = 0;
    std::shared_ptr<const std::string> doc;
    std::uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A text that is no id is treated as an unknown device, so id is looked up only after it
        // was parsed.
        auto it = parse_data_id(id_text, id) ? devices.find(id) : devices.end();
        if (it == devices.end()) return error_answer(404, "no device with data id " + id_text);
        // Pointer and version are read under one lock, so the header belongs to this very text. A
        // round that comes in meanwhile gives the device a new pointer and leaves this text as it
        // is.
        doc = it->second.document;
        version = it->second.version;
    }
    if (!doc) return error_answer(404, "data id " + id_text + " has no document yet");
    HttpResponse r;
    r.body = *doc;
    r.headers.emplace_back("X-Document-Version", std::to_string(version));
    return r;
}

HttpResponse WebView::Impl::get_signals(const std::string& id_text) {
    unsigned int id = 0;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = parse_data_id(id_text, id) ? devices.find(id) : devices.end();
    if (it == devices.end()) return error_answer(404, "no device with data id " + id_text);
    HttpResponse r;
    // Without a document yet there is no key set, and the answer is an empty object, not a 404.
    r.body = it->second.keys ? it->second.keys->signals : "{}";
    return r;
}

HttpResponse WebView::Impl::get_history(const std::string& id_text, const HttpRequest& req) {
    unsigned int id = 0;
    // What the last document says of the key, for when no row has it yet.
    enum class Live { none, numeric, other } live = Live::none;
    const std::string* key_p = req.param("key");
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = parse_data_id(id_text, id) ? devices.find(id) : devices.end();
        if (it == devices.end()) return error_answer(404, "no device with data id " + id_text);
        const Device& d = it->second;
        // Settled while the lock is held, since each round may change d.values. A missing key is
        // passed over here and refused below, so an unknown device is reported first.
        if (key_p != nullptr && d.keys) {
            const auto& keys = d.keys->keys;
            const auto at = std::find(keys.begin(), keys.end(), *key_p);
            if (at != keys.end())
                live = d.values[static_cast<std::size_t>(at - keys.begin())].numeric()
                           ? Live::numeric
                           : Live::other;
        }
    }
    if (key_p == nullptr || key_p->empty()) return error_answer(400, "history needs ?key=SIGNAL");
    const std::string key = *key_p;
    const auto now = static_cast<std::int64_t>(now_seconds());
    std::int64_t until = now, since = 0, points = static_cast<std::int64_t>(kDefaultPoints);
    const std::string* s = req.param("since");
    const std::string* u = req.param("until");
    const std::string* p = req.param("points");
    if ((u && !parse_whole(*u, until)) || (s && !parse_whole(*s, since)))
        return error_answer(400, "since and until are whole seconds since 1970-01-01 UTC");
    if (p &&
        (!parse_whole(*p, points) || points < 2 || points > static_cast<std::int64_t>(kMaxPoints)))
        return error_answer(400, "points is a whole number 2 to " + std::to_string(kMaxPoints));
    // Without since, the hour before until is taken: until=10000 gives since=6400. An until below
    // 3600 gives 0 and not a negative time.
    if (!s) since = until >= 3600 ? until - 3600 : 0;
    if (since > until)
        return error_answer(400, "since (" + std::to_string(since) + ") is after until (" +
                                     std::to_string(until) + ")");
    if (index == nullptr)
        return error_answer(404, "no history: tarvex-host poll runs with --history none");
    std::string json;
    // The index is asked without the lock. Only no_rows goes on past the switch; the other answers
    // return from it.
    switch (index->points(id, key, since, until, static_cast<std::size_t>(points), json)) {
        case HistoryIndex::Answer::ok: {
            HttpResponse r;
            r.body = std::move(json);
            return r;
        }
        case HistoryIndex::Answer::not_numeric:
            return error_answer(400, "\"" + key + "\" is not a numeric signal");
        case HistoryIndex::Answer::unknown_key:
            return error_answer(404,
                                "data id " + std::to_string(id) + " has no signal \"" + key + "\"");
        case HistoryIndex::Answer::no_rows: break;
    }
    // No row of this device yet: the live document tells a good key from a bad one.
    if (live == Live::none) {
        // While older rows are still being read, a key missing from the live document may yet turn
        // up, so the client is told to ask again. Once they are all in, the key counts as unknown.
        if (!index->complete())
            return error_answer(503, "the history is still being read; ask again shortly");
        return error_answer(404,
                            "data id " + std::to_string(id) + " has no signal \"" + key + "\"");
    }
    if (live != Live::numeric)
        return error_answer(400, "\"" + key + "\" is not a numeric signal");
    // The key is known and numeric but has no rows, so the client gets an empty series and no
    // error.
    Json::Value v(Json::objectValue);
    v["id"] = id;
    v["key"] = key;
    v["since"] = static_cast<Json::Int64>(since);
    v["until"] = static_cast<Json::Int64>(until);
    v["step"] = 0;
    v["complete"] = index->complete();
    v["points"] = Json::Value(Json::arrayValue);
    return json_answer(200, v);
}

// Checks switch, sender, device and body in turn and refuses directly. From make_deferred on, each
// path either finishes that answer itself or hands it to whoever will.
Handling WebView::Impl::post_write(const std::string& id_text, const HttpRequest& req) {
    if (!options.allow_writes)
        return Handling::answer(
            error_answer(403, "writes are off: tarvex-host poll runs without --allow-writes"));
    if (auto refusal = refuse_sender(req, token, "a write")) return Handling::answer(*refusal);
    WriteRequest w;
    {
        unsigned int id = 0;
        // Covers the lookup alone, so the body is parsed without holding up the rounds. Devices
        // are not removed once start has listed them, so the id stays good afterwards.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = parse_data_id(id_text, id) ? devices.find(id) : devices.end();
        if (it == devices.end())
            return Handling::answer(error_answer(404, "no device with data id " + id_text));
        w.data_id = id;
    }
    if (req.body_too_large)
        return Handling::answer(error_answer(413, "a write body is at most 16 KB"));
    Json::Value body;
    // Nesting beyond 16 levels is no write body.
    switch (read_json_object(req.body, 16, body)) {
        case JsonBody::Object: break;
        case JsonBody::TooDeep:
            return Handling::answer(error_answer(400,
                                                 "a write body is a flat JSON object: "
                                                 "{\"address\": A, \"values\": [V, ...]}; "
                                                 "this one is nested too deep"));
        case JsonBody::NotObject:
            return Handling::answer(
                error_answer(400, "a write is {\"address\": A, \"values\": [V, ...]}"));
    }
    // Indexing this non-const object adds a null member for a missing name, and the checks below
    // then refuse the null.
    const Json::Value& address = body["address"];
    const Json::Value& values = body["values"];
    if (!register_word(address, w.address))
        return Handling::answer(error_answer(400, "\"address\" must be a register 0 to 65535"));
    if (!values.isArray() || values.empty() || values.size() > kMaxWriteValues)
        return Handling::answer(error_answer(400, "\"values\" must hold 1 to 123 register values"));
    // The sum is taken in size_t, so it does not wrap at 16 bits. From address 65534 two values
    // fit, making 65536; a third is refused.
    if (w.address + values.size() > 65536)
        return Handling::answer(error_answer(400, "the registers written run past 65535"));
    for (const auto& v : values) {
        std::uint16_t word = 0;
        if (!register_word(v, word))
            return Handling::answer(
                error_answer(400, "a register value is a whole number 0 to 65535"));
        w.values.push_back(word);
    }

    auto answer = server.make_deferred();
    // Captures copies, because it may run on another thread after this function has returned.
    // Nothing sent gives 503 with the reason; a write that was sent gives 200 whatever its
    // outcome, which the body then tells.
    auto finish = [answer, w](bool sent, int outcome, const std::string& error) {
        Json::Value v(Json::objectValue);
        v["id"] = w.data_id;
        v["code"] = w.values.size() == 1 ? tarvex::kCodeWriteSingle : tarvex::kCodeWriteMultiple;
        v["address"] = w.address;
        v["count"] = static_cast<Json::UInt>(w.values.size());
        v["sent"] = sent;
        if (!sent) {
            v["error"] = "the write was not sent: " + (error.empty() ? "the line is down" : error);
            answer->finish(json_answer(503, v));
            return;
        }
        v["outcome"] = outcome;
        v["result"] = tarvex::write_outcome_text(outcome);
        if (!error.empty()) v["note"] = error;
        answer->finish(json_answer(200, v));
    };
    // Held to the end, so stop cannot empty the queue between the test of polling and push_back; a
    // write added after that would wait for nobody.
    std::lock_guard<std::mutex> lock(mutex);
    if (!polling) {
        // The -1 is not seen by the client, as finish leaves the outcome out when nothing was
        // sent.
        finish(false, -1, "polling has ended; nothing drives the device");
        return Handling::defer(answer);
    }
    if (write_queue) {
        // Runs with `mutex` held, so the queue must not call back into anything here that locks
        // it, such as round_completed. A false return is answered on this line, so a queue that
        // refuses a write must not call finish as well.
        if (!write_queue(w, finish)) finish(false, -1, "the queue of writes is full or closed");
        return Handling::defer(answer);
    }
    if (writes.size() >= kMaxQueuedWrites) {
        finish(false, -1, "too many writes are waiting; try again shortly");
        return Handling::defer(answer);
    }
    writes.push_back({w, answer, Clock::now()});
    return Handling::defer(answer);
}

HttpResponse WebView::Impl::get_alarms(const std::string& id_text, const HttpRequest& req) {
    unsigned int id = 0;
    // Only the set of ids is looked at, and that is fixed once start has filled it; what changes
    // under `mutex` is inside each Device.
    if (!parse_data_id(id_text, id) || devices.count(id) == 0)
        return error_answer(404, "no device with data id " + id_text);
    if (alarm_feed == nullptr) return error_answer(404, "no alarm journal in this view");
    const auto now = static_cast<std::int64_t>(now_seconds());
    alarms::EventQuery q;
    // Without parameters the answer covers the last day, 86400 seconds, and at most 200 events.
    std::int64_t since = now - 86400, until = now, limit = 200;
    const std::string* s = req.param("since");
    const std::string* u = req.param("until");
    const std::string* l = req.param("limit");
    if ((s && !parse_whole(*s, since)) || (u && !parse_whole(*u, until)))
        return error_answer(400, "since and until are whole seconds since 1970-01-01 UTC");
    if (l && (!parse_whole(*l, limit) || limit < 1 || limit > 5000))
        return error_answer(400, "limit is a whole number 1 to 5000");
    if (since > until)
        return error_answer(400, "since (" + std::to_string(since) + ") is after until (" +
                                     std::to_string(until) + ")");
    // The standing alarms are asked for by device alone; since and until narrow only the events.
    Json::Value v = alarms::standing_json(alarm_feed->standing(id), now);
    v["now"] = static_cast<Json::Int64>(now);
    v["since"] = static_cast<Json::Int64>(since);
    v["until"] = static_cast<Json::Int64>(until);
    q.since = since;
    q.until = until;
    // One more than asked tells whether the stretch holds more.
    q.limit = static_cast<std::size_t>(limit) + 1;
    std::vector<alarms::AlarmEvent> events;
    std::string error;
    Json::Value& list = v["events"] = Json::Value(Json::arrayValue);
    if (alarm_feed->events(id, q, events, error)) {
        // With limit=200 the feed is asked for 201 events. If all 201 come back, more is true and
        // the last is dropped, so the list never passes 200.
        v["more"] = events.size() > static_cast<std::size_t>(limit);
        if (events.size() > static_cast<std::size_t>(limit)) events.pop_back();
        for (const auto& e : events) list.append(alarms::event_json(e));
    } else {
        // A journal that cannot be read still gives 200: the standing alarms are sent, with an
        // empty event list and the reason beside it.
        v["events_error"] = error;
    }
    return json_answer(200, v);
}

HttpResponse WebView::Impl::post_ack(const std::string& id_text, const HttpRequest& req) {
    // An acknowledgement is kept in the journal as a write is sent to the unit: only from
    // this server's page, with this run's token.
    if (!options.allow_writes)
        return error_answer(
            403, "acknowledging needs writes: tarvex-host poll runs without --allow-writes");
    if (auto refusal = refuse_sender(req, token, "an acknowledgement")) return *refusal;
    unsigned int id = 0;
    if (!parse_data_id(id_text, id) || devices.count(id) == 0)
        return error_answer(404, "no device with data id " + id_text);
    if (alarm_feed == nullptr) return error_answer(404, "no alarm journal in this view");
    if (req.body_too_large) return error_answer(413, "an acknowledgement is at most 16 KB");
    Json::Value body;
    // The test for an object has to stand first, since looking up a member in another type of
    // value throws. who may be left out but must be a string if present. A body nested too deep
    // gets the same refusal as a malformed one.
    if (read_json_object(req.body, 4, body) != JsonBody::Object || !body["alarm"].isString() ||
        (body.isMember("who") && !body["who"].isString()))
        return error_answer(400, "an acknowledgement is {\"alarm\": NAME, \"who\": NAME}");
    const std::string alarm = body["alarm"].asString();
    std::string who = body.isMember("who") ? body["who"].asString() : "";
    // The name is shown and kept as it was typed, but not its control characters, and
    // not at any length.
    std::string clean;
    // Without the cast, bytes of UTF-8 text above 0x7f would be negative where char is signed, and
    // would be dropped as control characters.
    for (const char c : who)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
    // Covers a who that was left out, was empty or held nothing but control characters.
    if (clean.empty()) clean = "web view";
    // Measured after the cleaning and in bytes: 64 bytes hold 21 characters of three bytes each.
    if (clean.size() > 64 || alarm.size() > 512)
        return error_answer(400, "who is at most 64 bytes, the alarm at most 512");
    std::string error;
    // A refusal by the feed goes to the client as 409 with the feed's own text.
    if (!alarm_feed->acknowledge(id, alarm, clean, error)) return error_answer(409, error);
    Json::Value v(Json::objectValue);
    v["id"] = id;
    v["alarm"] = alarm;
    v["acknowledged_by"] = clean;
    return json_answer(200, v);
}

void WebView::Impl::expire_writes() {
    std::deque<PendingWrite> expired;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        // Writes are stamped and appended under `mutex`, so the front is the oldest and the loop
        // can stop at the first one still within its time.
        while (!writes.empty() && now - writes.front().queued > kWriteQueueWait) {
            expired.push_back(std::move(writes.front()));
            writes.pop_front();
        }
    }
    // Answered after the lock is released. These writes have left the queue, so run_writes can no
    // longer pick them up, and "not sent" stays true.
    for (auto& w : expired)
        w.answer->finish(
            error_answer(503, "the poll loop did not take the write; it was not sent"));
}

void WebView::Impl::index_loop() {
    // The rows saved before the start, read while the page answers and the rounds keep
    // their time: a history of a year takes minutes.
    index->run_backfill(stopping);
}

// Sends one of three forms: the changed members, the whole document when there is no set of
// changes, or the device's figures alone after a failure.
void WebView::Impl::publish_round(Device& d, const Json::Value* changes, double now) {
    // Under `mutex`.
    std::string text = "event: round\ndata: {\"device\":" + compact(device_json(d, now));
    if (changes != nullptr) {
        text += ",\"changes\":" + compact(*changes);
    } else if (d.document && d.state != "failed") {
        // The document goes in as raw text. In an event stream a line break ends the data field
        // and an empty line ends the event, so trailing breaks are cut; one inside the document
        // would split it, so it has to be a single line.
        std::string doc = *d.document;
        while (!doc.empty() && (doc.back() == '\n' || doc.back() == '\r')) doc.pop_back();
        text += ",\"document\":" + doc;
    }
    text += "}\n\n";
    server.broadcast(std::move(text));
}

WebView::WebView() : impl_(std::make_unique<Impl>()) {}

WebView::~WebView() { stop(); }

void WebView::route_writes(WriteQueue queue) { impl_->write_queue = std::move(queue); }

void WebView::add_routes(ExtraRoute route) { impl_->extra_routes.push_back(std::move(route)); }

void WebView::serve_alarms(alarms::AlarmFeed* feed) { impl_->alarm_feed = feed; }

// Works from the event alone: it takes no lock here, and an alarm of a device the view does not
// list is sent all the same.
void WebView::alarm_event(const alarms::AlarmEvent& event) {
    Json::Value v(Json::objectValue);
    v["device"] = event.data_id;
    v["event"] = alarms::event_json(event);
    impl_->server.broadcast("event: alarm\ndata: " + compact(v) + "\n\n");
}

ServerFigures WebView::server_figures() const { return impl_->server.figures(); }

WebView::TrendStatus WebView::trend_status() const {
    TrendStatus t;
    const HistoryIndex* index = impl_->index.get();
    if (index == nullptr) return t;
    t.present = true;
    t.bytes = index->memory_bytes();
    t.last_error = index->last_error();
    t.live_dropped = index->live_dropped();
    return t;
}

// Devices, index and static files are in place before the server starts, because its threads may
// read them at once. The backfill thread comes last, so a start that fails leaves no thread to
// join.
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
    // If a data id is listed twice, both share one entry and the later info stays.
    for (const auto& d : devices) m.devices[d.data_id].info = d;
    if (!options.history_path.empty() && options.decode) {
        std::set<unsigned int> ids;
        for (const auto& d : devices) ids.insert(d.data_id);
        m.index = std::make_unique<HistoryIndex>(options.history_path, ids, options.decode,
                                                 options.index_shape);
        m.options.decode = nullptr;  // the index's own, to let go of once the rows are read
        if (!m.index->open(error)) return false;
    }
    // The table ends at the entry whose path is null. Its "/index.html" is registered as "/" and
    // not under its own name.
    for (const Asset* a = kAssets; a->path != nullptr; ++a) {
        const std::string path = std::string(a->path) == "/index.html" ? "/" : a->path;
        m.server.add_static(path, a->content_type,
                            std::string(reinterpret_cast<const char*>(a->data), a->size));
    }
    // "retry: 1000" makes the browser wait one second before it reconnects. hello gives the host's
    // time and the tick period, so a page knows at once how long a silence is normal.
    m.server.set_greeting([] {
        return "retry: 1000\n\nevent: hello\ndata: {\"now\":" + std::to_string(now_seconds()) +
               ",\"tick\":" + std::to_string(kTickSeconds) + "}\n\n";
    });
    // Held by a shared pointer, so a copy of the ticker function goes on from the same time.
    auto next_tick = std::make_shared<double>(0);
    m.server.set_ticker([&m, next_tick] {
        // Stands before the early return, so waiting writes are checked at each call and not only
        // when a tick is due.
        m.expire_writes();
        const double now = now_seconds();
        // Calls come about a second apart. The next tick is set 1.95 s ahead, so a call 1.97 s
        // later still sends it; with a full 2 s it would slip to the call after, about 3 s from
        // the last tick.
        if (now < *next_tick) return;
        *next_tick = now + kTickSeconds - 0.05;
        // The keep-alive says the host is alive and what time it is there: a page that
        // hears none for a few seconds knows its values are not current.
        m.server.broadcast("event: tick\ndata: {\"now\":" + std::to_string(now) + "}\n\n");
    });
    // Headers are appended without looking for one of the same name, so a handler that set one of
    // these itself would have it listed twice.
    const auto decorate = [](HttpResponse& r) {
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        r.headers.emplace_back("X-Frame-Options", "DENY");
        r.headers.emplace_back(
            "Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        r.headers.emplace_back("Cache-Control", "no-store");
    };
    if (!m.server.start(
            options.address, options.port, options.limits,
            [&m](const HttpRequest& req) { return m.handle(req); }, decorate, error))
        return false;
    const bool v6 = options.address.find(':') != std::string::npos;
    m.url = "http://" + (v6 ? "[" + options.address + "]" : options.address) + ":" +
            std::to_string(m.server.port()) + "/";
    if (m.index) m.index_thread = std::thread([&m] { m.index_loop(); });
    return true;
}

std::string WebView::url() const { return impl_->url; }

void WebView::round_completed(unsigned int data_id, const std::string& document) {
    auto doc = std::make_shared<Json::Value>();
    {
        Json::CharReaderBuilder b;
        std::string why;
        std::istringstream in(document);
        bool ok = false;
        try {
            ok = Json::parseFromStream(b, in, doc.get(), &why);
        } catch (const std::exception&) {
            ok = false;
        }
        // Unreadable text becomes an empty object, which the other overload counts as a failed
        // round, so a parse error needs no path of its own.
        if (!ok || !doc->isObject()) *doc = Json::Value(Json::objectValue);
    }
    round_completed(data_id, std::make_shared<const std::string>(document), doc, false);
}

void WebView::round_completed(unsigned int data_id, std::shared_ptr<const std::string> text,
                              std::shared_ptr<const Json::Value> doc, bool replay) {
    Impl& m = *impl_;
    if (!doc || !doc->isObject() || doc->empty() || !text) {
        // Has to come before the lock below, as round_failed takes the same mutex and that one
        // cannot be locked twice by a thread.
        round_failed(data_id, "the round's signal document could not be read");
        return;
    }
    const double now = now_seconds();
    std::int64_t t = -1;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.devices.find(data_id);
        if (it == m.devices.end()) return;
        Impl::Device& d = it->second;
        // A replay is no report: the gap from it to the first real round would distort the
        // measured interval.
        if (!replay) m.note_report(d, now);
        // Changed members only, when the page holds the previous version.
        Json::Value changes(Json::objectValue);
        bool same_keys = d.keys && d.keys->keys.size() == doc->size();
        if (same_keys) {
            std::size_t i = 0;
            // Pointers into *doc are gathered first, and values are copied only after every name
            // has matched.
            std::vector<std::pair<std::size_t, const Json::Value*>> changed;
            for (auto k = doc->begin(); k != doc->end(); ++k, ++i) {
                if (!same_name(k, d.keys->keys[i])) {
                    same_keys = false;
                    break;
                }
                if (!d.values[i].same(*k)) changed.emplace_back(i, &*k);
            }
            if (same_keys) {
                // With A=1, B=2, C=3 stored, a round of 1, 5, 3 sends {"B":5} and replaces that
                // one value. A round that changes nothing sends an empty object, so the page still
                // gets the new version and times.
                for (const auto& [at, v] : changed) {
                    changes[d.keys->keys[at]] = *v;
                    d.values[at] = LastValue(*v);
                }
            }
        }
        if (!same_keys) {
            // Also the way of a device's first document, when it has no key set yet. The set held
            // until now still counts as used during this call, so it goes at a later one if no
            // other device has it.
            d.keys = m.key_set_of(*doc);
            d.values.clear();
            d.values.reserve(doc->size());
            for (auto k = doc->begin(); k != doc->end(); ++k) d.values.emplace_back(*k);
        }
        // The history's last record handed back at start is shown, but nothing was
        // measured: it is not current until a round completes.
        d.state = replay ? "cached" : "completed";
        d.reason = replay ? "the history's last record, handed back at start" : "";
        // doc points to a const value, so looking up a missing name gives null and adds nothing;
        // the time is then left empty.
        d.time = (*doc)["更新时间"].isString() ? (*doc)["更新时间"].asString() : "";
        d.t = local_seconds(d.time);
        t = d.t;
        if (!replay) {
            d.completed_at = now;
            ++d.rounds;
        }
        ++d.version;
        d.document = text;
        m.publish_round(d, same_keys ? &changes : nullptr, now);
    }
    // A replayed record came out of the history and is not added again. The call stands outside
    // the lock, so requests do not wait for the index.
    if (m.index && !replay) m.index->add_live(data_id, t, *doc);
}

// Leaves document, values and version as they were. The last good values can still be fetched, now
// marked stale, and the next good round can go out as changes against them.
void WebView::round_failed(unsigned int data_id, const std::string& reason) {
    Impl& m = *impl_;
    const double now = now_seconds();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.devices.find(data_id);
    if (it == m.devices.end()) return;
    Impl::Device& d = it->second;
    // A failed round counts for the spacing too, since that measures how often the device is
    // reported on, not how often it succeeds.
    m.note_report(d, now);
    d.state = "failed";
    d.reason = reason;
    d.failed_at = now;
    ++d.failures;
    m.publish_round(d, nullptr, now);
}

void WebView::run_writes(const WriteExecutor& execute) {
    Impl& m = *impl_;
    for (;;) {
        Impl::PendingWrite w;
        {
            // Held only to take one write, so requests can queue more while execute runs. The loop
            // goes on until it finds the queue empty, and so carries out those as well.
            std::lock_guard<std::mutex> lock(m.mutex);
            if (m.writes.empty()) return;
            // Once moved out under the lock, the write is out of reach of expire_writes and stop,
            // so only this loop answers it.
            w = std::move(m.writes.front());
            m.writes.pop_front();
        }
        WriteResult r;
        try {
            r = execute(w.request);
        } catch (const std::exception& e) {
            // The exception becomes an error text, so one failing write neither ends the loop nor
            // leaves its request suspended.
            r.error = e.what();
        }
        Json::Value v(Json::objectValue);
        v["id"] = w.request.data_id;
        v["code"] = w.request.values.size() == 1 ? tarvex::kCodeWriteSingle : tarvex::kCodeWriteMultiple;
        v["address"] = w.request.address;
        v["count"] = static_cast<Json::UInt>(w.request.values.size());
        // An empty error is the sole sign that the write went out, so execute has to leave it
        // empty for a write that was sent, whatever the unit answered.
        v["sent"] = r.error.empty();
        if (!r.error.empty()) {
            v["error"] = "the write was not sent: " + r.error;
            w.answer->finish(json_answer(503, v));
            continue;
        }
        v["outcome"] = r.outcome;
        v["result"] = tarvex::write_outcome_text(r.outcome);
        w.answer->finish(json_answer(200, v));
    }
}

void WebView::stop() {
    Impl& m = *impl_;
    std::deque<Impl::PendingWrite> dropped;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.polling = false;
        dropped.swap(m.writes);
    }
    // Finished while the server still runs, so the waiting clients can get this reason before
    // server.stop ends what is left.
    for (auto& w : dropped)
        w.answer->finish(error_answer(503, "polling has ended; the write was not sent"));
    // Lets only the first call go on to the join and the server. The destructor calls stop again
    // after an explicit one; it then finds no writes and returns here.
    if (m.stopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(m.index_mutex);
        m.index_cv.notify_all();
    }
    // Not joinable when there is no history or start failed earlier. stopping is already set by
    // now, and run_backfill was given it to watch.
    if (m.index_thread.joinable()) m.index_thread.join();
    m.server.stop();
}

}  // namespace web
