/*
 * Publishes each device's rounds to an MQTT broker and takes register writes from it, with one
 * client and one Node per device. start prepares all nodes, connects them and removes what devices
 * of earlier runs left behind; report then announces a device on its first document and publishes
 * state and availability; stop sends the last offline and sums up. Commands arrive in client
 * callbacks, go through parse_mqtt_write into the host's write queue, and are answered from a
 * completion callback. Because of those callbacks, the hub configs and the record of announced
 * topics sit behind mutexes.
 */
#include "mqtt_sink.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "driver/write_confirmation.h"
#include "outputs.h"

namespace bench {

namespace {

constexpr const char* kName = "mqtt";
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// The message in parse_mqtt_write spells this number out, so the two change together.
constexpr std::size_t kMaxWriteValues = 123;

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

HostFigures::Labels id_label(unsigned int data_id) {
    return {{"data_id", std::to_string(data_id)}};
}

// One device's node on the broker. Shared with the client's callbacks and with the answers
// of writes, which may come from other threads.
struct Node {
    // Set in start and only read afterwards, as are the topics and the client pointer, so
    // callbacks read them without a lock.
    SinkDevice device;
    DeviceTopics topics;
    std::unique_ptr<MqttClient> client;
    // This flag and the next belong to report and announce; the callbacks do not touch them.
    bool announced = false;
    bool online = false;
    // Guards configs alone: announce replaces the list while a hub's status message may be walking
    // it on the client's side.
    std::mutex configs_mutex;
    std::vector<DiscoveryConfig> configs;  // as announced, for a hub that asks again
};

// Refusals and finished writes both leave through here, on the device's own result topic, so a
// sender has one place to listen.
void answer(Node& node, const Json::Value& result) {
    node.client->publish({node.topics.result, compact(result), false, false});
}

class MqttSink final : public Sink {
public:
    explicit MqttSink(MqttOptions options) : options_(std::move(options)) {}
    // Calling stop a second time does nothing, so an explicit stop before destruction is fine.
    ~MqttSink() override { stop(); }

    std::string name() const override { return kName; }

    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    void stop() override;

private:
    void announce(Node& node, const Json::Value& document);
    void save_announced(MqttClient& client);
    void on_command(const std::shared_ptr<Node>& node, const std::string& payload);
    void update_figures();
    void update_figures(const Node& node);
    void tell_drops();

    MqttOptions options_;
    SinkContext context_;
    // In the order of the devices given to start; RoundReport::device is an index into it.
    std::vector<std::shared_ptr<Node>> nodes_;
    // Held by shared pointer because the tasks that write the record keep a copy of it and so do
    // not need the sink for their lock.
    std::shared_ptr<std::mutex> announced_mutex_ = std::make_shared<std::mutex>();
    AnnouncedConfigs announced_;
    // Stays false without a path; the topics are then still tracked in memory, but nothing is
    // written.
    bool record_announced_ = false;
    std::uint64_t last_round_ = 0;
    // The total of dropped messages already reported, so that tell_drops can print the difference.
    std::uint64_t dropped_told_ = 0;
    bool stopped_ = false;
};

bool MqttSink::start(const std::vector<SinkDevice>& devices, SinkContext& context,
                     std::string& error) {
    context_ = context;
    // An empty function in place of a missing one lets the rest of the class print without asking.
    if (!context_.print) context_.print = [](const std::string&) {};
    if (!valid_topic_prefix(options_.prefix, error)) return false;
    if (context_.figures) {
        HostFigures& f = *context_.figures;
        f.describe("tarvex_mqtt_messages_published_total", HostFigures::Type::Counter,
                   "MQTT messages the broker acknowledged");
        f.describe("tarvex_mqtt_messages_queued", HostFigures::Type::Gauge,
                   "MQTT messages waiting for the broker or for its acknowledgement");
        f.describe("tarvex_mqtt_messages_dropped_total", HostFigures::Type::Counter,
                   "MQTT messages never delivered: backlog full, refused, or left at stop");
        f.describe("tarvex_mqtt_reconnects_total", HostFigures::Type::Counter,
                   "Times the MQTT connection came back after it was lost");
        f.describe("tarvex_mqtt_connected", HostFigures::Type::Gauge,
                   "1 while the device's MQTT connection is up");
    }
    const std::string broker = options_.connection.url.text();
    if (!options_.announced_path.empty()) {
        // The scope joins broker and discovery prefix, so topics announced to one broker are not
        // taken for stale ones on another.
        if (!announced_.load(options_.announced_path, broker + " " + options_.discovery_prefix,
                             error)) {
            error = "mqtt: " + error;
            return false;
        }
        record_announced_ = true;
    }
    std::set<unsigned int> ids;
    for (const SinkDevice& d : devices) {
        // The data id is the sole difference between two devices' topics. The set is used again
        // below to tell which recorded devices are no longer driven.
        if (!ids.insert(d.data_id).second) {
            error = "mqtt: two devices with data id " + std::to_string(d.data_id) +
                    " would share one node on the broker";
            return false;
        }
        auto node = std::make_shared<Node>();
        node->device = d;
        node->topics = device_topics(options_.prefix, d.data_id);
        const std::string who = "mqtt data id " + std::to_string(d.data_id);
        // Process id 812 and data id 3 give tarvex-host-812-3. A broker closes an existing
        // connection when another arrives under the same client id, so the name must differ per
        // device and per running host.
        node->client = std::make_unique<MqttClient>(
            options_.connection,
            "tarvex-host-" + std::to_string(::getpid()) + "-" + std::to_string(d.data_id), who,
            context_.print);
        // MQTT carries the will in the connect request, so it has to be set before the client
        // starts.
        node->client->set_will(node->topics.availability, kOffline);
        // The node owns the client and the client keeps these callbacks; a shared pointer in them
        // would close a circle and the node would never be freed.
        std::weak_ptr<Node> weak = node;
        node->client->subscribe(node->topics.command,
                                [this, weak](const std::string&, const std::string& payload) {
                                    if (auto n = weak.lock()) on_command(n, payload);
                                });
        // A hub that (re)starts says so on its status topic and reads the configs anew.
        if (options_.discovery != DiscoverySet::None)
            node->client->subscribe(options_.discovery_prefix + "/status",
                                    [weak](const std::string&, const std::string& payload) {
                                        auto n = weak.lock();
                                        if (!n || payload != kOnline) return;
                                        std::lock_guard<std::mutex> lock(n->configs_mutex);
                                        for (const auto& c : n->configs)
                                            n->client->publish({c.topic, c.payload, true, false});
                                    });
        // A plain pointer is enough here, since the client that holds the callback is itself a
        // member of the node.
        Node* raw = node.get();
        node->client->on_change([this, raw] { update_figures(*raw); });
        nodes_.push_back(node);
    }
    // Starting comes after all nodes exist, so a duplicate data id is found before any connection
    // is made.
    for (auto& node : nodes_) {
        if (!node->client->start(options_.connect_wait, error)) {
            // One failure ends the whole output: all clients stop without a drain, and stopped_
            // turns later calls of report and stop into no-ops.
            for (auto& n : nodes_) n->client->stop({}, std::chrono::milliseconds(0));
            nodes_.clear();
            stopped_ = true;
            return false;
        }
        // Until a round is measured, nothing on the broker is this run's.
        node->client->publish({node->topics.availability, kOffline, true, false});
    }

    // Devices announced before and not driven now: their configs and retained topics go.
    if (!nodes_.empty()) {
        // Devices no longer driven have no connection of their own, so the first node's client
        // speaks for them.
        MqttClient& first = *nodes_.front()->client;
        bool changed = false;
        // An empty retained message makes the broker forget the topic. If the record lists 3 and 5
        // and this run drives 5, the configs, state and availability of 3 are cleared and 3 leaves
        // the record. The ids are a copy, so erasing inside the loop is fine.
        for (const unsigned int id : announced_.data_ids()) {
            if (ids.count(id) != 0) continue;
            for (const auto& t : announced_.topics(id)) first.publish({t, "", true, false});
            const DeviceTopics old = device_topics(options_.prefix, id);
            first.publish({old.state, "", true, false});
            first.publish({old.availability, "", true, false});
            announced_.set(id, {});
            changed = true;
        }
        if (changed) save_announced(first);
    }

    std::string topics = options_.prefix + "/<data id>/{availability,state";
    topics += options_.allow_writes ? ",write,write/result}" : "}";
    context_.print("mqtt: publishing to " + broker + ": " + topics + ", discovery " +
                   (options_.discovery == DiscoverySet::None
                        ? std::string("off")
                        : std::string(options_.discovery == DiscoverySet::All ? "all" : "summary") +
                              " under " + options_.discovery_prefix + "/") +
                   "\n");
    if (options_.allow_writes)
        context_.print(
            "mqtt: register writes taken from " + options_.prefix +
            "/<data id>/write: whoever may publish there can write the units' registers\n");
    return true;
}

// Runs once per device and run, so the first document decides which signals a hub is offered. With
// discovery off the new list is empty, and whatever was announced earlier is withdrawn.
void MqttSink::announce(Node& node, const Json::Value& document) {
    node.announced = true;
    const DiscoveryDevice d{node.device.data_id, node.device.line, node.device.unit};
    std::vector<DiscoveryConfig> configs = discovery_configs(
        document, d, options_.prefix, options_.discovery_prefix, options_.discovery);
    std::set<std::string> now;
    for (const auto& c : configs) {
        now.insert(c.topic);
        node.client->publish({c.topic, c.payload, true, false});
    }
    std::set<std::string> before;
    {
        std::lock_guard<std::mutex> lock(*announced_mutex_);
        // The old set is taken and the new one stored under one lock, so no other change can fall
        // between them.
        before = announced_.topics(node.device.data_id);
        announced_.set(node.device.data_id, now);
    }
    for (const auto& t : before)
        if (now.count(t) == 0) node.client->publish({t, "", true, false});
    // With a, b before and b, c now, b and c are published, a is cleared and the record is saved.
    // An unchanged set costs no write to disk.
    if (before != now) save_announced(*node.client);
    std::lock_guard<std::mutex> lock(node.configs_mutex);
    node.configs = std::move(configs);
}

// On the client's thread, after the messages it records have gone out: a disk that hangs
// must not hold the poll thread.
void MqttSink::save_announced(MqttClient& client) {
    if (!record_announced_) return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(*announced_mutex_);
        // The text is rendered under the lock, and the task gets its own copy of it and of the
        // path. The faults pointer is borrowed from the context and has to outlive the task.
        text = announced_.text();
    }
    const std::string path = announced_.path();
    auto mutex = announced_mutex_;
    SinkFaults* faults = context_.faults;
    client.run_task([mutex, path, text, faults] {
        std::lock_guard<std::mutex> lock(*mutex);
        std::string error;
        if (!replace_file(path, text, error) && faults) faults->note(kName, error);
    });
}

void MqttSink::report(const RoundReport& r) {
    if (stopped_) return;
    // Several devices report under one round number; the first of them triggers the check for
    // drops.
    if (r.kind == ReportKind::Round && r.round != last_round_) {
        last_round_ = r.round;
        tell_drops();
    }
    if (r.device >= nodes_.size()) return;
    Node& node = *nodes_[r.device];
    // This comes before the test for a cache replay, so a replayed document is enough to announce
    // the device even though its state is not published.
    if (r.document && !node.announced) announce(node, *r.document);
    // The cache replay is the last run's record: what the broker holds of it already, and
    // nothing measured now, so it is not published as this run's state.
    if (r.kind == ReportKind::Cache) return;
    if (r.completed()) {
        // A completed report without ready text must bring a document, which is then written on
        // one line.
        std::string text = r.text ? *r.text : compact(*r.document);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        node.client->publish({node.topics.state, std::move(text), true, true});
        // Sent after the state, so a device turns available with this round's values already on
        // their way. Later completed rounds do not repeat it.
        if (!node.online) node.client->publish({node.topics.availability, kOnline, true, false});
        node.online = true;
    } else if (node.online) {
        // What the broker holds is the last completed round's: a hub shows it unavailable
        // until a round completes again.
        node.client->publish({node.topics.availability, kOffline, true, false});
        // Further failed rounds publish nothing, and neither does a device that never completed
        // one, since start already left offline on the topic.
        node.online = false;
    }
    update_figures();
}

void MqttSink::tell_drops() {
    std::uint64_t published = 0, dropped = 0;
    std::size_t queued = 0;
    for (const auto& n : nodes_) {
        const auto c = n->client->counts();
        published += c.published;
        dropped += c.dropped;
        queued += c.queued;
    }
    // The clients count from their start, so the news is the difference: 12 dropped in all with 9
    // already told gives 3. Nothing is printed when no new drop occurred.
    if (dropped == dropped_told_) return;
    const std::uint64_t fresh = dropped - dropped_told_;
    dropped_told_ = dropped;
    context_.print("mqtt: " + std::to_string(fresh) + " message(s) dropped since the last round; " +
                   std::to_string(published) + " published, " + std::to_string(queued) +
                   " queued, " + std::to_string(dropped) + " dropped in all\n");
    if (context_.faults)
        context_.faults->note(kName, std::to_string(fresh) + " message(s) dropped (backlog of " +
                                         std::to_string(options_.connection.backlog) +
                                         " full or broker refused them)");
}

void MqttSink::update_figures() {
    for (const auto& n : nodes_) update_figures(*n);
}

// Called for one node when its connection changes, and for all nodes after a report and at the
// stop. The data id is the label, so each device has its own series.
void MqttSink::update_figures(const Node& node) {
    if (!context_.figures) return;
    HostFigures& f = *context_.figures;
    {
        const Node* n = &node;
        const auto c = n->client->counts();
        const auto labels = id_label(n->device.data_id);
        f.set("tarvex_mqtt_messages_published_total", labels, static_cast<double>(c.published));
        f.set("tarvex_mqtt_messages_queued", labels, static_cast<double>(c.queued));
        f.set("tarvex_mqtt_messages_dropped_total", labels, static_cast<double>(c.dropped));
        f.set("tarvex_mqtt_reconnects_total", labels, static_cast<double>(c.reconnects));
        f.set("tarvex_mqtt_connected", labels, c.connected ? 1 : 0);
    }
}

void MqttSink::stop() {
    if (stopped_) return;
    // Set before the clients are stopped, so a report that follows is ignored.
    stopped_ = true;
    std::size_t undelivered = 0;
    // Each client is stopped in turn with the full drain time, so the waits can add up: four
    // devices at the default 3000 ms may take about 12 seconds. The offline message is sent
    // explicitly, because a broker does not publish the will after a clean disconnect.
    for (auto& n : nodes_)
        undelivered +=
            n->client->stop({n->topics.availability, kOffline, true, false}, options_.stop_drain);
    if (nodes_.empty()) return;
    std::uint64_t published = 0, dropped = 0, reconnects = 0;
    // Read after the clients have stopped, so messages given up during the drain can be counted.
    for (const auto& n : nodes_) {
        const auto c = n->client->counts();
        published += c.published;
        dropped += c.dropped;
        reconnects += c.reconnects;
    }
    update_figures();
    context_.print("mqtt: " + std::to_string(published) + " message(s) published, " +
                   std::to_string(dropped) + " dropped, " + std::to_string(reconnects) +
                   " reconnect(s)\n");
    if (undelivered > 0) {
        const std::string what = std::to_string(undelivered) +
                                 " message(s) not delivered at the stop (broker not reachable)";
        context_.print("mqtt: " + what + "\n");
        if (context_.faults) context_.faults->note(kName, what);
    }
}

// Each path ends in an answer: at once for a refusal, or from the callback once the write has been
// dealt with.
void MqttSink::on_command(const std::shared_ptr<Node>& node, const std::string& payload) {
    Json::Value result(Json::objectValue);
    result["id"] = node->device.data_id;
    // The command topic is subscribed even when writes are off, so the sender learns why nothing
    // happens.
    if (!options_.allow_writes) {
        result["error"] = "writes from MQTT are off: start tarvex-host with --mqtt-allow-writes";
        answer(*node, result);
        return;
    }
    WriteRequest request;
    std::string why;
    if (!parse_mqtt_write(payload, request, why)) {
        result["error"] = why;
        answer(*node, result);
        return;
    }
    // The device comes from the topic the message arrived on; an id in the body has no effect.
    request.data_id = node->device.data_id;
    request.origin = kName;
    // Address and count are filled in before the callback copies the result, so late answers carry
    // them too and a sender can match them to its request.
    result["address"] = request.address;
    result["count"] = static_cast<Json::UInt>(request.values.size());
    std::weak_ptr<Node> weak = node;
    // The callback works on its own copy of the result, hence mutable, and leaves the one used
    // below intact. If the node is gone by the time the write finishes, the answer is dropped.
    auto done = [weak, result](const WriteAnswer& a) mutable {
        auto n = weak.lock();
        if (!n) return;
        if (!a.sent) {
            result["error"] = a.error.empty() ? "the write did not reach the unit" : a.error;
        } else {
            result["code"] = a.code;
            result["outcome"] = a.outcome;
            result["result"] = tarvex::write_outcome_text(a.outcome);
        }
        answer(*n, result);
    };
    // A false return means the callback will not bring the answer, so it is given here. A host
    // without a write queue is answered the same way.
    if (!context_.queue_write || !context_.queue_write(std::move(request), std::move(done))) {
        result["error"] = "the host takes no more writes now (its queue is full); not sent";
        answer(*node, result);
    }
}

}  // namespace

// The request is built aside and moved to out at the end, so a refused body leaves out unchanged.
// Members other than address, value and values are ignored.
bool parse_mqtt_write(const std::string& body, WriteRequest& out, std::string& error) {
    const char* const shape =
        "a write is {\"address\": A, \"values\": [V, ...]} or "
        "{\"address\": A, \"value\": V}";
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    std::string why;
    std::istringstream in(body);
    Json::Value v;
    // The size is tested first, so a body over 16384 bytes is never parsed.
    if (body.size() > 16384 || !Json::parseFromStream(b, in, &v, &why) || !v.isObject()) {
        error = shape;
        return false;
    }
    const Json::Value& address = v["address"];
    // A missing address reads as null, which is not integral, and is refused here. A whole number
    // written as 5.0 is accepted.
    if (!address.isIntegral() || address.asInt64() < 0 || address.asInt64() > 65535) {
        error = "\"address\" must be a register 0 to 65535";
        return false;
    }
    Json::Value values(Json::arrayValue);
    // Equal answers mean both members or neither, and either case leaves the request unclear.
    if (v.isMember("values") == v.isMember("value")) {
        error = shape;
        return false;
    }
    // A single value becomes a list of one, so the checks below deal with one form.
    if (v.isMember("value")) values.append(v["value"]);
    else values = v["values"];
    if (!values.isArray() || values.empty() || values.size() > kMaxWriteValues) {
        error = "\"values\" must hold 1 to 123 register values";
        return false;
    }
    // The sum is one past the last register, so 65536 is still allowed: 6 values from 65530 end at
    // 65535, while 7 would give 65537 and are refused.
    if (address.asInt64() + static_cast<long long>(values.size()) > 65536) {
        error = "the registers written run past 65535";
        return false;
    }
    WriteRequest r;
    r.address = static_cast<std::uint16_t>(address.asInt());
    for (const auto& x : values) {
        if (!x.isIntegral() || x.asInt64() < 0 || x.asInt64() > 65535) {
            error = "a register value is a whole number 0 to 65535";
            return false;
        }
        // The range test above makes this narrowing exact.
        r.values.push_back(static_cast<std::uint16_t>(x.asInt()));
    }
    out = std::move(r);
    return true;
}

std::unique_ptr<Sink> make_mqtt_sink(MqttOptions options) {
    return std::make_unique<MqttSink>(std::move(options));
}

}  // namespace bench
