/*
 * Carries each device's poll results to an MQTT broker and takes register writes back from it.
 * start() builds one Node with its own client per device and hooks up the callbacks before the
 * connections open, so that the first connection can already republish what the node keeps.
 * Afterwards report() stores and publishes rounds, the watch thread marks devices offline when
 * rounds stay away, and client callbacks answer commands and form entries. These threads meet in
 * the Node, whose mutex guards the kept messages. Write requests go through submit() to the host's
 * queue, and the answer returns through a callback that publishes a result.
 */
#include "mqtt_sink.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

#include "alarms/alarm_event.h"
#include "alarms/alarm_json.h"
#include "json_text.h"
#include "outputs.h"
#include "plugin/tarvex_ori_host.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Besides being the sink's name, this is the source given with fault notes and the origin stamped
// on write requests.
constexpr const char* kName = "mqtt";
// The same word is compared with the payload of the hub's status topic, so it cannot be changed
// for the availability topic alone.
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// In bytes, as std::string counts them. The refusal text in parse_mqtt_write() spells the 64 out,
// so the two change together.
constexpr std::size_t kMaxRequestId = 64;

HostFigures::Labels id_label(unsigned int data_id) {
    return {{"data_id", std::to_string(data_id)}};
}

// "tarvex-1a2b3c": the start of this run's client ids, from the host's name and the
// process id. A broker drops the older of two connections with one client id, and two
// hosts can run with the same process id (each in its container, as its PID 1); ids stay
// within the 23 bytes every broker must take.
std::string client_id_base() {
    // One byte less than the buffer is offered to gethostname(), so a name cut short still ends in
    // a zero. If the call fails, the name is empty and the process id alone makes the seed.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    const std::string seed = std::string(name) + ":" + std::to_string(::getpid());
    // A 32-bit FNV-1a hash; the unsigned multiplication is meant to wrap.
    std::uint32_t h = 2166136261u;
    for (const unsigned char c : seed) {
        h ^= c;
        h *= 16777619u;
    }
    char buf[16];
    // Only the low 24 bits are kept, which print as exactly six hex digits: 7 + 6 = 13 characters
    // and the closing zero fit the 16 bytes.
    std::snprintf(buf, sizeof buf, "tarvex-%06x", static_cast<unsigned>(h & 0xffffffu));
    return buf;
}

// One device's node on the broker. The poll thread, the client's thread (connections, the
// hub's messages, the answers of writes) and the overdue watch all reach it: `mutex`
// guards everything below it.
struct Node {
    // The device, its topics and the client are set in start() before the connection opens and not
    // replaced afterwards, so they are read without the mutex.
    SinkDevice device;
    DeviceTopics topics;
    std::unique_ptr<MqttClient> client;

    std::mutex mutex;
    // Set by the first report that brings a document, and not reset: the configs follow from that
    // one document for the whole run.
    bool announced = false;
    std::vector<DiscoveryConfig> configs;  // as announced, for a broker or hub that asks again
    // The availability last published. Both report() and watch() turn it, and only a change is
    // sent; it starts false, so a connection made before any round completes says offline.
    bool online = false;
    // Means something only while `online` is true, which is why watch() looks at both.
    Clock::time_point last_completed{};
    double round_seconds = 0;  // the last round's length: a slow line's rounds are not late
    bool has_state = false;
    std::string state;   // the newest state published
    std::string values;  // its values, to tell a change
    Clock::time_point state_sent{};
    std::optional<StatePlan> plan;  // the compact state's members, from the first document
    // Empty until the hub sets them. A press needs both and leaves them in place, so a second
    // press writes the same value again.
    std::optional<std::uint16_t> form_address, form_value;
    // Numbers the request ids of presses, the first being "hub-1"; counts from zero again in each
    // run.
    std::uint64_t presses = 0;
    // The retained alarms message as last published, and what it says without the times
    // that move on by themselves (how long each stands, the last round seen), to tell a
    // change; empty without an alarm journal.
    std::string alarms;
    // Starts empty, which no JSON text equals, so the first look at the journal counts as a
    // change.
    std::string alarms_key;
    bool alarms_known = false;
};

// `snapshot` marks a message that tells the whole of its topic, so that a newer one may take its
// place while it waits. Members of a series, such as history and alarm events, pass false.
void publish(Node& node, const std::string& topic, std::string payload, bool retain,
             bool snapshot) {
    node.client->publish({topic, std::move(payload), retain, snapshot});
}

// A part not set yet is written as null, which keeps it apart from a register or value of 0. Call
// with node.mutex held.
std::string form_text(const Node& node) {
    Json::Value v(Json::objectValue);
    v["address"] = node.form_address ? Json::Value(*node.form_address) : Json::Value();
    v["value"] = node.form_value ? Json::Value(*node.form_value) : Json::Value();
    return compact_json(v);
}

// Where two locks are needed, node.mutex is taken first and the announced mutex second, as
// announce() does. The watch mutex is released before a node's mutex is taken.
class MqttSink final : public Sink {
public:
    explicit MqttSink(MqttOptions options) : options_(std::move(options)) {}
    // A std::thread destroyed while joinable ends the process, so the watch has to be joined here
    // if nobody called stop() before. A second stop() returns at once.
    ~MqttSink() override { stop(); }

    std::string name() const override { return kName; }

    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    // The document is read during the report only (the configs, the state message).
    bool keeps_document() const override { return false; }
    void stop() override;

private:
    void announce(Node& node, const Json::Value& document);
    // Everything the broker must hold of a node, again; with node.mutex held.
    void republish(Node& node);
    void save_announced(MqttClient& client);
    void on_command(const std::shared_ptr<Node>& node, const std::string& payload);
    void on_form(const std::shared_ptr<Node>& node, bool address, const std::string& payload);
    void on_press(const std::shared_ptr<Node>& node);
    void submit(const std::shared_ptr<Node>& node, WriteRequest request, Json::Value result);
    void refuse(Node& node, Json::Value result, const std::string& why);
    Clock::duration overdue_after(const Node& node) const;
    void watch();
    void update_figures();
    void update_figures(const Node& node);
    void tell_drops();
    void on_alarm_event(const alarms::AlarmEvent& e);
    // The device's standing alarms as the journal has them now; true when they changed
    // since the last look. With node.mutex held, as the next.
    bool refresh_alarms(Node& node);
    // Retained, when they changed or always (`force`).
    void publish_alarms(Node& node, bool force);

    MqttOptions options_;
    SinkContext context_;
    // In the order of the devices given to start(), since a report names its device by this index.
    // The list is not changed once the watch thread runs, so it is walked without a lock.
    std::vector<std::shared_ptr<Node>> nodes_;
    // Points into the nodes that nodes_ owns; used to find the node of an alarm event, which
    // carries a data id and no index.
    std::map<unsigned int, Node*> by_data_id_;
    alarms::AlarmFeed* alarm_feed_ = nullptr;
    // Guards announced_ and also keeps two clients' threads from writing the record file together.
    // It is shared because a save task holds its own reference and so does not depend on the sink
    // being there.
    std::shared_ptr<std::mutex> announced_mutex_ = std::make_shared<std::mutex>();
    AnnouncedConfigs announced_;
    // False without a record path; the announced topics are then still compared in memory, but
    // nothing is written.
    bool record_announced_ = false;
    std::uint64_t last_round_ = 0;
    // The sum of drops already told, so that tell_drops() can report the difference.
    std::uint64_t dropped_told_ = 0;
    // Set by stop() and by a start() that could not connect. From then on report(),
    // on_alarm_event() and stop() return at once.
    bool stopped_ = false;

    std::thread watch_;
    std::mutex watch_mutex_;
    std::condition_variable watch_cv_;
    // Read and written with watch_mutex_ held.
    bool watch_stop_ = false;
};

// A bad prefix, a record that cannot be loaded or a repeated data id fails before any connection
// is opened. A client that fails to start takes down the ones started before it.
bool MqttSink::start(const std::vector<SinkDevice>& devices, SinkContext& context,
                     std::string& error) {
    context_ = context;
    // With an empty function in its place, print can be called everywhere without a check. The
    // figures, the faults and the write queue may be missing and are tested where they are used.
    if (!context_.print) context_.print = [](const std::string&) {};
    if (!valid_topic_prefix(options_.prefix, error)) return false;
    if (context_.figures) {
        HostFigures& f = *context_.figures;
        // update_figures() sets the values under these same names, so a name changed here has to
        // change there too.
        f.describe("tarvex_mqtt_messages_published_total", HostFigures::Type::Counter,
                   "MQTT messages the broker acknowledged");
        f.describe("tarvex_mqtt_messages_queued", HostFigures::Type::Gauge,
                   "MQTT messages waiting for the broker or for its acknowledgement");
        f.describe("tarvex_mqtt_messages_dropped_total", HostFigures::Type::Counter,
                   "MQTT messages never delivered: backlog full, refused, or left at stop");
        f.describe("tarvex_mqtt_messages_superseded_total", HostFigures::Type::Counter,
                   "MQTT messages replaced while they waited by a newer one of their topic");
        f.describe("tarvex_mqtt_reconnects_total", HostFigures::Type::Counter,
                   "Times the MQTT connection came back after it was lost");
        f.describe("tarvex_mqtt_connected", HostFigures::Type::Gauge,
                   "1 while the device's MQTT connection is up");
    }
    const std::string broker = options_.connection.url.text();
    if (!options_.announced_path.empty()) {
        // Retained configs live on one broker under one discovery prefix, so the record is loaded
        // for that pair and not for the path alone.
        if (!announced_.load(options_.announced_path, broker + " " + options_.discovery_prefix,
                             error)) {
            error = "mqtt: " + error;
            return false;
        }
        record_announced_ = true;
        // What a kill while the record was replaced left beside it (the exact name only).
        std::string why;
        // Failing to clean up is only printed: leftovers beside the record do not keep the sink
        // from starting.
        const std::vector<std::string> removed = remove_leftover_temps(options_.announced_path, why);
        if (!removed.empty())
            context_.print("mqtt: removed " + std::to_string(removed.size()) +
                           " temporary file(s) left by interrupted writes of " +
                           options_.announced_path + "\n");
        if (!why.empty()) context_.print("mqtt: " + why + "\n");
    }
    const std::string client_base = client_id_base();
    std::set<unsigned int> ids;
    for (const SinkDevice& d : devices) {
        // insert() reports false for an id already there. Two devices with data id 7 would publish
        // to the same topics and overwrite each other's state.
        if (!ids.insert(d.data_id).second) {
            error = "mqtt: two devices with data id " + std::to_string(d.data_id) +
                    " would share one node on the broker";
            return false;
        }
        auto node = std::make_shared<Node>();
        node->device = d;
        node->topics = device_topics(options_.prefix, d.data_id);
        const std::string who = "mqtt data id " + std::to_string(d.data_id);
        node->client = std::make_unique<MqttClient>(
            options_.connection, client_base + "-" + std::to_string(d.data_id), who,
            context_.print);
        // MQTT carries the will in the connect request, so it has to be set before the client
        // starts.
        node->client->set_will(node->topics.availability, kOffline);
        // The node owns the client and the client keeps these callbacks; a shared pointer in them
        // would form a circle that is never freed. Each callback locks the weak pointer and does
        // nothing when the node is gone.
        std::weak_ptr<Node> weak = node;
        // Subscribed even when writes are off, so that whoever asks for one gets a refusal on the
        // result topic instead of silence.
        node->client->subscribe(node->topics.command,
                                [this, weak](const std::string&, const std::string& payload) {
                                    if (auto n = weak.lock()) on_command(n, payload);
                                });
        // The hub's write form exists only with writes allowed, so its three topics are left alone
        // otherwise.
        if (options_.allow_writes) {
            node->client->subscribe(node->topics.write_address,
                                    [this, weak](const std::string&, const std::string& p) {
                                        if (auto n = weak.lock()) on_form(n, true, p);
                                    });
            node->client->subscribe(node->topics.write_value,
                                    [this, weak](const std::string&, const std::string& p) {
                                        if (auto n = weak.lock()) on_form(n, false, p);
                                    });
            node->client->subscribe(node->topics.write_press,
                                    [this, weak](const std::string&, const std::string&) {
                                        if (auto n = weak.lock()) on_press(n);
                                    });
        }
        // A hub that (re)starts says so on its status topic; the broker may have lost what
        // it held meanwhile, so it all goes again.
        if (options_.discovery != DiscoverySet::None)
            node->client->subscribe(options_.discovery_prefix + "/status",
                                    [this, weak](const std::string&, const std::string& payload) {
                                        auto n = weak.lock();
                                        // Only a hub that says it is up needs everything again;
                                        // other words on its status topic are ignored.
                                        if (!n || payload != kOnline) return;
                                        std::lock_guard<std::mutex> lock(n->mutex);
                                        republish(*n);
                                    });
        node->client->on_connected([this, weak] {
            auto n = weak.lock();
            if (!n) return;
            std::lock_guard<std::mutex> lock(n->mutex);
            republish(*n);
        });
        Node* raw = node.get();
        // The raw pointer serves here because the client is part of the node. No lock is taken:
        // update_figures() reads the data id, fixed by now, and the client's own counts.
        node->client->on_change([this, raw] { update_figures(*raw); });
        by_data_id_[d.data_id] = raw;
        nodes_.push_back(node);
    }
    alarm_feed_ = context_.alarms;
    if (alarm_feed_) {
        // Before the connections: the first one's republish sends what stands at start.
        for (auto& node : nodes_) {
            std::lock_guard<std::mutex> lock(node->mutex);
            refresh_alarms(*node);
        }
        // Subscribed after by_data_id_ is filled, because on_alarm_event() looks the node up there
        // and drops events of ids it does not find.
        alarm_feed_->subscribe([this](const alarms::AlarmEvent& e) { on_alarm_event(e); });
    }
    for (auto& node : nodes_) {
        // The clients are started one after another, each with its own connect_wait.
        if (!node->client->start(options_.connect_wait, error)) {
            std::vector<MqttClient*> clients;
            for (auto& n : nodes_) clients.push_back(n->client.get());
            // The whole set is stopped, with no last messages and no time to drain, before the
            // nodes that own the clients are released.
            MqttClient::stop_all(clients, {}, std::chrono::milliseconds(0));
            nodes_.clear();
            // by_data_id_ still holds pointers to the nodes just cleared; this flag makes later
            // alarm events return before they look there.
            stopped_ = true;
            return false;
        }
    }

    // Devices announced before and not driven now: their configs and retained topics go.
    if (!nodes_.empty()) {
        // Topics do not belong to a connection, so any client can clear those of a device that has
        // none in this run.
        MqttClient& first = *nodes_.front()->client;
        bool changed = false;
        for (const unsigned int id : announced_.data_ids()) {
            if (ids.count(id) != 0) continue;
            // An empty retained message makes the broker forget the one it holds. With ids 1, 2
            // and 3 on record and only 1 and 3 driven now, the configs of 2 are cleared here and
            // its other retained topics below; history, results and alarm events are not retained
            // and need nothing.
            for (const auto& t : announced_.topics(id)) first.publish({t, "", true, false});
            const DeviceTopics old = device_topics(options_.prefix, id);
            for (const std::string* t :
                 {&old.state, &old.availability, &old.write_form, &old.alarms})
                first.publish({*t, "", true, false});
            announced_.set(id, {});
            changed = true;
        }
        if (changed) save_announced(first);
    }
    // Started last, since the watch walks nodes_ without a lock on the list.
    watch_ = std::thread([this] { watch(); });

    std::string topics = options_.prefix + "/<data id>/{availability,state";
    if (options_.history) topics += ",history";
    if (alarm_feed_) topics += ",alarms,alarm/event";
    topics += options_.allow_writes ? ",write,write/result,write/...}" : "}";
    const bool compact_state = options_.state == StateForm::Compact;
    context_.print("mqtt: publishing to " + broker + ": " + topics + ", " +
                   (compact_state ? "compact" : "full") + " state on change or every " +
                   std::to_string(options_.heartbeat.count()) + " s, discovery " +
                   (options_.discovery == DiscoverySet::None
                        ? std::string("off")
                        : std::string(options_.discovery == DiscoverySet::All ? "all" : "summary") +
                              " under " + options_.discovery_prefix + "/") +
                   "\n");
    if (options_.allow_writes)
        context_.print(
            "mqtt: register writes taken from " + options_.prefix +
            "/<data id>/write and the hub's write entities: whoever may publish there can "
            "write the units' registers\n");
    return true;
}

// Sends from the node's own copies and measures nothing. On a connection before the first report
// there are no configs and no state yet, so the availability goes out as offline, with the form
// and alarms where they are in use. Configs go first, so that a hub learns of its entities before
// their values.
void MqttSink::republish(Node& node) {
    for (const auto& c : node.configs) publish(node, c.topic, c.payload, true, true);
    publish(node, node.topics.availability, node.online ? kOnline : kOffline, true, true);
    if (node.has_state) publish(node, node.topics.state, node.state, true, true);
    if (options_.allow_writes) publish(node, node.topics.write_form, form_text(node), true, true);
    if (alarm_feed_) publish_alarms(node, true);
}

// Publishes the event itself and then the list of standing alarms if the event changed it, both in
// one hold of the lock so that no other sender of this node comes between them.
void MqttSink::on_alarm_event(const alarms::AlarmEvent& e) {
    if (stopped_) return;
    const auto it = by_data_id_.find(e.data_id);
    if (it == by_data_id_.end()) return;
    Node& node = *it->second;
    std::lock_guard<std::mutex> lock(node.mutex);
    // An event is one of a series: never replaced by a later one while it waits.
    publish(node, node.topics.alarm_event, compact_json(alarms::event_json(e)), false, false);
    publish_alarms(node, false);
}

// Builds two texts from one reading of the journal: the message to send, with the present time,
// and the key to compare. An alarm standing for 60 s and then for 61 s gives two messages but one
// key. The message is renewed even when the key is the same, so a forced send carries current
// times.
bool MqttSink::refresh_alarms(Node& node) {
    const alarms::DeviceAlarms standing = alarm_feed_->standing(node.device.data_id);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A fixed time of 0 in place of the clock keeps the running durations out of the comparison.
    Json::Value key = alarms::standing_json(standing, 0);
    key.removeMember("last_seen");
    std::string key_text = compact_json(key);
    // Stored before the early return, because report() compares it with whether the round
    // completed.
    node.alarms_known = standing.known;
    node.alarms = compact_json(alarms::standing_json(standing, static_cast<std::int64_t>(now)));
    if (key_text == node.alarms_key) return false;
    node.alarms_key = std::move(key_text);
    return true;
}

void MqttSink::publish_alarms(Node& node, bool force) {
    // The refresh has to stand first: with `force` in front, the short circuit would skip it and a
    // forced send would repeat an old text.
    if (refresh_alarms(node) || force) publish(node, node.topics.alarms, node.alarms, true, true);
}

// Runs with node.mutex held, from report(). Publishes the configs the document calls for and
// clears those recorded earlier that are no longer among them. With a and b on record and b and c
// wanted now, b and c are published, a is cleared and the record is saved.
void MqttSink::announce(Node& node, const Json::Value& document) {
    const DiscoveryDevice d{node.device.data_id, node.device.line, node.device.unit};
    DiscoveryOptions o;
    o.prefix = options_.prefix;
    o.discovery_prefix = options_.discovery_prefix;
    o.set = options_.discovery;
    o.iso_time = options_.state == StateForm::Compact;
    // The write entities are discovery configs themselves, so without discovery there is nothing
    // to add them to.
    o.writes = options_.allow_writes && options_.discovery != DiscoverySet::None;
    std::vector<DiscoveryConfig> configs = discovery_configs(document, d, o);
    std::set<std::string> now;
    for (const auto& c : configs) {
        now.insert(c.topic);
        publish(node, c.topic, c.payload, true, true);
    }
    std::set<std::string> before;
    {
        // The old set is read and the new one stored in one hold of the lock, so that another
        // device's save cannot take the text in between.
        std::lock_guard<std::mutex> lock(*announced_mutex_);
        before = announced_.topics(node.device.data_id);
        announced_.set(node.device.data_id, now);
    }
    for (const auto& t : before)
        if (now.count(t) == 0) node.client->publish({t, "", true, false});
    // When the topics are the same as last time, which is usual on a restart, the file is left
    // untouched.
    if (before != now) save_announced(*node.client);
    node.configs = std::move(configs);
    node.announced = true;
}

// On the client's thread, after the messages it records have gone out: a disk that hangs
// must not hold the poll thread.
void MqttSink::save_announced(MqttClient& client) {
    if (!record_announced_) return;
    std::string text;
    {
        // The text is copied under the lock now and written later by the task, which captures
        // copies and the shared mutex but not the sink.
        std::lock_guard<std::mutex> lock(*announced_mutex_);
        text = announced_.text();
    }
    const std::string path = announced_.path();
    auto mutex = announced_mutex_;
    SinkFaults* faults = context_.faults;
    client.run_task([mutex, path, text, faults] {
        // Each device's client runs its own tasks, so without this lock two of them could replace
        // the same file at once.
        std::lock_guard<std::mutex> lock(*mutex);
        std::string error;
        if (!replace_file(path, text, error) && faults) faults->note(kName, error);
    });
}

// Handles one device's result. The order matters: a cached document may announce the device but
// goes no further, and a failed round changes only the alarms and the availability.
void MqttSink::report(const RoundReport& r) {
    if (stopped_) return;
    // Reports come once per device, so only the first one of a new round tells the drops: with
    // three devices, round 12 tells them once and not three times.
    if (r.kind == ReportKind::Round && r.round != last_round_) {
        last_round_ = r.round;
        tell_drops();
    }
    // A report for a device this sink has no node for is ignored.
    if (r.device >= nodes_.size()) return;
    Node& node = *nodes_[r.device];
    std::lock_guard<std::mutex> lock(node.mutex);
    // Stands before the return for the cache, so that a hub can get its entities from the cached
    // document before the first round completes.
    if (r.document && !node.announced) announce(node, *r.document);
    // The cache replay is the last run's record: what the broker holds of it already, and
    // nothing measured now, so it is not published as this run's state.
    if (r.kind == ReportKind::Cache) return;
    // A round that fails leaves the alarms unknown, and one that completes again makes
    // them known: the journal tells no event for either.
    if (alarm_feed_ && r.completed() != node.alarms_known) publish_alarms(node, false);
    if (r.completed()) {
        // The plan is made once, from the first completed round, and fixes the compact state's
        // members from then on. A completed report has to carry its document, which is read here
        // without a test.
        if (options_.state == StateForm::Compact && !node.plan) {
            // Without discovery nobody announced what a consumer reads: the summary's values.
            node.plan.emplace(*r.document, options_.discovery == DiscoverySet::None
                                               ? DiscoverySet::Summary
                                               : options_.discovery);
        }
        // The full state uses the text the report already brings and writes the document out again
        // only when there is none.
        StateMessage m = node.plan ? node.plan->state(*r.document)
                                   : full_state(r.text ? *r.text : compact_json(*r.document),
                                                *r.document);
        const auto now = Clock::now();
        node.last_completed = now;
        node.round_seconds = r.seconds;
        // Before the test below, because the history wants unchanged rounds too and because the
        // text is moved into the node there.
        if (options_.history) publish(node, node.topics.history, m.text, false, false);
        // A state goes when its values changed, when the heartbeat is due, and when the
        // device comes back: a hub then sees this round's time with it.
        const bool due = !node.has_state || !node.online || m.values != node.values ||
                         options_.heartbeat.count() == 0 ||
                         now - node.state_sent >= options_.heartbeat;
        // With a heartbeat of 60 s and values that stay the same, the next state goes with the
        // first round completed 60 s or more after the last one sent.
        if (due) {
            node.state = std::move(m.text);
            node.values = std::move(m.values);
            node.state_sent = now;
            node.has_state = true;
            publish(node, node.topics.state, node.state, true, true);
        }
        // After the state, so that a hub which sees the device come back does not pair "online"
        // with the values from before the gap.
        if (!node.online) publish(node, node.topics.availability, kOnline, true, true);
        node.online = true;
    } else if (node.online) {
        // What the broker holds is the last completed round's: a hub shows it unavailable
        // until a round completes again.
        publish(node, node.topics.availability, kOffline, true, true);
        node.online = false;
    }
    // Runs for all devices while this one's mutex is held, which works because update_figures()
    // takes no node's mutex.
    update_figures();
}

// Call with node.mutex held. With an interval of 1 s and rounds of 0.4 s the limit is 3 * 1 + 2 =
// 5 s; rounds that take 4 s raise it to 14 s. An interval of 0.5 s would give 3.5 s, so the floor
// of 5 s applies.
Clock::duration MqttSink::overdue_after(const Node& node) const {
    const double interval =
        std::max(std::chrono::duration<double>(options_.interval).count(), node.round_seconds);
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(5.0, 3 * interval + 2)));
}

// A round that does not come (a line that hangs, a host that cannot poll) leaves the last
// state on the broker looking current: the device goes unavailable until one completes.
void MqttSink::watch() {
    std::unique_lock<std::mutex> lock(watch_mutex_);
    while (!watch_stop_) {
        // Looks around five times a second. The predicate ends the wait at once when the stop was
        // asked for before the wait began.
        watch_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return watch_stop_; });
        if (watch_stop_) break;
        // Released while the nodes are visited, so that stop() can set its flag without waiting
        // for a node's mutex or for printing.
        lock.unlock();
        const auto now = Clock::now();
        for (const auto& n : nodes_) {
            std::string line;
            {
                std::lock_guard<std::mutex> node_lock(n->mutex);
                // `now` was taken before this lock. A round that completed in between makes the
                // difference negative, which counts as not late.
                const auto late = now - n->last_completed;
                if (!n->online || late <= overdue_after(*n)) continue;
                publish(*n, n->topics.availability, kOffline, true, true);
                // Keeps the line from being told again on the next pass, and makes the next
                // completed round send its state and "online" even if no value changed.
                n->online = false;
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.1f",
                              std::chrono::duration<double>(late).count());
                line = "mqtt data id " + std::to_string(n->device.data_id) + ": no round for " +
                       buf + " s; unavailable until one completes\n";
            }
            // Printed after the node's mutex is released, so that slow output does not hold up the
            // poll or the client.
            context_.print(line);
        }
        lock.lock();
    }
}

// The clients count from the start of the run, so the news is the difference: 5 told before and 8
// now gives "3 message(s) dropped since the last round". Without new drops nothing is printed or
// noted.
void MqttSink::tell_drops() {
    std::uint64_t published = 0, dropped = 0;
    std::size_t queued = 0;
    for (const auto& n : nodes_) {
        const auto c = n->client->counts();
        published += c.published;
        dropped += c.dropped;
        queued += c.queued;
    }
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

// Needs no lock of the node and is called both with and without it. The client's counts are
// running totals, so the counters are set and not added to.
void MqttSink::update_figures(const Node& node) {
    if (!context_.figures) return;
    HostFigures& f = *context_.figures;
    const auto c = node.client->counts();
    const auto labels = id_label(node.device.data_id);
    f.set("tarvex_mqtt_messages_published_total", labels, static_cast<double>(c.published));
    f.set("tarvex_mqtt_messages_queued", labels, static_cast<double>(c.queued));
    f.set("tarvex_mqtt_messages_dropped_total", labels, static_cast<double>(c.dropped));
    f.set("tarvex_mqtt_messages_superseded_total", labels, static_cast<double>(c.superseded));
    f.set("tarvex_mqtt_reconnects_total", labels, static_cast<double>(c.reconnects));
    f.set("tarvex_mqtt_connected", labels, c.connected ? 1 : 0);
}

// The watch is joined before the clients stop, so that it cannot publish after the last "offline".
// The totals are read afterwards, so that they include what went out while draining.
void MqttSink::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Not joinable when start() was never called or failed before the thread was made.
    if (watch_.joinable()) {
        {
            // Changing the flag under the mutex keeps it from falling between the watch's test and
            // its wait, where the notification would be missed and the join would take up to 200
            // ms longer.
            std::lock_guard<std::mutex> lock(watch_mutex_);
            watch_stop_ = true;
        }
        watch_cv_.notify_all();
        watch_.join();
    }
    std::vector<MqttClient*> clients;
    std::vector<MqttClient::Message> last;
    for (auto& n : nodes_) {
        clients.push_back(n->client.get());
        // A broker sends the last will only when a connection ends without a proper disconnect, so
        // a clean stop has to say "offline" itself. The messages stand in the same order as the
        // clients.
        last.push_back({n->topics.availability, kOffline, true, true});
    }
    const std::size_t undelivered =
        MqttClient::stop_all(clients, std::move(last), options_.stop_drain);
    if (nodes_.empty()) return;
    std::uint64_t published = 0, dropped = 0, reconnects = 0;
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

// Adds the refusal to the fields the caller already set, such as the id and the request id. It
// must not lock node.mutex: on_form() and on_press() hold it when they call, and std::mutex cannot
// be locked twice by one thread.
void MqttSink::refuse(Node& node, Json::Value result, const std::string& why) {
    result["sent"] = false;
    result["result"] = "refused";
    result["error"] = why;
    node.client->publish({node.topics.result, compact_json(result), false, false});
}

// The body is parsed even when writes are off, so that the refusal can carry the request id it
// came with.
void MqttSink::on_command(const std::shared_ptr<Node>& node, const std::string& payload) {
    Json::Value result(Json::objectValue);
    result["id"] = node->device.data_id;
    WriteRequest request;
    Json::Value request_id;
    std::string why;
    const bool parsed = parse_mqtt_write(payload, request, request_id, why);
    // May be present although the parse failed: the id is read before the address and the values
    // are checked.
    if (!request_id.isNull()) result["request_id"] = request_id;
    if (!options_.allow_writes) {
        refuse(*node, result, "writes from MQTT are off: start tarvex-host with --mqtt-allow-writes");
        return;
    }
    if (!parsed) {
        refuse(*node, result, why);
        return;
    }
    submit(node, std::move(request), std::move(result));
}

// Takes one half of the form. A payload that is no register word, such as "70000", is refused and
// leaves the former entry standing.
void MqttSink::on_form(const std::shared_ptr<Node>& node, bool address,
                       const std::string& payload) {
    std::uint16_t word = 0;
    std::string why;
    std::lock_guard<std::mutex> lock(node->mutex);
    if (!parse_register_word(payload, word, why)) {
        Json::Value result(Json::objectValue);
        result["id"] = node->device.data_id;
        refuse(*node, result, std::string(address ? "register address: " : "register value: ") +
                                  why);
    } else if (address) {
        node->form_address = word;
    } else {
        node->form_value = word;
    }
    // The form as it stands, also after a refusal: the hub shows what will be written.
    publish(*node, node->topics.write_form, form_text(*node), true, true);
}

void MqttSink::on_press(const std::shared_ptr<Node>& node) {
    Json::Value result(Json::objectValue);
    result["id"] = node->device.data_id;
    WriteRequest request;
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        // Counted before the form is checked, so a refused press also has an id of its own.
        result["request_id"] = "hub-" + std::to_string(++node->presses);
        if (!node->form_address || !node->form_value) {
            refuse(*node, result, "set the register address and the value to write first");
            return;
        }
        request.address = *node->form_address;
        request.values = {*node->form_value};
    }
    // Called after the lock is released, so that the host's queue is not entered with node.mutex
    // held.
    submit(node, std::move(request), std::move(result));
}

// Completes the request and hands it to the host. The answer is published later by `done`, or here
// when the host does not take the request. The address and the count go into the result first,
// because the request is moved away below.
void MqttSink::submit(const std::shared_ptr<Node>& node, WriteRequest request,
                      Json::Value result) {
    request.data_id = node->device.data_id;
    request.origin = kName;
    result["address"] = request.address;
    result["count"] = static_cast<Json::UInt>(request.values.size());
    std::weak_ptr<Node> weak = node;
    // Holds its own copy of the result, so the one outside is still whole for the refusal below.
    // An answer that comes after the node is gone is dropped.
    auto done = [weak, result](const WriteAnswer& a) mutable {
        auto n = weak.lock();
        if (!n) return;
        result["sent"] = a.sent;
        if (!a.sent) {
            result["result"] = "not sent";
            result["error"] = a.error.empty() ? "the write did not reach the unit" : a.error;
        } else {
            result["code"] = a.code;
            result["outcome"] = a.outcome;
            result["result"] = tarvex::write_outcome_text(a.outcome);
        }
        n->client->publish({n->topics.result, compact_json(result), false, false});
    };
    // A host without a write queue and one whose queue is full are answered alike.
    if (!context_.queue_write || !context_.queue_write(std::move(request), std::move(done))) {
        result["sent"] = false;
        result["result"] = "not sent";
        result["error"] = "the host takes no more writes now (its queue is full); not sent";
        node->client->publish({node->topics.result, compact_json(result), false, false});
    }
}

}  // namespace

// `out` is written only at the very end, so a refused body leaves it as it was. `request_id` is
// cleared first and filled before the write itself is checked.
bool parse_mqtt_write(const std::string& body, WriteRequest& out, Json::Value& request_id,
                      std::string& error) {
    request_id = Json::Value();
    const char* const shape =
        "a write is {\"address\": A, \"values\": [V, ...]} or "
        "{\"address\": A, \"value\": V}, with an optional \"request_id\"";
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    // Nesting beyond this is no write body; the limit keeps the parser's stack small.
    b["stackLimit"] = 16;
    std::string why;
    std::istringstream in(body);
    Json::Value v;
    bool parsed = false;
    try {
        // The size is tested first, so a body over 16384 bytes is not parsed. The parser throws
        // when the nesting passes its limit; that is caught and refused like any other malformed
        // body.
        parsed = body.size() <= 16384 && Json::parseFromStream(b, in, &v, &why);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !v.isObject()) {
        error = shape;
        return false;
    }
    if (v.isMember("request_id")) {
        const Json::Value& id = v["request_id"];
        if (id.isString() && !id.asString().empty() && id.asString().size() <= kMaxRequestId) {
            // Kept as the JSON value it came as, so a text goes back as a text and a number as a
            // number.
            request_id = id;
        } else if (id.isIntegral()) {
            request_id = id;
        } else {
            error = "\"request_id\" is a text of 1 to 64 bytes or a whole number";
            return false;
        }
    }
    // A missing address reads as null, which is not integral, and so gets the same refusal as one
    // out of range.
    const Json::Value& address = v["address"];
    if (!address.isIntegral() || address.asInt64() < 0 || address.asInt64() > 65535) {
        error = "\"address\" must be a register 0 to 65535";
        return false;
    }
    Json::Value values(Json::arrayValue);
    // Equal means that both were given or neither, and exactly one is wanted.
    if (v.isMember("values") == v.isMember("value")) {
        error = shape;
        return false;
    }
    // A single value becomes a list of one, so the checks below serve both forms.
    if (v.isMember("value")) values.append(v["value"]);
    else values = v["values"];
    const auto most = static_cast<Json::ArrayIndex>(tarvex::kMaxWriteRegisters);
    if (!values.isArray() || values.empty() || values.size() > most) {
        error = "\"values\" must hold 1 to " + std::to_string(most) + " register values";
        return false;
    }
    // The last register is address + count - 1. One value at 65535 gives 65536 and passes; two
    // values there give 65537 and are refused.
    if (address.asInt64() + static_cast<long long>(values.size()) > 65536) {
        error = "the registers written run past 65535";
        return false;
    }
    // Filled apart from `out`, because a bad value further down the list still refuses the whole
    // write.
    WriteRequest r;
    r.address = static_cast<std::uint16_t>(address.asInt());
    for (const auto& x : values) {
        if (!x.isIntegral() || x.asInt64() < 0 || x.asInt64() > 65535) {
            error = "a register value is a whole number 0 to 65535";
            return false;
        }
        r.values.push_back(static_cast<std::uint16_t>(x.asInt()));
    }
    out = std::move(r);
    return true;
}

bool parse_register_word(const std::string& text, std::uint16_t& out, std::string& error) {
    // Digits, and a fraction of zeros as a hub's number entity may send ("431.0").
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most five digits, so that stoul() cannot overflow: the largest is 99999, and the range
    // test below refuses what lies above 65535. Leading zeros count as digits, so "00431" passes
    // and "000431" does not.
    bool whole = digits > 0 && digits <= 5;
    if (whole && digits < text.size()) {
        // "431.0" and "431." pass, since nothing but zeros follows the point; "431.5" and "431 "
        // do not.
        whole = text[digits] == '.' &&
                text.find_first_not_of('0', digits + 1) == std::string::npos;
    }
    const unsigned long v = whole ? std::stoul(text.substr(0, digits)) : 0;
    if (!whole || v > 65535) {
        // Only the first 32 bytes are quoted, so that a long payload does not come back whole in
        // the answer.
        error = "\"" + text.substr(0, 32) + "\" is no whole number 0 to 65535";
        return false;
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Only stores the options; connections are opened by start().
std::unique_ptr<Sink> make_mqtt_sink(MqttOptions options) {
    return std::make_unique<MqttSink>(std::move(options));
}

}  // namespace bench
