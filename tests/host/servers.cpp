#include "servers.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>

#include <httplib.h>
#include <fstream>
#include <functional>
#include <json/reader.h>
#include <sstream>
#include <thread>

extern char** environ;

namespace outputs_test {

using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose a port, which getsockname then reads. The socket is
// closed before returning so that the server can bind the number itself. `type` matters because
// TCP and UDP ports are separate; a failure gives 0.
int free_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Tries to connect every 20 ms, each time with a new socket, since one whose connect failed cannot
// portably be used again. True says that something accepts on the port, not that it is ready to
// answer requests.
bool wait_listening(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

namespace {

// Starts argv[0], looked up on PATH, and returns its pid, or -1 if it could not be started. The
// caller has to wait for the child, or it stays a zombie.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, const fs::path& input = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in order: descriptor 2 is copied from 1, so 1 must already be the log.
    // Appending lets several runs share one log.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // With no input given the program reads an end of file, so one that asks a question does not
    // hang on the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY,
                                     0);
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which outlive the call; the list must end with a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error rather than setting errno, and leaves the pid unspecified on
    // failure, hence the explicit -1.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Polls for the child's end and gives its exit code. A child ended by a signal, one past the limit
// and a failed waitpid all give -1, so the callers can only tell success from the rest.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        // Past the limit the child is killed and then waited for without WNOHANG, which removes it
        // from the process table before returning.
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

// Runs a program to its end; -1 also stands for one that never started. Unlike `Process::wait`, it
// does not leave the program running past the limit.
int run_program(const std::vector<std::string>& argv, const fs::path& log,
                std::chrono::seconds limit, const fs::path& input) {
    const pid_t pid = spawn(argv, log, input);
    if (pid < 0) return -1;
    return wait_for(pid, limit);
}

Process::~Process() {
    // The check matters beyond tidiness: kill with 0 or -1 would signal the test's own process
    // group or every process it may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// The pid held is simply replaced, so an earlier child must have been waited for before starting
// another.
bool Process::start(const std::vector<std::string>& argv, const fs::path& log) {
    pid_ = spawn(argv, log);
    return pid_ > 0;
}

void Process::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

// At the limit this returns -1 and leaves the child running, so a test can signal it and wait
// again. Once the child has ended, its status is kept and later calls return it at once.
int Process::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The child is reaped and its pid may be given to another process; forgetting it keeps
            // `signal` and the destructor from hitting that one.
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// An empty answer means the program was found, so the callers put the result straight into `why`
// and go on when it is empty. The sbin directories are searched because an ordinary user's PATH
// often lacks them.
std::string missing_program(const std::string& program, const std::string& package) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return "";
    return program + " is not installed: the test needs Debian's " + package +
           " (bash scripts/setup-outputs.sh installs it)";
}

// A file that cannot be opened reads as empty, so a missing log merely leaves an error message
// shorter.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Makes a CA with a server and a client certificate signed by it, and a second CA that signed
// neither, for tests where trust must fail.
bool make_certificates(const fs::path& dir, Certificates& out, std::string& why) {
    why = missing_program("openssl", "openssl");
    if (!why.empty()) return false;
    fs::create_directories(dir);
    const fs::path log = dir / "openssl.log";
    // Only builds the command line; the loop below runs it.
    const auto key = [&](const fs::path& p) {
        return std::vector<std::string>{"openssl", "genpkey",  "-algorithm",
                                        "EC",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-out",    p.string()};
    };
    Certificates c;
    c.ca = dir / "ca.crt";
    c.server_cert = dir / "server.crt";
    c.server_key = dir / "server.key";
    c.client_cert = dir / "client.crt";
    c.client_key = dir / "client.key";
    c.other_ca = dir / "other-ca.crt";
    const fs::path ca_key = dir / "ca.key", other_key = dir / "other-ca.key";
    write_text(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    write_text(dir / "client.ext", "extendedKeyUsage=clientAuth\n");
    // The order counts: a key comes before the request or certificate made with it, and the CA
    // before what it signs.
    const std::vector<std::vector<std::string>> steps = {
        key(ca_key),
        {"openssl", "req", "-x509", "-new", "-key", ca_key.string(), "-subj", "/CN=tarvex test CA",
         "-days", "2", "-out", c.ca.string()},
        key(other_key),
        {"openssl", "req", "-x509", "-new", "-key", other_key.string(), "-subj", "/CN=another CA",
         "-days", "2", "-out", c.other_ca.string()},
        key(c.server_key),
        {"openssl", "req", "-new", "-key", c.server_key.string(), "-subj", "/CN=localhost", "-out",
         (dir / "server.csr").string()},
        {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", c.ca.string(),
         "-CAkey", ca_key.string(), "-CAcreateserial", "-days", "2", "-extfile",
         (dir / "server.ext").string(), "-out", c.server_cert.string()},
        key(c.client_key),
        {"openssl", "req", "-new", "-key", c.client_key.string(), "-subj", "/CN=tarvex-host",
         "-out", (dir / "client.csr").string()},
        {"openssl", "x509", "-req", "-in", (dir / "client.csr").string(), "-CA", c.ca.string(),
         "-CAkey", ca_key.string(), "-CAcreateserial", "-days", "2", "-extfile",
         (dir / "client.ext").string(), "-out", c.client_cert.string()},
    };
    for (const auto& s : steps) {
        if (run_program(s, log) != 0) {
            why = "openssl failed: " + read_text(log);
            return false;
        }
    }
    // Handed over only after the last step, so a failure leaves the caller's `out` as it was.
    out = c;
    return true;
}

bool Prometheus::start(const fs::path& dir, int target_port, std::string& why) {
    why = missing_program("prometheus", "prometheus");
    if (!why.empty()) return false;
    dir_ = dir;
    fs::create_directories(dir_ / "data");
    port_ = free_port();
    // Scraping each second lets a test see a new figure soon; the usual interval of a minute would
    // make it wait.
    write_text(dir_ / "prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "scrape_configs:\n  - job_name: tarvex\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(target_port) + "']\n");
    if (!process_.start({"prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
                         "--storage.tsdb.path=" + (dir_ / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                        dir_ / "prometheus.log")) {
        why = "cannot start prometheus";
        return false;
    }
    if (!wait_listening(port_, 15s)) {
        why = "prometheus did not listen: " + read_text(dir_ / "prometheus.log");
        return false;
    }
    return true;
}

Broker::~Broker() { stop(); }

std::string Broker::url() const {
    return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
}

// Writes the whole configuration before launching, with the port chosen here once, so that
// `restart` comes back on the same port with the same settings.
bool Broker::start(const fs::path& dir, const BrokerOptions& options, std::string& why) {
    why = missing_program("mosquitto", "mosquitto");
    if (!why.empty()) return false;
    dir_ = dir;
    options_ = options;
    fs::create_directories(dir_);
    port_ = free_port();
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    // Started by root, mosquitto would become its own user, who cannot read the test's files.
    if (const passwd* pw = ::getpwuid(::getuid()))
        conf += std::string("user ") + pw->pw_name + "\n";
    conf += "log_dest file " + (dir_ / "mosquitto.log").string() + "\n";
    conf += "log_type all\n";
    if (options.persistence) {
        conf += "persistence true\npersistence_location " + dir_.string() + "/\n";
        conf += "autosave_interval 1\n";
    }
    // With a user named, anonymous clients are refused. The password file must exist before the
    // broker starts, so it is made here, with -c creating it anew and -b taking the password from
    // the command line.
    if (!options.user.empty()) {
        const fs::path pw = dir_ / "passwords";
        if (run_program(
                {"mosquitto_passwd", "-b", "-c", pw.string(), options.user, options.password},
                dir_ / "passwd.log") != 0) {
            why = "mosquitto_passwd failed: " + read_text(dir_ / "passwd.log");
            return false;
        }
        conf += "allow_anonymous false\npassword_file " + pw.string() + "\n";
    } else {
        conf += "allow_anonymous true\n";
    }
    // Besides showing its own certificate, the broker then demands one from each client, signed by
    // the same CA.
    if (options.tls) {
        conf += "cafile " + options.tls->ca.string() + "\n";
        conf += "certfile " + options.tls->server_cert.string() + "\n";
        conf += "keyfile " + options.tls->server_key.string() + "\n";
        conf += "require_certificate true\n";
    }
    write_text(dir_ / "mosquitto.conf", conf);
    return launch(why);
}

bool Broker::launch(std::string& why) {
    pid_ = spawn({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "stderr.log");
    if (pid_ < 0) {
        why = "cannot start mosquitto";
        return false;
    }
    if (!wait_listening(port_, 5s)) {
        why = "mosquitto did not listen on 127.0.0.1:" + std::to_string(port_) + ": " +
              read_text(dir_ / "stderr.log") + read_text(dir_ / "mosquitto.log");
        // Called after the logs are read into `why`; a failed launch leaves no broker behind.
        stop();
        return false;
    }
    return true;
}

// SIGTERM lets mosquitto save its persistent state before it ends; only after 5 seconds does
// `wait_for` kill it. Forgetting the pid makes a second call, such as the destructor's, do
// nothing.
void Broker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_for(pid_, 5s);
    pid_ = -1;
}

bool Broker::restart(std::string& why) {
    stop();
    return launch(why);
}

// Returns the value as text and takes exactly one series as an answer: none or several give an
// empty string, with the count and the reply in `why`.
std::string Prometheus::query(const std::string& promql, std::string& why) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(5, 0);
    const auto res =
        client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!res || res->status != 200) {
        why = "the query API did not answer";
        return "";
    }
    Json::Value v;
    Json::CharReaderBuilder b;
    std::istringstream in(res->body);
    if (!Json::parseFromStream(b, in, &v, &why)) return "";
    // jsoncpp gives null for a member that is absent, so an error reply ends in the array check
    // below.
    const Json::Value& result = v["data"]["result"];
    if (!result.isArray() || result.size() != 1) {
        why = "the query gave " + std::to_string(result.size()) + " results: " + res->body;
        return "";
    }
    // Prometheus gives a sample as a pair of time and value, the value being a string at index 1.
    return result[0]["value"][1].asString();
}

Listener::~Listener() { disconnect(); }

// Subscribing here rather than once in `connect` renews the subscription after each reconnect, for
// instance when the broker is restarted.
void Listener::on_connect(mosquitto* m, void* self_ptr, int rc) {
    auto* self = static_cast<Listener*>(self_ptr);
    if (rc == 0) mosquitto_subscribe(m, nullptr, self->topic_.c_str(), 1);
}

// The library frees the message after this returns, so topic and payload are copied. An empty
// message may have a null payload, which is read with length 0.
void Listener::on_message(mosquitto*, void* self_ptr, const mosquitto_message* m) {
    auto* self = static_cast<Listener*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload),
                     m->payload ? static_cast<std::size_t>(m->payloadlen) : 0),
         m->retain});
    self->cv_.notify_all();
}

bool Listener::connect(int port, const std::string& topic, std::string& why, bool persistent,
                       const std::string& client_id, const Certificates* tls) {
    mosquitto_lib_init();
    topic_ = topic;
    // The third argument asks for a clean session. A persistent listener refuses it, so the broker
    // keeps its subscription and queued messages under the client id while it is away.
    mosq_ = mosquitto_new(client_id.c_str(), !persistent, this);
    mosquitto_connect_callback_set(mosq_, &Listener::on_connect);
    mosquitto_message_callback_set(mosq_, &Listener::on_message);
    // Set when the broker confirms the subscription; what a test publishes after `connect` returns
    // can therefore not come too early to be heard.
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self_ptr, int, int, const int*) {
        auto* self = static_cast<Listener*>(self_ptr);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->subscribed_ = true;
        self->cv_.notify_all();
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // The certificates have to be set before connecting, as the TLS handshake is part of it.
    if (tls && mosquitto_tls_set(mosq_, tls->ca.c_str(), nullptr, tls->client_cert.c_str(),
                                 tls->client_key.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
        why = "the test's listener cannot use the certificates";
        return false;
    }
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        why = "the test's listener cannot connect to 127.0.0.1:" + std::to_string(port);
        return false;
    }
    mosquitto_loop_start(mosq_);
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping too, so a confirmation that came before the lock
    // was taken is not missed.
    if (!cv_.wait_for(lock, 5s, [this] { return subscribed_; })) {
        why = "the test's listener got no subscription";
        return false;
    }
    return true;
}

// The order is needed: disconnecting lets the network thread finish, loop_stop without force waits
// for it, and only then may the object it uses be destroyed. The null check allows a second call.
void Listener::disconnect() {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

// True means the library took the message; at QoS 1 the broker's acknowledgement comes later.
bool Listener::publish(const std::string& topic, const std::string& payload, bool retain) {
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
}

std::vector<Listener::Message> Listener::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Replays the messages in order, keeping the newest for each topic. An empty payload removes the
// topic, as it clears a retained message in MQTT: "1", "2", "" leaves nothing.
std::map<std::string, std::string> Listener::last() const {
    std::map<std::string, std::string> out;
    for (const auto& m : messages()) {
        if (m.payload.empty()) out.erase(m.topic);
        else out[m.topic] = m.payload;
    }
    return out;
}

// `done` runs with the mutex held, so it must use the list it is given; calling `messages` or
// `last` from it would deadlock. It sees everything since the start, so messages already received
// count.
bool Listener::wait(const std::function<bool(const std::vector<Message>&)>& done,
                    std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(messages_); });
}

}  // namespace outputs_test
