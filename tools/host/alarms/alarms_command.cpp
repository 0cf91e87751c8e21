/*
 * Parses the options, opens the history and prints either its events or the alarms that stand, as
 * text lines or as one JSON array. The arguments are checked before the store is opened, so a
 * usage error returns 2 without touching the file, while a store that cannot be opened or read
 * returns 1. Errors go to stderr, and the JSON is written only once the whole list is built, so a
 * failed read leaves no partial array on stdout.
 */
#include "alarms/alarms_command.h"

#include <chrono>
#include <iostream>
#include <optional>

#include <json/value.h>
#include <json/writer.h>

#include "alarms/alarm_json.h"
#include "alarms/journal_store.h"
#include "alarms/journal_time.h"
#include "options.h"

namespace alarms {

namespace {

// Written by hand, not derived from the options registered in run_command, so a changed option
// must be changed in both places.
const char* const kHelp =
    "usage: tarvex-host alarms --history FILE [--device ID] [--active] [--since TIME]\n"
    "                          [--until TIME] [--json]\n"
    "\n"
    "The alarm journal that `tarvex-host poll` keeps in its history: every alarm point and\n"
    "rule report that was raised, cleared or acknowledged, one line per event in time\n"
    "order:\n"
    "  TIME  data id ID  raised|cleared|acknowledged  NAME  value/threshold  duration\n"
    "\n"
    "  --history FILE  the history database (poll's --history)\n"
    "  --device ID     one device's events (its data id)\n"
    "  --active        the alarms that stand as the last round recorded them, since when\n"
    "  --since TIME    events from TIME on: YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] (local),\n"
    "                  or back from now: 90s, 30m, 12h, 7d\n"
    "  --until TIME    events up to TIME, the same forms\n"
    "  --json          a JSON array of the events instead of lines\n";

void fail_line(const std::string& text) { std::cerr << "tarvex-host: " << text << std::endl; }

// Value "3.1", threshold "3.0" and unit "V" give "3.1/3.0 V"; without the value it is "-/3.0 V".
// With neither, the unit is dropped too and only "-" remains.
std::string reading(const AlarmEvent& e) {
    std::string s = e.value.empty() ? "-" : e.value;
    if (!e.threshold.empty()) s += "/" + e.threshold;
    if (!e.unit.empty() && (!e.value.empty() || !e.threshold.empty())) s += " " + e.unit;
    return s;
}

std::string event_line(const AlarmEvent& e) {
    std::string s = e.time + "  data id " + std::to_string(e.data_id) + "  " + kind_word(e.kind) +
                    "  " + e.name + "  " + reading(e) + "  ";
    switch (e.kind) {
        // A raise has no duration yet; the dash keeps the column filled.
        case EventKind::Raised: s += "-"; break;
        case EventKind::Cleared: s += duration_text(e.duration); break;
        case EventKind::Acknowledged:
            s += "by " + e.who + " after " + duration_text(e.duration);
            break;
    }
    // A detail equal to the name would only print the same text twice.
    if (!e.detail.empty() && e.detail != e.name) s += "  [" + e.detail + "]";
    if (!e.note.empty()) s += "  (" + e.note + ")";
    return s;
}

std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    b["emitUTF8"] = true;
    return Json::writeString(b, v) + "\n";
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
    bench::CommandLine line;
    std::optional<std::string> history, since_text, until_text;
    std::optional<unsigned int> device;
    bool active = false, json = false;
    line.text("--history", history);
    // The upper bound is the largest 32-bit value, so an accepted number fits the unsigned int it
    // is stored in.
    line.number("--device", 0, 0xFFFFFFFFLL, device);
    line.flag("--active", active);
    line.text("--since", since_text);
    line.text("--until", until_text);
    line.flag("--json", json);
    std::string error;
    if (!line.parse(argv, error)) {
        fail_line(error);
        return 2;
    }
    // Comes before the check for --history, so --help works alone.
    if (line.help()) {
        std::cout << kHelp;
        return 0;
    }
    if (!history) {
        fail_line("alarms needs --history FILE (see --help)");
        return 2;
    }
    // Read once, so that --since, --until and the standing times are all measured from the same
    // instant.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    EventFilter filter;
    filter.data_id = device;
    // Each pair holds pointers to an option's text and to the filter field it sets. An option that
    // was not given leaves its field as constructed, and comparing `text` with &since_text tells
    // which option an error belongs to.
    for (auto [text, target] : {std::pair{&since_text, &filter.since},
                                std::pair{&until_text, &filter.until}}) {
        if (!*text) continue;
        std::int64_t t = 0;
        if (!parse_when(**text, now, t, error)) {
            fail_line((text == &since_text ? "--since " : "--until ") + error);
            return 2;
        }
        *target = t;
    }
    if (active && (since_text || until_text)) {
        fail_line("--active lists what stands now; it takes no --since or --until");
        return 2;
    }
    JournalStore store;
    if (!store.open(*history, false, error)) {
        fail_line(error);
        return 1;
    }
    // Not a failure: it returns 0, and --json still gets a valid empty array to parse.
    if (!store.has_table()) {
        // A history from before the journal, or one no poll has written yet.
        if (json) std::cout << "[]\n";
        else std::cout << *history << ": no alarm journal yet\n";
        return 0;
    }
    Json::Value list(Json::arrayValue);
    // Passes `device` directly instead of `filter`, whose time bounds were refused above for
    // --active.
    if (active) {
        std::vector<ActiveAlarm> open;
        if (!store.open_alarms(device, open, error)) {
            fail_line(*history + ": " + error);
            return 1;
        }
        for (const auto& a : open) {
            const AlarmEvent& e = a.raised;
            if (json) {
                list.append(active_json(a, now));
                continue;
            }
            std::string s = e.time + "  data id " + std::to_string(e.data_id) + "  standing  " +
                            e.name + "  " + reading(e) + "  for " +
                            duration_text(static_cast<double>(now - e.t));
            if (!a.acknowledged_by.empty())
                s += "  (acknowledged by " + a.acknowledged_by + " " + a.acknowledged_time + ")";
            std::cout << s << "\n";
        }
        // With --json an empty result is an empty array; the sentence is for text output only.
        if (json) std::cout << json_text(list);
        else if (open.empty()) std::cout << "no alarm stands\n";
        return 0;
    }
    std::vector<AlarmEvent> events;
    if (!store.events(filter, events, error)) {
        fail_line(*history + ": " + error);
        return 1;
    }
    // Text goes out line by line in the order the store returned, with no sorting here. When no
    // event matches, text mode prints nothing and still returns 0.
    for (const auto& e : events) {
        if (json) list.append(event_json(e));
        else std::cout << event_line(e) << "\n";
    }
    if (json) std::cout << json_text(list);
    return 0;
}

}  // namespace alarms
