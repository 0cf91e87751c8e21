#pragma once
// What the MQTT output announces to home-automation hubs and where it publishes: one
// device per unit, one entity per announced signal, under topics made from the prefix and
// the data id. The discovery configs follow the format such hubs read:
// DISCOVERY/<component>/<node>/<object>/config, retained.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

namespace bench {

// Which signals get an entity: the summary's groups (both incoming lines, the cabinet,
// the main-circuit status) and every alarm point, or every signal, or none.
enum class DiscoverySet { Summary, All, None };

bool parse_discovery_set(const std::string& text, DiscoverySet& out);

// The topics of one device under the prefix.
struct DeviceTopics {
    std::string availability;  // "online" / "offline", retained; the connection's last will
    std::string state;         // the round's state, retained
    std::string history;       // every round's state in order, not retained (if asked for)
    std::string command;       // register writes asked for, as JSON
    std::string result;        // what they came to
    // The hub's write entities: the register and the value to write (numbers), the button
    // that writes them, and the two as the host holds them (retained).
    std::string write_address;
    std::string write_value;
    std::string write_press;
    std::string write_form;
    // The alarm journal's: the alarms standing now (retained), and each raise, clear and
    // acknowledgement as it happens (not retained).
    std::string alarms;
    std::string alarm_event;
};

DeviceTopics device_topics(const std::string& prefix, unsigned int data_id);

// The prefix is the first levels of every topic: no wildcards, no empty levels, not a
// broker's own "$" topics.
bool valid_topic_prefix(const std::string& prefix, std::string& error);

// "tarvex_1001": the node of the discovery topics and the device's identifier; the
// prefix's characters that a node id cannot hold become "_".
std::string node_id(const std::string& prefix, unsigned int data_id);

// A signal's object id: ASCII and stable for its name (a hash), as node and object ids
// allow only letters, digits, "_" and "-".
std::string object_id(const std::string& signal);

// Whether a document member belongs to a set.
bool announced(const std::string& name, const Json::Value& value, DiscoverySet set);

struct DiscoveryDevice {
    unsigned int data_id = 0;
    std::string line;  // "/dev/ttyUSB0", "tcp 10.0.0.5:502"
    int unit = 0;
};

struct DiscoveryConfig {
    std::string topic;
    std::string payload;  // compact JSON
};

struct DiscoveryOptions {
    std::string prefix = "tarvex";
    std::string discovery_prefix = "homeassistant";
    DiscoverySet set = DiscoverySet::Summary;
    // The state carries the round time in ISO 8601 (the compact state): a timestamp
    // entity; else a text.
    bool iso_time = true;
    // Announce the write entities (register, value, the button, the last result).
    bool writes = false;
};

// The configs of every announced signal of a document, in document order, then those of
// the write entities.
std::vector<DiscoveryConfig> discovery_configs(const Json::Value& document,
                                               const DiscoveryDevice& device,
                                               const DiscoveryOptions& options);

// "tarvex-host", its version and where its users find help: the origin of every config,
// and the plug-in's version in the device block.
extern const char* const kOriginName;
extern const char* const kSoftwareVersion;
extern const char* const kSupportUrl;

// The config topics announced so far, by broker and data id, kept in a small file so that
// a later run removes what it no longer announces (a device taken out, another set).
class AnnouncedConfigs {
public:
    // `scope` tells brokers and discovery prefixes apart ("mqtt://host:1883 homeassistant").
    // A missing file is an empty record; one that does not parse is refused.
    bool load(const std::string& path, const std::string& scope, std::string& error);
    std::set<std::string> topics(unsigned int data_id) const;
    std::vector<unsigned int> data_ids() const;
    void set(unsigned int data_id, const std::set<std::string>& topics);
    // The whole file: this scope's record and every other scope's as loaded.
    std::string text() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string scope_;
    Json::Value file_{Json::objectValue};
    std::map<unsigned int, std::set<std::string>> mine_;
};

}  // namespace bench
