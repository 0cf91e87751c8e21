#pragma once
// The per-round summary a bench user reads: both incoming lines, the cabinet and the
// alarms, taken from the signal document by its signal names.

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace bench {

// Names of the top-level alarm keys that read "告警", in document order.
std::vector<std::string> active_alarms(const Json::Value& document);

// Whether a document member's value is an alarm point's ("正常" or "告警"), and then
// whether it is raised.
bool alarm_point(const Json::Value& value, bool& raised);

// Every alarm point of the document ("正常" or "告警"), in document order, and whether it
// is raised: the points of which active_alarms() lists the raised ones.
std::vector<std::pair<std::string, bool>> alarm_states(const Json::Value& document);

// Lines of text (each ended by '\n') for one device's round.
std::string round_summary(const Json::Value& document);

}  // namespace bench
