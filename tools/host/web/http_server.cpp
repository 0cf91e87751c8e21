/*
 * Serves HTTP through libmicrohttpd (MHD): its pool threads call back into one Impl, which gathers
 * each request and answers with a stored file, the handler's response, an event stream or a
 * deferred answer. A stream or deferred answer with nothing to send suspends its connection;
 * broadcast(), finish() or stop() resumes it, and MHD then calls the same callback again.
 * Suspending and resuming happen under the one mutex that also guards events, streams and sockets,
 * so no wake-up is lost. A timer thread cuts slow sockets and runs the ticker. Static files must
 * be added before start(), because requests read them without the lock.
 */
#include "http_server.h"

#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <microhttpd.h>
#include <zlib.h>
#include <brotli/encode.h>

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCompressFrom = 1024;  // smaller bodies gain less than the headers cost
constexpr int kFastEffort = 1;               // dynamic answers: brotli 4, gzip 3
constexpr int kBestEffort = 2;               // the page's own files, compressed once

// The cast to unsigned char matters: tolower() is undefined for the negative values a plain char
// can hold.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Matches by prefix, so a type with parameters, such as "text/html; charset=utf-8", counts too.
bool compressible(const std::string& type) {
    return type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
           type.rfind("application/javascript", 0) == 0;
}

// A 64-bit FNV-1a of the content: an ETag that changes with every byte.
std::string etag_of(const std::string& body) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : body) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // Sixteen hex digits and the terminator fit in 24 bytes; the zero padding keeps the tag's
    // length fixed.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

// Expects the name in lower case, because on_request() stores the names that way. An absent header
// and an empty one both come back as an empty string.
std::string HttpRequest::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// Null means the parameter is absent, which sets it apart from one given without a value. The
// pointer leads into the request's own map, so it must not outlive the request.
const std::string* HttpRequest::param(const std::string& name) const {
    const auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
}

// Prefers brotli over gzip whenever both are accepted, whatever their weights; a weight only
// matters when it is zero. "br;q=0, gzip" gives gzip, "gzip;q=1, br;q=0.1" gives br, and "*"
// selects nothing.
std::string choose_encoding(const std::string& accept_encoding) {
    bool br = false, gzip = false;
    std::size_t start = 0;
    const std::string text = lower(accept_encoding);
    // With <= an empty header is still one (empty) item, which matches no name. After the last
    // item start is size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        std::string name = item.substr(0, item.find(';'));
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        double q = 1;
        const auto qp = item.find("q=");
        if (qp != std::string::npos) q = std::atof(item.c_str() + qp + 2);
        if (q <= 0) continue;
        if (name == "br") br = true;
        if (name == "gzip") gzip = true;
    }
    return br ? "br" : gzip ? "gzip" : "";
}

// True only when `out` holds the complete compressed body; after false its contents mean nothing
// and the caller must send `in`. An unknown encoding is a failure too.
bool compress_body(const std::string& encoding, const std::string& in, std::string& out,
                   int effort) {
    if (encoding == "br") {
        const int quality = effort >= kBestEffort ? 9 : 4;
        // The size goes in as the room available and comes back as the bytes written, hence the
        // second resize. Zero means the input is too large for a bound to be given.
        std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
        if (size == 0) return false;
        out.resize(size);
        if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                   reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(&out[0])))
            return false;
        out.resize(size);
        return true;
    }
    if (encoding == "gzip") {
        z_stream z{};
        const int level = effort >= kBestEffort ? 9 : 3;
        // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of its own
        // format.
        if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        // The whole input is compressed in one deflate() call, so the buffer has to hold the worst
        // case from the start.
        out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        // Anything but Z_STREAM_END means the stream was not finished in that single call, and a
        // truncated body must not be sent.
        return rc == Z_STREAM_END;
    }
    return false;
}

// Held by a shared_ptr so that a deferred answer can keep a weak reference to it and find out
// whether the server still exists.
struct HttpServer::Impl {
    // What the server knows of a socket, from its start to its close.
    struct Socket {
        MHD_Connection* connection = nullptr;
        bool in_request = false;  // headers complete, being answered
        bool body_done = true;
        bool served =
            false;  // a request was answered: the next may come as slowly as idleness allows
        Clock::time_point waiting_since = Clock::now();  // for the request's bytes
    };

    // One open event stream. The MHD response owns it and releases it through free_stream();
    // `cursor` is the number of the last event copied into `pending`, and `pending` is the text
    // not yet handed to MHD.
    struct Stream {
        Impl* server = nullptr;
        MHD_Connection* connection = nullptr;
        std::uint64_t cursor = 0;
        std::string pending;
        bool suspended = false;
        bool closed = false;
    };

    // An answer that may be finished on another thread, before or after its connection is
    // suspended. `done` lets the first result win; `suspended` says that a resume is owed, so it
    // must be cleared together with each resume.
    struct DeferredAnswer : Deferred {
        // The answer may come after the server is gone (a write the session finishes
        // while it stops): then it goes nowhere.
        std::weak_ptr<Impl> server;
        MHD_Connection* connection = nullptr;
        bool suspended = false;
        bool done = false;
        HttpResponse response;
        void finish(HttpResponse r) override;
    };

    // Per request: the body as it comes, and a deferred answer once there is one.
    struct RequestState {
        HttpRequest request;
        std::shared_ptr<DeferredAnswer> deferred;
        // Set once the request is complete and dispatched, so that the handler runs once per
        // request.
        bool started = false;
    };

    struct StaticFile {
        std::string content_type;
        std::string etag;
        std::map<std::string, std::string> bodies;  // "" and each encoding
    };

    ServerLimits limits;
    Handler handler;
    Decorate decorate;
    // Read by the pool threads without the mutex, and MHD is given pointers into the bodies: it
    // must not change while the server runs.
    std::map<std::string, StaticFile> statics;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    int bound_port = 0;

    mutable std::mutex mutex;  // everything below
    std::function<std::string()> greeting;
    std::function<void()> ticker;
    // The latest events with their numbers, consecutive and oldest first; each stream reads them
    // at its own pace through its cursor.
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> events;
    std::uint64_t event_seq = 0;
    std::set<Stream*> streams;
    std::set<std::shared_ptr<DeferredAnswer>> deferreds;
    std::set<Socket*> sockets;
    // Set by stop() and not cleared again: from then on broadcasts are dropped, new streams are
    // refused and open ones end when their pending text is sent.
    bool stopping = false;
    ServerFigures figures;

    std::thread timer;
    std::condition_variable timer_cv;

    // These are C callbacks for MHD: `cls` is the Impl, or the Stream for the two stream
    // functions. `state` is MHD's slot for one request and holds the RequestState from the first
    // call to on_completed().
    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char*, const char* upload, std::size_t* upload_size,
                                 void** state);
    static void on_completed(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode);
    static void on_socket(void* cls, MHD_Connection* c, void** socket_context,
                          MHD_ConnectionNotificationCode code);
    static ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max);
    static void free_stream(void* cls);

    MHD_Result queue(MHD_Connection* c, const HttpRequest& req, HttpResponse r);
    MHD_Result queue_static(MHD_Connection* c, const HttpRequest& req, const StaticFile& f);
    MHD_Result open_stream(MHD_Connection* c, const HttpRequest& req);
    void sweep();
    void resume_all_locked();
};

void HttpServer::Impl::DeferredAnswer::finish(HttpResponse r) {
    // Taken before the lock and so released after it: the Impl, and the mutex in it, cannot go
    // away while the lock is held.
    const std::shared_ptr<Impl> alive = server.lock();
    if (!alive) return;
    std::lock_guard<std::mutex> lock(alive->mutex);
    // A second finish(), or one after the request was answered because of a stop, changes nothing.
    if (done) return;
    done = true;
    response = std::move(r);
    // If the connection is not suspended yet, storing the response is enough: on_request() looks
    // at `done` under the same mutex before it suspends.
    if (suspended) {
        suspended = false;
        MHD_resume_connection(connection);
    }
}

// Sends a response made for this request. It is decorated first, so the decoration can still
// affect the body, the type and the headers that are sent.
MHD_Result HttpServer::Impl::queue(MHD_Connection* c, const HttpRequest& req, HttpResponse r) {
    if (decorate) decorate(r);
    std::string body = std::move(r.body);
    std::string encoding;
    if (body.size() >= kCompressFrom && compressible(r.content_type)) {
        encoding = choose_encoding(req.header("accept-encoding"));
        std::string packed;
        // If compression fails the plain body goes out, and the encoding is cleared so that no
        // header claims otherwise.
        if (!encoding.empty() && compress_body(encoding, body, packed, kFastEffort))
            body = std::move(packed);
        else encoding.clear();
    }
    // MHD must copy the bytes, since `body` is gone when this function returns while sending goes
    // on later.
    MHD_Response* res =
        MHD_create_response_from_buffer(body.size(), &body[0], MHD_RESPMEM_MUST_COPY);
    if (res == nullptr) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", r.content_type.c_str());
    if (!encoding.empty()) MHD_add_response_header(res, "Content-Encoding", encoding.c_str());
    // Sent for the plain form as well: a cache has to know that another client may get different
    // bytes for the same address.
    if (compressible(r.content_type)) MHD_add_response_header(res, "Vary", "Accept-Encoding");
    for (const auto& [k, v] : r.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
    const MHD_Result rc = MHD_queue_response(c, static_cast<unsigned int>(r.status), res);
    // Gives up this function's reference only; a queued response is kept by MHD until it has been
    // sent.
    MHD_destroy_response(res);
    return rc;
}

// Answers from the bodies prepared by add_static(), so nothing is compressed here. When the
// client's copy is still current it gets a 304 without a body.
MHD_Result HttpServer::Impl::queue_static(MHD_Connection* c, const HttpRequest& req,
                                          const StaticFile& f) {
    std::string encoding = choose_encoding(req.header("accept-encoding"));
    // add_static() keeps an encoding only where it made the file smaller; otherwise the plain
    // body, which each file has, is sent.
    if (f.bodies.count(encoding) == 0) encoding.clear();
    // The ETag names the bytes sent, so it differs between encodings.
    const std::string etag =
        "\"" + f.etag + (encoding.empty() ? std::string() : "-" + encoding) + "\"";
    HttpResponse r;
    r.content_type = f.content_type;
    if (decorate) decorate(r);
    // A substring search, so the tag is also found in a list of several or behind a weak "W/"
    // prefix. The quotes are part of the tag, which keeps it from matching a piece of a longer
    // one.
    const bool same = req.header("if-none-match").find(etag) != std::string::npos;
    const std::string& body = f.bodies.at(encoding);
    // No copy is made: the bytes stay in `statics` for as long as the server can send them.
    MHD_Response* res =
        same ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
             : MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                               MHD_RESPMEM_PERSISTENT);
    if (res == nullptr) return MHD_NO;
    // The decoration's own Cache-Control is left out because files have their own rule, set below;
    // two of them would contradict each other.
    for (const auto& [k, v] : r.headers)
        if (lower(k) != "cache-control") MHD_add_response_header(res, k.c_str(), v.c_str());
    // Cached, but asked again each time: a new build of the program serves new files.
    MHD_add_response_header(res, "Cache-Control", "no-cache");
    MHD_add_response_header(res, "ETag", etag.c_str());
    MHD_add_response_header(res, "Vary", "Accept-Encoding");
    if (!same) {
        MHD_add_response_header(res, "Content-Type", f.content_type.c_str());
        if (!encoding.empty()) MHD_add_response_header(res, "Content-Encoding", encoding.c_str());
    }
    const MHD_Result rc = MHD_queue_response(c, same ? 304 : 200, res);
    MHD_destroy_response(res);
    return rc;
}

// Registers a stream and queues a response of unknown length that read_stream() fills for as long
// as the page stays. At the limit, or while stopping, the client gets a 503 with a time to retry.
MHD_Result HttpServer::Impl::open_stream(MHD_Connection* c, const HttpRequest& req) {
    auto* s = new Stream;
    s->server = this;
    s->connection = c;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || streams.size() >= limits.max_streams) {
            ++figures.streams_refused;
            delete s;
            HttpResponse r;
            r.status = 503;
            r.body = "{\"error\":\"too many open event streams (" +
                     std::to_string(limits.max_streams) + "); close a page or try again later\"}";
            r.headers.emplace_back("Retry-After", "10");
            return queue(c, req, std::move(r));
        }
        // Cursor and greeting are taken under one lock: the stream begins with the greeting and
        // goes on with the next broadcast. The greeting function runs with the mutex held, so it
        // must not call anything here that locks it, such as broadcast().
        s->cursor = event_seq;
        s->pending = greeting ? greeting() : std::string();
        streams.insert(s);
    }
    MHD_Response* res = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024, &Impl::read_stream, s, &Impl::free_stream);
    // Without a response nothing else would free the stream. Once there is one, its destruction
    // calls free_stream(), also when queueing fails.
    if (res == nullptr) {
        free_stream(s);
        return MHD_NO;
    }
    HttpResponse head;
    if (decorate) decorate(head);
    for (const auto& [k, v] : head.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
    MHD_add_response_header(res, "Content-Type", "text/event-stream");
    MHD_add_response_header(res, "X-Accel-Buffering", "no");
    const MHD_Result rc = MHD_queue_response(c, 200, res);
    MHD_destroy_response(res);
    return rc;
}

// MHD calls this for more bytes. Pending text is sent first; only when it is used up are newer
// events gathered, and when there are none the connection sleeps until broadcast() or stop()
// resumes it.
ssize_t HttpServer::Impl::read_stream(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* s = static_cast<Stream*>(cls);
    Impl& m = *s->server;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (s->pending.empty()) {
        if (m.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        // A gap between the cursor and the oldest event kept means some were lost. With the cursor
        // at 5 and events 9 to 20 kept, 9 > 6: the page is told to resync, the cursor moves to 8
        // and events 9 onwards follow.
        if (!m.events.empty() && m.events.front().first > s->cursor + 1) {
            // Further behind than the events kept: the page reads everything anew.
            s->pending = "event: resync\ndata: {}\n\n";
            s->cursor = m.events.front().first - 1;
        }
        for (const auto& [seq, text] : m.events) {
            if (seq <= s->cursor) continue;
            // Limits one batch to about 128 KiB per stream; the rest waits for a later call. An
            // event larger than that is still taken when `pending` is empty, or the stream would
            // never get past it.
            if (!s->pending.empty() && s->pending.size() + text->size() > 128 * 1024) break;
            s->pending += *text;
            s->cursor = seq;
        }
    }
    // Suspended with the mutex held: a broadcast comes either before the events were looked at or
    // after `suspended` is set, so it cannot slip in between and leave the stream asleep. Zero
    // tells MHD that there is no data now.
    if (s->pending.empty()) {
        s->suspended = true;
        MHD_suspend_connection(s->connection);
        return 0;
    }
    const std::size_t n = std::min(max, s->pending.size());
    std::memcpy(buf, s->pending.data(), n);
    // An event may be cut anywhere; the remainder stays in `pending` and goes first next time.
    s->pending.erase(0, n);
    return static_cast<ssize_t>(n);
}

// Removes the stream from the set before deleting it, under the lock, so that no broadcast can
// resume a freed one. The caller must not hold the mutex.
void HttpServer::Impl::free_stream(void* cls) {
    auto* s = static_cast<Stream*>(cls);
    {
        std::lock_guard<std::mutex> lock(s->server->mutex);
        s->server->streams.erase(s);
    }
    delete s;
}

// The caller holds the mutex. The flag is cleared with the resume, so a connection is not resumed
// twice before it has slept again.
void HttpServer::Impl::resume_all_locked() {
    for (Stream* s : streams) {
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
    }
}

// MHD calls this several times for one request: once with the headers, once for each piece of
// body, then with an upload size of zero when it is complete, and again after a deferred answer is
// resumed. The RequestState tells these calls apart.
MHD_Result HttpServer::Impl::on_request(void* cls, MHD_Connection* c, const char* url,
                                        const char* method, const char*, const char* upload,
                                        std::size_t* upload_size, void** state) {
    Impl& m = *static_cast<Impl*>(cls);
    auto* rs = static_cast<RequestState*>(*state);
    if (rs == nullptr) {
        rs = new RequestState;
        *state = rs;
        rs->request.method = method;
        rs->request.path = url;
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* into, MHD_ValueKind, const char* k, const char* v) {
                // Lower-case keys make lookups independent of the client's spelling; a header sent
                // twice keeps its last value.
                static_cast<HttpRequest*>(into)->headers[lower(k)] = v ? v : "";
                return MHD_YES;
            },
            &rs->request);
        MHD_get_connection_values(
            c, MHD_GET_ARGUMENT_KIND,
            [](void* into, MHD_ValueKind, const char* k, const char* v) {
                static_cast<HttpRequest*>(into)->query.emplace(k, v ? v : "");
                return MHD_YES;
            },
            &rs->request);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        std::lock_guard<std::mutex> lock(m.mutex);
        ++m.figures.requests;
        if (info != nullptr && info->socket_context != nullptr) {
            auto* sock = static_cast<Socket*>(info->socket_context);
            sock->in_request = true;
            // The body too must come within the read timeout of the request's start.
            sock->body_done = rs->request.method == "GET" || rs->request.method == "HEAD";
            sock->waiting_since = Clock::now();
        }
        // Returning without a response asks MHD to go on and deliver the body.
        return MHD_YES;
    }
    if (*upload_size != 0) {
        // A piece that would pass the limit is dropped and the request marked, but reading goes on
        // so that the handler can still answer. With a limit of 100, 60 bytes held and 50
        // arriving, the body stays at 60. Once marked, the body is not what the client sent.
        if (rs->request.body.size() + *upload_size > m.limits.max_body)
            rs->request.body_too_large = true;
        else rs->request.body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (rs->deferred) {
        std::unique_lock<std::mutex> lock(m.mutex);
        // Marked done here so that a finish() still to come finds the answer given and leaves the
        // response alone.
        if (!rs->deferred->done) {  // resumed by stop()
            rs->deferred->done = true;
            rs->deferred->response =
                HttpResponse{503, "application/json", "{\"error\":\"the server is stopping\"}", {}};
        }
        HttpResponse r = std::move(rs->deferred->response);
        m.deferreds.erase(rs->deferred);
        // Released before queue(), since compressing a large body under the lock would hold up
        // every stream and request.
        lock.unlock();
        return m.queue(c, rs->request, std::move(r));
    }
    if (rs->started) return MHD_YES;
    rs->started = true;
    {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        std::lock_guard<std::mutex> lock(m.mutex);
        if (info != nullptr && info->socket_context != nullptr)
            static_cast<Socket*>(info->socket_context)->body_done = true;
    }
    const HttpRequest& req = rs->request;
    // A static file takes precedence over the handler for GET and HEAD; other methods on the same
    // path reach the handler.
    if (req.method == "GET" || req.method == "HEAD") {
        const auto it = m.statics.find(req.path);
        if (it != m.statics.end()) return m.queue_static(c, req, it->second);
    }
    Handling h;
    // An exception must not pass through MHD's C code. The client learns only that the request
    // failed, not what the exception says.
    try {
        h = m.handler(req);
    } catch (const std::exception& e) {
        h = Handling::answer(HttpResponse{
            500, "application/json", "{\"error\":\"the request failed inside the server\"}", {}});
    }
    switch (h.kind) {
        case Handling::Kind::Answer: return m.queue(c, req, std::move(h.response));
        case Handling::Kind::Stream: return m.open_stream(c, req);
        case Handling::Kind::Defer: {
            // The cast is unchecked: a handler that defers must return the object it got from
            // make_deferred().
            auto d = std::static_pointer_cast<DeferredAnswer>(h.deferred);
            std::unique_lock<std::mutex> lock(m.mutex);
            rs->deferred = d;
            d->connection = c;
            // The answer was finished before the handler returned here: it is sent at once,
            // without suspending.
            if (d->done) {
                HttpResponse r = std::move(d->response);
                m.deferreds.erase(d);
                lock.unlock();
                return m.queue(c, req, std::move(r));
            }
            // stop() may already have resumed the deferred answers it found suspended; a
            // connection put to sleep now would not be woken by it.
            if (m.stopping) {
                d->done = true;
                m.deferreds.erase(d);
                lock.unlock();
                return m.queue(
                    c, req,
                    HttpResponse{
                        503, "application/json", "{\"error\":\"the server is stopping\"}", {}});
            }
            // Flag and suspension change under the lock finish() takes, so a finish() on another
            // thread resumes only a connection that is really suspended.
            d->suspended = true;
            MHD_suspend_connection(c);
            return MHD_YES;
        }
    }
    return MHD_NO;
}

// Called when a request ends, for whatever reason. It frees the request's state and starts the
// socket's wait for the next one, which sweep() measures.
void HttpServer::Impl::on_completed(void* cls, MHD_Connection* c, void** state,
                                    MHD_RequestTerminationCode) {
    Impl& m = *static_cast<Impl*>(cls);
    auto* rs = static_cast<RequestState*>(*state);
    if (rs != nullptr) {
        if (rs->deferred) {
            std::lock_guard<std::mutex> lock(m.mutex);
            m.deferreds.erase(rs->deferred);
        }
        delete rs;
        *state = nullptr;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    std::lock_guard<std::mutex> lock(m.mutex);
    if (info != nullptr && info->socket_context != nullptr) {
        auto* sock = static_cast<Socket*>(info->socket_context);
        sock->in_request = false;
        sock->body_done = true;
        sock->served = true;
        sock->waiting_since = Clock::now();
    }
}

// Keeps one Socket for each connection, from start to close. It is removed under the mutex that
// sweep() holds while walking the set, so sweep() does not meet a freed one.
void HttpServer::Impl::on_socket(void* cls, MHD_Connection* c, void** socket_context,
                                 MHD_ConnectionNotificationCode code) {
    Impl& m = *static_cast<Impl*>(cls);
    std::lock_guard<std::mutex> lock(m.mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* s = new Socket;
        s->connection = c;
        m.sockets.insert(s);
        *socket_context = s;
        ++m.figures.connections;
    } else {
        auto* s = static_cast<Socket*>(*socket_context);
        if (s != nullptr) {
            m.sockets.erase(s);
            delete s;
            *socket_context = nullptr;
        }
        if (m.figures.connections > 0) --m.figures.connections;
    }
}

// A connection that keeps a request's headers or body coming a line at a time never
// trips the idle timeout: it is cut once the request is older than the read timeout.
void HttpServer::Impl::sweep() {
    // With a read timeout of 10 s and an idle timeout of 60 s, a new connection has 10 s to
    // complete its headers, a body has 10 s from the end of its headers, and a connection that was
    // served before has 60 s for its next request.
    const auto first = std::chrono::seconds(limits.read_timeout_s);
    // A browser keeps its connection for the next request; that one must be complete
    // within the idle timeout, however its bytes trickle.
    const auto later = std::chrono::seconds(std::max(limits.read_timeout_s, limits.idle_timeout_s));
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    for (Socket* s : sockets) {
        // A request that is complete and being answered is not timed here, so slow handlers,
        // deferred answers and open streams are left alone.
        const bool awaiting = !s->in_request || !s->body_done;
        if (!awaiting || now - s->waiting_since < (s->served && !s->in_request ? later : first))
            continue;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(s->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) continue;
        // The socket stays MHD's to close; this only ends its traffic.
        ::shutdown(info->connect_fd, SHUT_RDWR);
        // Puts the start of the wait a day ahead, so the next sweeps do not cut and count the same
        // socket again while MHD is closing it.
        s->waiting_since = now + std::chrono::hours(24);
        ++figures.timed_out;
    }
}

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

// Compresses the file once, at best effort, so that requests only pick a form. Adding a path again
// replaces the earlier file.
void HttpServer::add_static(const std::string& path, const std::string& content_type,
                            std::string body) {
    Impl::StaticFile f;
    f.content_type = content_type;
    f.etag = etag_of(body);
    // A compressed form is kept only if it is smaller than the plain one.
    for (const char* enc : {"br", "gzip"}) {
        std::string packed;
        if (body.size() >= kCompressFrom && compress_body(enc, body, packed, kBestEffort) &&
            packed.size() < body.size())
            f.bodies[enc] = std::move(packed);
    }
    f.bodies[""] = std::move(body);
    impl_->statics[path] = std::move(f);
}

// Opens the listening socket itself, so that address errors can be reported in words, then starts
// MHD on it and last the timer. False leaves the reason in `error`.
bool HttpServer::start(const std::string& address, int port, const ServerLimits& limits,
                       Handler handler, Decorate decorate, std::string& error) {
    Impl& m = *impl_;
    m.limits = limits;
    m.handler = std::move(handler);
    m.decorate = std::move(decorate);

    // Each stream is a socket: make sure the process may hold as many as the cap says.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        const rlim_t want = static_cast<rlim_t>(limits.max_connections + 256);
        if (nofile.rlim_cur < want) {
            nofile.rlim_cur = std::min(want, nofile.rlim_max);
            setrlimit(RLIMIT_NOFILE, &nofile);
            // Read again to learn what was really granted, since raising the limit can fail.
            getrlimit(RLIMIT_NOFILE, &nofile);
        }
        // Reduces the limits to what the process may open, leaving 64 descriptors for other uses.
        // If 1000 connections are wanted and 512 descriptors allowed, 512 < 1064 gives 448
        // connections and at most 224 streams.
        if (nofile.rlim_cur < limits.max_connections + 64) {
            m.limits.max_connections = nofile.rlim_cur > 128 ? nofile.rlim_cur - 64 : 64;
            m.limits.max_streams = std::min(m.limits.max_streams, m.limits.max_connections / 2);
        }
    }

    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
            error = "cannot listen on " + address + ": not an IPv6 address";
            return false;
        }
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        // inet_pton() reads numeric addresses only and resolves no names, so this one name is
        // translated by hand.
        const std::string name = address == "localhost" ? "127.0.0.1" : address;
        if (inet_pton(AF_INET, name.c_str(), &a->sin_addr) != 1) {
            error = "cannot listen on " + address + ": not an IPv4 or IPv6 address";
            return false;
        }
        len = sizeof(sockaddr_in);
    }
    m.listen_fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (m.listen_fd < 0 ||
        setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(m.listen_fd, 512) != 0) {
        // The message is built before close(), which may change errno.
        error = "cannot listen on " + address + ":" + std::to_string(port) + " (" +
                std::strerror(errno) + ")";
        if (m.listen_fd >= 0) ::close(m.listen_fd);
        m.listen_fd = -1;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // Asks for the port really bound: with port 0 the system picks a free one, and port() reports
    // it.
    getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    m.bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // Every thread of the pool accepts on the one socket: none may block in accept().
    fcntl(m.listen_fd, F_SETFL, fcntl(m.listen_fd, F_GETFL) | O_NONBLOCK);
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_EPOLL;
    if (v6) flags |= MHD_USE_IPv6;
    m.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_request, &m, MHD_OPTION_LISTEN_SOCKET, m.listen_fd,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(m.limits.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(m.limits.max_connections),
        MHD_OPTION_CONNECTION_TIMEOUT, m.limits.idle_timeout_s, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::on_completed, &m, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_socket, &m,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(64 * 1024), MHD_OPTION_END);
    if (m.daemon == nullptr) {
        error = "cannot start the HTTP server on " + address + ":" + std::to_string(port);
        ::close(m.listen_fd);
        m.listen_fd = -1;
        return false;
    }
    // The ticker is copied under the lock and called without it, so it may call broadcast();
    // sweep() takes the lock itself. The ticker must not call stop(), which joins this very
    // thread.
    m.timer = std::thread([&m] {
        std::unique_lock<std::mutex> lock(m.mutex);
        while (!m.stopping) {
            m.timer_cv.wait_for(lock, std::chrono::seconds(1));
            if (m.stopping) break;
            auto tick = m.ticker;
            lock.unlock();
            m.sweep();
            if (tick) tick();
            lock.lock();
        }
    });
    return true;
}

int HttpServer::port() const { return impl_->bound_port; }

void HttpServer::set_greeting(std::function<std::string()> greeting) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->greeting = std::move(greeting);
}

void HttpServer::set_ticker(std::function<void()> tick) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->ticker = std::move(tick);
}

// Numbers the event and wakes the sleeping streams, which copy it on their own threads. The text
// is sent as it is, so it must be a complete event with its closing blank line. Old events are
// dropped however far behind a stream is; it notices the gap by the numbers.
void HttpServer::broadcast(std::string event) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.stopping) return;
    m.events.emplace_back(++m.event_seq, std::make_shared<const std::string>(std::move(event)));
    while (m.events.size() > m.limits.events_kept) m.events.pop_front();
    m.resume_all_locked();
}

// Registered at once, so that stop() can find it if its connection is suspended later. The answer
// holds the server weakly: keeping one does not keep the server alive.
std::shared_ptr<Deferred> HttpServer::make_deferred() {
    auto d = std::make_shared<Impl::DeferredAnswer>();
    d->server = impl_;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->deferreds.insert(d);
    return d;
}

ServerFigures HttpServer::figures() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ServerFigures f = impl_->figures;
    // Open streams are counted from the set at the time of asking; the other figures are running
    // counters.
    f.streams = impl_->streams.size();
    return f;
}

// The order matters: first the flag, so that woken streams end, then the resumes, then the timer,
// then the daemon. A second call, such as the destructor's after an explicit stop(), returns at
// once.
void HttpServer::stop() {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.stopping && m.daemon == nullptr) return;
        m.stopping = true;
        m.timer_cv.notify_all();
        // Every suspended connection must run again before the daemon may stop.
        m.resume_all_locked();
        for (const auto& d : m.deferreds) {
            if (d->suspended) {
                d->suspended = false;
                MHD_resume_connection(d->connection);
            }
        }
    }
    // Joined without the mutex, which the timer thread needs to see the flag and leave.
    if (m.timer.joinable()) m.timer.join();
    if (m.daemon != nullptr) {
        // Streams end at once when resumed; give them a moment to be told.
        for (int i = 0; i < 50; ++i) {
            {
                std::lock_guard<std::mutex> lock(m.mutex);
                bool asleep = false;
                for (Impl::Stream* s : m.streams) asleep = asleep || s->suspended;
                // Waits at most 50 times 10 ms, half a second, and less once no stream is
                // suspended.
                if (m.streams.empty() || !asleep) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            // A stream that suspended again after the last resume is woken once more.
            std::lock_guard<std::mutex> lock(m.mutex);
            m.resume_all_locked();
        }
        MHD_stop_daemon(m.daemon);
        m.daemon = nullptr;
    }
    if (m.listen_fd >= 0) {
        ::close(m.listen_fd);
        m.listen_fd = -1;
    }
}

}  // namespace web
