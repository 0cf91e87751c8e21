#pragma once
// Real servers for the output tests, each on a free loopback port in a scratch folder:
// Debian's mosquitto (and its tools), Prometheus, and openssl for a test CA. A server that
// is not installed fails the test with the command that installs it.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/scratch.h"

struct mosquitto;
struct mosquitto_message;

namespace outputs_test {

namespace fs = std::filesystem;

using tarvex_test::Scratch;

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
// A free loopback port for a server to take: TCP, or UDP with SOCK_DGRAM.
int free_port(int type = SOCK_STREAM);
// Whether something accepts connections on 127.0.0.1:port within `limit`.
bool wait_listening(int port, std::chrono::milliseconds limit);

// Runs a program to its end (at most `limit`); its output goes to `log`. The exit status,
// or -1 when it had to be killed.
int run_program(const std::vector<std::string>& argv, const fs::path& log,
                std::chrono::seconds limit = std::chrono::seconds(30), const fs::path& input = {});

// A program running in the background, killed (SIGKILL) and reaped on destruction.
class Process {
public:
    ~Process();
    bool start(const std::vector<std::string>& argv, const fs::path& log);
    void signal(int sig);
    // The exit status once it ends within `limit`; -1 when killed by a signal or still running.
    int wait(std::chrono::milliseconds limit);
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// "" when `program` can be run, else a message saying how to install it.
std::string missing_program(const std::string& program, const std::string& package);

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

// A CA, a server certificate for 127.0.0.1 and localhost, and a client certificate.
struct Certificates {
    fs::path ca, server_cert, server_key, client_cert, client_key, other_ca;
};
bool make_certificates(const fs::path& dir, Certificates& out, std::string& why);

struct BrokerOptions {
    bool persistence = false;
    std::string user;  // with a password: anonymous clients are refused
    std::string password;
    const Certificates* tls = nullptr;  // a TLS listener that requires client certificates
};

// A real Prometheus scraping 127.0.0.1:target_port/metrics every second, its storage in `dir`.
class Prometheus {
public:
    bool start(const fs::path& dir, int target_port, std::string& why);
    int port() const { return port_; }
    // The value of an instant query's single result; empty when it has none (yet).
    std::string query(const std::string& promql, std::string& why) const;

private:
    Process process_;
    fs::path dir_;
    int port_ = 0;
};

class Broker {
public:
    ~Broker();
    // Writes its configuration and starts it; keeps the port across restarts.
    bool start(const fs::path& dir, const BrokerOptions& options, std::string& why);
    void stop();  // SIGTERM: a clean stop, persistence saved
    bool restart(std::string& why);
    int port() const { return port_; }
    std::string url() const;

private:
    bool launch(std::string& why);
    fs::path dir_;
    BrokerOptions options_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A test's own MQTT client: records every message it receives, retained or not.
class Listener {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };
    ~Listener();
    // `persistent`: a session the broker keeps (and fills) while the listener is away.
    bool connect(int port, const std::string& topic, std::string& why, bool persistent = false,
                 const std::string& client_id = "tarvex-test-listener",
                 const Certificates* tls = nullptr);
    void disconnect();
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);

    std::vector<Message> messages() const;
    // The last message on each topic (retained or live); an empty payload removes it.
    std::map<std::string, std::string> last() const;
    // Waits until `done` holds for the messages so far.
    bool wait(const std::function<bool(const std::vector<Message>&)>& done,
              std::chrono::milliseconds limit);

private:
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);
    static void on_connect(mosquitto*, void* self, int rc);
    mosquitto* mosq_ = nullptr;
    std::string topic_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

}  // namespace outputs_test
