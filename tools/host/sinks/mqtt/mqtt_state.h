#pragma once
// The state message a hub reads on P/ID/state: compact by default (what the announced
// entities read, each value at the resolution the unit gives it, UTF-8, the round time in
// ISO 8601 with its zone), or the whole signal document as code 801 gives it.

#include <string>
#include <vector>

#include <json/value.h>

#include "mqtt_discovery.h"

namespace bench {

enum class StateForm { Compact, Full };

bool parse_state_form(const std::string& text, StateForm& out);

// The member that holds the round time, in the document and in the compact state.
extern const char* const kRoundTimeKey;

// A value written with no more digits after the point than `decimals` allows, trailing
// zeros dropped: 230.84523010253906 at 1 is "230.8", 231.0 is "231". Null when the value
// is no finite number.
std::string number_at_resolution(double value, int decimals);

// The document's round time ("2027-1-3 11:54:9", local time) as ISO 8601 with the local
// zone ("2027-01-03T11:54:09+08:00"); empty when the text is no such time.
std::string iso_round_time(const std::string& text);

struct StateMessage {
    std::string text;  // the message as published
    // What decides whether anything changed: the message without its round time.
    std::string values;
};

// Which members the compact state holds and how each is written, worked out once from a
// device's first document (every round's document has the same members): a round then
// costs a lookup and a number per entity, not a pass over the thousand members.
class StatePlan {
public:
    StatePlan() = default;
    StatePlan(const Json::Value& document, DiscoverySet set);
    // The compact state of a document: a flat JSON object, the planned members in the
    // document's order, then the round time.
    StateMessage state(const Json::Value& document) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string name;
        std::string key;  // the name as a JSON string and its colon
        int decimals = 0;
    };
    std::vector<Entry> entries_;
};

// The compact state of a document for the entities of `set` (with the round time always).
StateMessage compact_state(const Json::Value& document, DiscoverySet set);

// The whole document (its text as code 801 gave it, without the line end).
StateMessage full_state(const std::string& text, const Json::Value& document);

}  // namespace bench
