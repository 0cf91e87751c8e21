#pragma once
// One connection to an MQTT broker (libmosquitto, driven by a network thread of its own)
// behind a bounded backlog: publish() never waits for the network. Messages go out with
// QoS 1 while the broker is there and wait in the backlog while it is not; the connection
// comes back by itself, with a growing delay, whatever ended it. A snapshot (a state, an
// availability, a config) replaces the one of the same topic still waiting, so a long
// outage leaves one of each, the newest; what the backlog cannot hold beside them is
// dropped and counted, the oldest first.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mqtt_url.h"

struct mosquitto;
struct mosquitto_message;

namespace bench {

struct MqttSettings {
    MqttUrl url;
    std::string ca_file;    // mqtts: the CA that signed the broker's certificate; else the OS's
    std::string cert_file;  // a client certificate and its key, for brokers that ask for one
    std::string key_file;
    std::string user;
    std::string password;                   // read from a file; never shown
    std::size_t backlog = 10000;            // messages waiting for the broker at most
    std::size_t backlog_bytes = 64u << 20;  // and their topics and payloads at most
    int keepalive_s = 30;
    int reconnect_max_s = 30;  // the delay between attempts grows up to this
};

class MqttClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = true;
        // A later message on the same topic makes it worthless (a round's state, a config):
        // it replaces the one still waiting instead of queueing behind it.
        bool superseded_by_later = false;
    };
    struct Counts {
        std::uint64_t published = 0;  // acknowledged by the broker
        std::uint64_t dropped = 0;    // never sent: backlog full, refused, or left at stop
        std::uint64_t superseded = 0;  // replaced while waiting by a newer one of its topic
        std::uint64_t reconnects = 0;
        std::size_t queued = 0;  // waiting or sent and not yet acknowledged
        bool connected = false;
    };
    using Print = std::function<void(const std::string&)>;
    using Receive = std::function<void(const std::string& topic, const std::string& payload)>;

    // `who` names the connection in console lines ("mqtt data id 1001").
    MqttClient(MqttSettings settings, std::string client_id, std::string who, Print print);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Before start(): the message the broker publishes when the connection dies (retained),
    // and topics subscribed on every connect. Retained messages on them are ignored: a
    // command left on the broker must not run again at each start.
    void set_will(const std::string& topic, const std::string& payload);
    void subscribe(const std::string& topic, Receive receive);
    // Called on the client's thread whenever its counts or its connection change.
    void on_change(std::function<void()> changed);
    // Called on the client's thread after every connection the broker took (the first and
    // each one after a loss), once the subscriptions are asked for: a broker that lost its
    // retained messages gets them again from here.
    void on_connected(std::function<void()> connected);

    // Connects and waits up to `wait` for the broker's answer. False with one line in
    // `error` when the connection cannot work however often it is tried: the broker
    // refused the login, the TLS set-up failed, or a broker that speaks only TLS was
    // reached over plain MQTT. A broker that cannot be reached yet is no reason: the
    // client keeps trying.
    bool start(std::chrono::milliseconds wait, std::string& error);

    void publish(Message message);
    // Runs `task` on the client's thread once every message queued before it has gone to
    // the network layer.
    void run_task(std::function<void()> task);

    // Queues `last`, gives everything queued up to `drain` to be acknowledged, then
    // disconnects cleanly. What was not delivered is counted as dropped and returned.
    std::size_t stop(Message last, std::chrono::milliseconds drain);
    // The same for many connections at once (a site's, one per unit): one `drain` for all
    // of them and their threads stopped side by side, so that the stop takes as long as
    // one connection's, not their sum. `last[i]` is clients[i]'s.
    static std::size_t stop_all(const std::vector<MqttClient*>& clients,
                                std::vector<Message> last, std::chrono::milliseconds drain);

    Counts counts() const;
    const std::string& who() const { return who_; }

private:
    struct Item {
        Message message;
        std::function<void()> task;
    };

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    void pump();
    void network();
    // The stop's steps, each taken for every connection before the next.
    void stop_publishing(Message last);
    std::size_t stop_pump(std::chrono::steady_clock::time_point drained_by);
    void ask_network_stop();
    void stop_network();
    // The connection is gone (`rc` says why); called with mutex_ held. A line to print.
    std::string went_down(int rc, int error_number);
    void enqueue(Item item);
    // Takes a waiting item out of the backlog; called with mutex_ held.
    void forget(std::list<Item>::iterator it);
    std::string why_down(int rc) const;

    const MqttSettings settings_;
    const std::string client_id_;
    const std::string who_;
    const Print print_;
    std::string will_topic_;
    std::string will_payload_;
    std::vector<std::pair<std::string, Receive>> subscriptions_;
    std::function<void()> changed_;
    std::function<void()> connected_hook_;

    mosquitto* mosq_ = nullptr;
    std::thread net_;
    std::thread pump_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Item> queue_;
    // The waiting snapshot of each topic, to be replaced by a newer one.
    std::unordered_map<std::string, std::list<Item>::iterator> waiting_;
    std::size_t queued_messages_ = 0;  // the messages in queue_ (tasks are not counted)
    std::size_t queued_bytes_ = 0;     // their topics and payloads
    std::size_t inflight_ = 0;
    bool connected_ = false;
    bool stopping_ = false;
    bool pump_stop_ = false;
    bool net_stop_ = false;
    int attempts_ = 0;  // failed connects since the last good one: the next delay grows
    int connects_ = 0;
    int first_answer_ = -1;  // the first CONNACK code, or a negative libmosquitto error
    bool answered_ = false;
    std::string unreachable_;  // why the first connect failed, before any answer
    std::chrono::steady_clock::time_point down_since_{};
    bool down_reported_ = false;
    int last_refusal_ = 0;  // the CONNACK code reported last, so a repeat stays quiet
    std::string last_log_error_;
    std::uint64_t published_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t superseded_ = 0;
};

}  // namespace bench
