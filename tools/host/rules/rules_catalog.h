#pragma once
// Every name a rule file can use, as the plug-in shows them: the signals of its document
// with their value kinds, the alarm points profile 1 reports in their order, the words
// profile 3 compares with, the sections each profile reads and how an AI signal id is
// rewritten into a report id.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "rules_probe.h"

namespace rules {

enum class ValueKind { kReal, kInteger, kText };

const char* kind_name(ValueKind kind);

struct Signal {
    std::string name;
    ValueKind kind = ValueKind::kReal;
    bool numeric() const { return kind != ValueKind::kText; }
};

// A character of the AI signal id that the report id replaces.
struct IdRewrite {
    std::size_t position = 0;  // byte offset, as the device counts
    char to = 0;
};

struct ProfileFacts {
    std::set<std::string> sections;  // the rule-file sections the profile reads
};

struct Catalog {
    std::string device_type;
    std::vector<Signal> signals;            // document order (byte order of the names)
    std::vector<std::string> alarm_points;  // profile 1, in report order
    std::vector<std::string> comparisons;   // profile 3
    std::size_t ai_id_min_length = 0;       // shorter AI ids are skipped by the device
    std::vector<IdRewrite> ai_id_rewrite;
    std::map<int, ProfileFacts> profiles;

    const Signal* signal(const std::string& name) const;
    bool is_alarm_point(const std::string& name) const;
    bool reads(int profile, const std::string& section) const;
    std::vector<std::string> numeric_names() const;
    std::string report_id(const std::string& signal_id) const;

private:
    friend bool learn_catalog(DeviceProbe&, const std::set<int>&, Catalog&, std::string&);
    std::map<std::string, std::size_t> index_;
    std::set<std::string> alarm_set_;
};

// Asks devices of the loaded plug-in; `profiles` are the profiles whose sections are
// wanted (1 and 3 are always asked, for the alarm points and the comparison words).
bool learn_catalog(DeviceProbe& probe, const std::set<int>& profiles, Catalog& catalog,
                   std::string& error);

// The catalog as JSON, as `rules list --json` prints it.
Json::Value catalog_json(const Catalog& catalog, std::optional<int> profile);

}  // namespace rules
