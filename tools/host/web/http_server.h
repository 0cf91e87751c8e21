#pragma once
// The live view's HTTP server: event-driven (libmicrohttpd's epoll loop on a few
// threads), so that hundreds of open event streams and slow or half-open connections
// cost a socket each and never a thread. Event streams wait suspended and are woken per
// event; a request whose answer must wait (a register write behind the poll loop) is
// suspended the same way. Headers and bodies must arrive within the read timeout, an
// idle connection is closed after the idle timeout, and new event streams beyond a cap
// get 503.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web {

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool body_too_large = false;

    std::string header(const std::string& lower_name) const;
    const std::string* param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An answer given later, from any thread.
class Deferred {
public:
    virtual ~Deferred() = default;
    virtual void finish(HttpResponse response) = 0;
};

struct Handling {
    enum class Kind { Answer, Defer, Stream } kind = Kind::Answer;
    HttpResponse response;
    std::shared_ptr<Deferred> deferred;

    static Handling answer(HttpResponse r) {
        Handling h;
        h.response = std::move(r);
        return h;
    }
    static Handling defer(std::shared_ptr<Deferred> d) {
        Handling h;
        h.kind = Kind::Defer;
        h.deferred = std::move(d);
        return h;
    }
    static Handling stream() {
        Handling h;
        h.kind = Kind::Stream;
        return h;
    }
};

struct ServerLimits {
    std::size_t max_connections = 1200;  // every socket, streams included
    std::size_t max_streams = 600;       // event streams; the next one gets 503
    unsigned int read_timeout_s = 10;    // a request's headers and body, from its start
    unsigned int idle_timeout_s = 30;    // no byte either way on a connection
    std::size_t max_body = 16 * 1024;
    unsigned int threads = 4;
    std::size_t events_kept = 256;  // a stream further behind is told to resync
};

struct ServerFigures {
    std::size_t connections = 0;
    std::size_t streams = 0;
    std::uint64_t streams_refused = 0;
    std::uint64_t timed_out = 0;  // connections closed for a request that did not arrive in time
    std::uint64_t requests = 0;
};

class HttpServer {
public:
    using Handler = std::function<Handling(const HttpRequest&)>;
    // Headers every answer carries (security policy and the like).
    using Decorate = std::function<void(HttpResponse&)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // A file served as it is, with an ETag and compressed once, before start().
    void add_static(const std::string& path, const std::string& content_type, std::string body);

    // Binds address:port (0: any free port) and serves; false with a reason.
    bool start(const std::string& address, int port, const ServerLimits& limits, Handler handler,
               Decorate decorate, std::string& error);
    int port() const;

    // Text every new event stream begins with.
    void set_greeting(std::function<std::string()> greeting);
    // Called about once a second on the server's own timer thread.
    void set_ticker(std::function<void()> tick);

    // Sends an event ("event: NAME\ndata: ...\n\n" text) to every open stream.
    void broadcast(std::string event);
    std::shared_ptr<Deferred> make_deferred();

    ServerFigures figures() const;
    // Ends every stream and deferred answer and stops serving.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Compresses a body for a client's Accept-Encoding at a fast setting; the chosen
// encoding ("br", "gzip") or empty when it is sent as it is.
std::string choose_encoding(const std::string& accept_encoding);
bool compress_body(const std::string& encoding, const std::string& in, std::string& out,
                   int effort);

}  // namespace web
