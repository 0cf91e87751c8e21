/*
 * Keeps the latest state of each polled device and line in memory and writes it out as Prometheus
 * text when /metrics is fetched. start() lays out one DeviceState per device and one LineState per
 * distinct line, then registers a route that shares the State. report() updates both under the
 * mutex, and take_round() turns a completed document into finished sample lines, grouped by
 * family. State::render() joins those lines under the same mutex and leaves out the signals of
 * devices that failed or are overdue. start() has to come before report(), which drops a device
 * index it does not know.
 */
#include "metrics_sink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "signal_units.h"
#include "sinks/mqtt/mqtt_discovery.h"

namespace bench {

namespace {

// An alarm point is recognised by its value, one of these two words, whatever its name says.
constexpr std::string_view kAlarm = "告警";
constexpr std::string_view kNormal = "正常";

using Type = HostFigures::Type;

// The signals' families, in the order the exposition lists them.
struct FamilyRow {
    const char* name;
    Type type;
    const char* help;
};

// The values index both kSignalFamilies and DeviceState::samples. kFamilies is their count and has
// to follow the last family; kNone is negative and must be tested for before a cast to an index.
enum Family : int {
    kVoltage,
    kCurrent,
    kFrequency,
    kPower,
    kReactivePower,
    kApparentPower,
    kPowerFactor,
    kLoad,
    kHarmonics,
    kUnbalance,
    kTemperature,
    kHumidity,
    kLeakage,
    kEnergy,
    kReactiveEnergy,
    kSwitch,
    kStatusWord,
    kAlarmPoint,
    kUnclassified,
    kFamilies,
    kNone = -1,
};

// Row k describes family k, so a new family goes to the same place here and in the enum. A row
// left out would still compile: the array's last rows would then have null names.
constexpr std::array<FamilyRow, kFamilies> kSignalFamilies = {{
    {"tarvex_voltage_volts", Type::Gauge, "Voltages of the last completed round"},
    {"tarvex_current_amperes", Type::Gauge, "Currents of the last completed round"},
    {"tarvex_frequency_hertz", Type::Gauge, "Frequencies of the last completed round"},
    {"tarvex_power_watts", Type::Gauge, "Active powers of the last completed round"},
    {"tarvex_reactive_power_vars", Type::Gauge, "Reactive powers of the last completed round"},
    {"tarvex_apparent_power_volt_amperes", Type::Gauge,
     "Apparent powers of the last completed round"},
    {"tarvex_power_factor_ratio", Type::Gauge, "Power factors of the last completed round"},
    {"tarvex_load_ratio", Type::Gauge, "Loads of the last completed round, 1 at full load"},
    {"tarvex_harmonic_content_ratio", Type::Gauge,
     "Harmonic content of the last completed round"},
    {"tarvex_unbalance_ratio", Type::Gauge, "Unbalance of the last completed round"},
    {"tarvex_temperature_celsius", Type::Gauge, "Temperatures of the last completed round"},
    {"tarvex_humidity_ratio", Type::Gauge, "Relative humidity of the last completed round"},
    {"tarvex_leakage_current", Type::Gauge,
     "Leakage current of the last completed round, in the unit's own unit"},
    {"tarvex_energy_joules_total", Type::Counter, "Active energy the unit counted"},
    {"tarvex_reactive_energy_var_seconds_total", Type::Counter,
     "Reactive energy the unit counted"},
    {"tarvex_switch_closed", Type::Gauge,
     "Breaker and contact states of the last completed round: 1 closed, 0 open"},
    {"tarvex_status_word", Type::Gauge,
     "Alarm and switch bits of an outgoing circuit, as the unit packs them"},
    {"tarvex_alarm_active", Type::Gauge,
     "Alarm points of the last completed round: 1 in alarm (only those, unless --metrics all, "
     "which lists the others at 0)"},
    {"tarvex_unclassified_value", Type::Gauge,
     "Numeric signals of the last completed round whose name tells no quantity"},
}};

// As constructed it means "not exported". The scale takes the unit's number to the family's unit:
// 0.4 kW times 1000 is 400 W.
struct Mapping {
    int family = kNone;
    double scale = 1;
};

// True for either word; `active` tells which, and stays untouched when the value is no string. The
// text is compared in place, without a copy, because take_round() asks this of each member in each
// round.
bool alarm_word(const Json::Value& value, bool* active = nullptr) {
    if (!value.isString()) return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) return false;
    const std::string_view text(begin, static_cast<std::size_t>(end - begin));
    if (active != nullptr) *active = text == kAlarm;
    return text == kAlarm || text == kNormal;
}

// The first match wins, so the order counts: the value's own type, then the kind signal_unit()
// gives, then the unit, and last the words in the name.
Mapping mapping_of(const std::string& name, const Json::Value& value) {
    if (alarm_word(value)) return {kAlarmPoint, 1};
    if (!value.isNumeric() || value.isBool()) return {};
    const SignalUnit u = signal_unit(name);
    const std::string_view unit = u.unit;
    switch (u.kind) {
        case SignalKind::Text: return {};
        case SignalKind::Alarm: return {kUnclassified, 1};  // a number where a word belongs
        case SignalKind::Switch: return {kSwitch, 1};
        case SignalKind::Counter:
            // Kilo times the 3600 seconds of an hour: 1 kWh is 3600000 J and 1 kvarh is 3600000
            // var seconds, so one factor serves both.
            return {unit == "kvarh" ? kReactiveEnergy : kEnergy, 3600000.0};
        case SignalKind::Measurement: break;
    }
    if (unit == "V") return {kVoltage, 1};
    if (unit == "A") return {kCurrent, 1};
    if (unit == "Hz") return {kFrequency, 1};
    if (unit == "kW") return {kPower, 1000};
    if (unit == "kvar") return {kReactivePower, 1000};
    if (unit == "kVA") return {kApparentPower, 1000};
    if (unit == "°C") return {kTemperature, 1};
    if (unit == "%RH") return {kHumidity, 0.01};
    // Three families share the percent sign, so the name decides; with neither word in it the
    // signal counts as a load.
    if (unit == "%") {
        if (name.find("谐波") != std::string::npos) return {kHarmonics, 0.01};
        if (name.find("不平衡") != std::string::npos) return {kUnbalance, 0.01};
        return {kLoad, 0.01};
    }
    // Reached when no unit above matched: the device class is asked first, then the name, and what
    // is left is still exported as unclassified.
    if (std::string_view(u.device_class) == "power_factor") return {kPowerFactor, 1};
    if (name.find("报警及开关状态") != std::string::npos) return {kStatusWord, 1};
    if (name.find("漏电") != std::string::npos) return {kLeakage, 1};
    return {kUnclassified, 1};
}

// Used for family and label names alike. A digit may not come first: "line_1" passes, "1line" does
// not.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                        (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// A raw newline would end the HELP line early and leave its rest as a line of its own. Quotes stay
// as they are, unlike in a label value, since nothing encloses this text.
std::string help_text(const std::string& help) {
    std::string out;
    for (const char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Writes {a="1",b="2"}, or nothing at all for no labels. Values are escaped here but names are not
// checked, so render() tests those first.
void append_labels(std::string& out, const HostFigures::Labels& labels) {
    if (labels.empty()) return;
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ',';
        out += labels[i].first;
        out += "=\"";
        out += metric_label_value(labels[i].second);
        out += '"';
    }
    out += '}';
}

// HELP is left out when there is no text for it; TYPE is written in either case.
void append_family_head(std::string& out, const std::string& name, Type type,
                        const std::string& help) {
    if (!help.empty()) out += "# HELP " + name + " " + help_text(help) + "\n";
    out += "# TYPE " + name + (type == Type::Counter ? " counter\n" : " gauge\n");
}

// `labels` is the finished text with its braces, or empty; it follows the name with no space
// between.
void append_sample(std::string& out, const std::string& name, const std::string& labels,
                   double value) {
    out += name;
    out += labels;
    out += ' ';
    out += metric_number(value);
    out += '\n';
}

// Indexed by what reason_of() returns, as DeviceState::failed is: a new reason needs a place in
// all three.
constexpr const char* kReasons[] = {"line", "no_record", "document"};
constexpr double kFirstPace = 5;  // seconds

// Asked only about rounds report() could not use. Completed therefore means here that the document
// was not usable, for example no JSON object, and counts as "document". NoRecord is tested first
// and wins over any text that came along.
int reason_of(const RoundReport& r) {
    if (r.outcome == runtime::DeviceOutcome::NoRecord) return 1;
    if (r.outcome == runtime::DeviceOutcome::Completed || r.text) return 2;
    return 0;
}

double unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// What a member of a device's document comes to, kept from round to round: the unit's
// document names the same members in the same order each time, so a round is a
// comparison of names and a number per member, its sample's text made once.
struct Member {
    // The name is known by its length and a hash of it: most members are not exported
    // and a thousand names a device are not worth keeping for a comparison.
    std::uint64_t hash = 0;
    std::size_t length = 0;
    int family = kNone;  // kNone: not exported in this set
    double scale = 1;
    std::string head;  // FAMILY{data_id="…",signal="…"} and a space
};

// Takes pointer and length, so no string is built for a name. Without the cast a byte above 0x7F,
// as in the Chinese names, would be sign-extended where char is signed and change the upper bits
// of the hash as well.
std::uint64_t name_hash(const char* name, std::size_t length) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(name[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Written by report() and read by render(), both under State::mutex.
struct DeviceState {
    unsigned int data_id = 0;
    // The closing brace has to stay the last character: take_round() and render() cut it off to
    // add further labels.
    std::string id_labels;  // {data_id="1001"}
    std::vector<Member> members;
    // The last completed round's samples, by family; `current` while they are its.
    std::array<std::string, kFamilies> samples;
    std::size_t alarms_active = 0;
    // A failed round clears this but leaves the old samples where they are, so render() has to
    // test it before it uses them.
    bool current = false;
    double last_completed = 0;  // Unix time; 0 for none
    // Until the first report last_report means nothing, and overdue() and report() do not use it.
    bool reported = false;
    std::chrono::steady_clock::time_point last_report{};
    // A ring: gap_at is the slot written next, gap_count the slots filled, five at most. While it
    // fills, the filled slots are the first ones, which spacing() relies on.
    std::array<double, 5> gaps{};  // seconds between the latest reports
    std::size_t gap_count = 0, gap_at = 0;
    double duration = 0;
    std::uint64_t completed = 0, retries = 0;
    std::array<std::uint64_t, 3> failed{};

    // The median gap, so that one long pause does not shift the pace: 2, 2, 30, 2, 2 gives 2. With
    // an even count it is the upper of the middle two. It works on a copy because nth_element
    // reorders, which would spoil the ring.
    double spacing() const {
        if (gap_count == 0) return 0;
        std::array<double, 5> g = gaps;
        const auto n = static_cast<std::ptrdiff_t>(gap_count);
        std::nth_element(g.begin(), g.begin() + n / 2, g.begin() + n);
        return g[static_cast<std::size_t>(n / 2)];
    }
};

struct LineState {
    std::string labels;  // {line="…"}
    // False until a device on the line has reported. Till then render() leaves out tarvex_line_up,
    // as nobody has told the line's state.
    bool seen = false;
    runtime::LineStatus status;
};

// What the session's reports come to, kept for the scrapes.
struct State {
    // Guards the devices and lines. render() reads figures, faults and outputs before it locks:
    // start() alone sets them, ahead of registering the route.
    std::mutex mutex;
    std::vector<DeviceState> devices;
    std::vector<LineState> lines;
    // Index into `lines` for each device; devices on the same line share one entry.
    std::vector<std::size_t> line_of;  // by device
    std::vector<std::string> outputs;
    SinkFaults* faults = nullptr;
    HostFigures* figures = nullptr;
    MetricsOptions options;

    // report() and render() both take the time from here, so that ages are measured on one clock,
    // including one supplied in the options.
    std::chrono::steady_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::steady_clock::now();
    }
    // Past its next round, and some slack: a round under way that will fail (a line
    // gone quiet takes its timeouts first) leaves nothing to be taken for current.
    bool overdue(const DeviceState& d, std::chrono::steady_clock::time_point now) const {
        if (!d.reported) return true;
        // Until two rounds tell the pace (a site's round takes seconds, whatever the
        // interval), a generous one.
        const double pace = d.gap_count > 0 ? d.spacing() : std::max(kFirstPace, 4 * d.duration);
        const double expected = std::max(options.interval_seconds, pace);
        // Half the expected gap, at least 2 s. With an interval of 1 s and a median gap of 4 s a
        // device is overdue after 6 s. After a single report that took 3 s, the pace is 12 s and
        // the limit 18 s.
        const double slack = std::max(2.0, expected / 2);
        return std::chrono::duration<double>(now - d.last_report).count() > expected + slack;
    }
    std::string render();
};

// `doc` has to be an object, which report() checks, as members are read by name. Members are
// matched by position, so one added in the middle makes those behind it be mapped anew in that
// round.
void take_round(DeviceState& d, const Json::Value& doc, bool all) {
    // The loop below appends, so the last round's text has to go first.
    for (auto& s : d.samples) s.clear();
    d.alarms_active = 0;
    std::size_t at = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it, ++at) {
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        const auto length = static_cast<std::size_t>(name_end - name);
        // Grows the list in the first round, or when a document has more members than any kept so
        // far. The reference taken next holds only until the list grows again, hence within this
        // turn of the loop.
        if (at == d.members.size()) d.members.emplace_back();
        Member& m = d.members[at];
        const Json::Value& value = *it;
        bool active = false;
        const bool is_alarm = alarm_word(value, &active);
        const std::uint64_t hash = name_hash(name, length);
        // The last test catches a name whose value changed from an alarm word to something else,
        // or back: length and hash alone would keep the old family.
        if (m.length != length || m.hash != hash || (m.family == kAlarmPoint) != is_alarm) {
            const std::string text(name, length);
            m.hash = hash;
            m.length = length;
            const Mapping map = mapping_of(text, value);
            m.family = map.family;
            m.scale = map.scale;
            // The summary is whatever the MQTT discovery announces in its own summary, so the two
            // outputs share one choice of signals.
            if (m.family != kNone && !all && !announced(text, value, DiscoverySet::Summary))
                m.family = kNone;
            m.head.clear();
            // The brace is cut from the device's labels to make room for the signal:
            // {data_id="1001"} becomes {data_id="1001",signal="…"}.
            if (m.family != kNone)
                m.head = std::string(kSignalFamilies[static_cast<std::size_t>(m.family)].name) +
                         d.id_labels.substr(0, d.id_labels.size() - 1) + ",signal=\"" +
                         metric_label_value(text) + "\"} ";
            // The heads stay from round to round, so spare capacity, as from a longer name at this
            // position before, is given back.
            m.head.shrink_to_fit();
        }
        // Comes before the alarms are counted: alarms_active covers the exported alarm points.
        if (m.family == kNone) continue;
        std::string& out = d.samples[static_cast<std::size_t>(m.family)];
        if (m.family == kAlarmPoint) {
            d.alarms_active += active ? 1 : 0;
            // Counted above but not listed: in the summary a point that is not in alarm has no
            // sample, and its series ends when the alarm does.
            if (!active && !all) continue;
            out += m.head;
            out += active ? "1\n" : "0\n";
            continue;
        }
        out += m.head;
        out += signal_number(value, m.scale);
        out += '\n';
    }
    // After a document with fewer members the entries beyond its end are dropped: 900 members
    // after 1000 remove the last 100.
    d.members.resize(std::min(d.members.size(), at));
}

// Called for each fetch of /metrics. The outputs' own figures and fault counts are gathered before
// the mutex is taken, then the devices, the lines and the signals under it.
std::string State::render() {
    std::string out;
    std::set<std::string> named;
    // A family once, and only with samples: the format wants each name's samples together.
    const auto emit = [&](const std::string& name, Type type, const std::string& help,
                          const std::string& body) {
        // The name is recorded last, so a family without samples does not use it up. The first
        // family to take a name keeps it: a figure declared by another output, written earlier,
        // would keep out one of the same name below.
        if (body.empty() || !valid_name(name) || !named.insert(name).second) return;
        append_family_head(out, name, type, help);
        out += body;
    };
    // One buffer for all families: each cleans it before filling it, and the per-device functions
    // below append to it by reference.
    std::string body;
    // The other outputs' figures first, as they declared them.
    if (figures != nullptr) {
        for (const auto& f : figures->snapshot()) {
            body.clear();
            for (const auto& s : f.samples) {
                // One unusable label name drops the whole sample; without the label it could
                // coincide with another sample. Names that begin with "__" are reserved by
                // Prometheus for its own use.
                bool ok = true;
                for (const auto& l : s.labels)
                    ok = ok && valid_name(l.first) && l.first.rfind("__", 0) != 0;
                if (!ok) continue;
                std::string labels;
                append_labels(labels, s.labels);
                append_sample(body, f.name, labels, s.value);
            }
            emit(f.name, f.type, f.help, body);
        }
    }
    {
        std::map<std::string, std::uint64_t> counts;
        // Each output starts at 0, so its series exists before the first failure and the rise to 1
        // can be seen. Faults counted under a name not in the list are added to it.
        for (const auto& o : outputs) counts[o] = 0;
        if (faults != nullptr)
            for (const auto& [sink, n] : faults->counts()) counts[sink] = n;
        body.clear();
        for (const auto& [sink, n] : counts)
            append_sample(body, "tarvex_output_faults_total",
                          "{sink=\"" + metric_label_value(sink) + "\"}", static_cast<double>(n));
        emit("tarvex_output_faults_total", Type::Counter, "Failures of the outputs, by output",
             body);
    }

    // Held to the end, so a scrape shows whole rounds and report() waits while the text is put
    // together.
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = this->now();
    // Decided once for the whole scrape, at one time: tarvex_device_up, the alarm count and the
    // signals cannot disagree about a device.
    std::vector<bool> current(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
        current[i] = devices[i].current && !overdue(devices[i], now);
    // {data_id="1001"} with reason="line" gives {data_id="1001",reason="line"}.
    const auto with = [](const std::string& id_labels, const std::string& more) {
        return id_labels.substr(0, id_labels.size() - 1) + "," + more + "}";
    };
    // `value` appends a device's samples to `body`, or nothing to leave the device out. If it does
    // so for all of them, emit() drops the family with its head.
    const auto per_device = [&](const char* name, Type type, const char* help, auto value) {
        body.clear();
        for (std::size_t i = 0; i < devices.size(); ++i) value(i, devices[i]);
        emit(name, type, help, body);
    };
    per_device("tarvex_device_up", Type::Gauge,
               "1 while the device's last round completed and its next is not overdue: its "
               "signals are then that round's",
               [&](std::size_t i, const DeviceState& d) {
                   append_sample(body, "tarvex_device_up", d.id_labels, current[i] ? 1 : 0);
               });
    per_device("tarvex_device_last_completed_round_timestamp_seconds", Type::Gauge,
               "When the device last completed a round (Unix time)",
               [&](std::size_t, const DeviceState& d) {
                   // No sample before the first completed round: a 0 would read as a round in
                   // 1970.
                   if (d.last_completed > 0)
                       append_sample(body, "tarvex_device_last_completed_round_timestamp_seconds",
                                     d.id_labels, d.last_completed);
               });
    per_device("tarvex_rounds_completed_total", Type::Counter, "Poll rounds a device completed",
               [&](std::size_t, const DeviceState& d) {
                   append_sample(body, "tarvex_rounds_completed_total", d.id_labels,
                                 static_cast<double>(d.completed));
               });
    per_device("tarvex_rounds_failed_total", Type::Counter,
               "Poll rounds that gave no document, by reason: line (a request failed), "
               "no_record, document (it could not be read)",
               [&](std::size_t, const DeviceState& d) {
                   // Reasons that never occurred are written too, at 0, so their series exist from
                   // the start.
                   for (std::size_t r = 0; r < d.failed.size(); ++r)
                       append_sample(body, "tarvex_rounds_failed_total",
                                     with(d.id_labels, std::string("reason=\"") + kReasons[r] + "\""),
                                     static_cast<double>(d.failed[r]));
               });
    per_device("tarvex_request_retries_total", Type::Counter,
               "Requests asked again on the device's line during its rounds",
               [&](std::size_t, const DeviceState& d) {
                   append_sample(body, "tarvex_request_retries_total", d.id_labels,
                                 static_cast<double>(d.retries));
               });
    per_device("tarvex_round_duration_seconds", Type::Gauge, "How long the device's last round took",
               [&](std::size_t, const DeviceState& d) {
                   if (d.reported)
                       append_sample(body, "tarvex_round_duration_seconds", d.id_labels, d.duration);
               });
    per_device("tarvex_alarms_active", Type::Gauge,
               "Alarm points in alarm in the device's last completed round",
               [&](std::size_t i, const DeviceState& d) {
                   // Left out, not 0, for a device that is not current: 0 would say that nothing
                   // is in alarm.
                   if (current[i])
                       append_sample(body, "tarvex_alarms_active", d.id_labels,
                                     static_cast<double>(d.alarms_active));
               });

    body.clear();
    for (const auto& l : lines)
        if (l.seen) append_sample(body, "tarvex_line_up", l.labels, l.status.up ? 1 : 0);
    emit("tarvex_line_up", Type::Gauge, "1 while the line is open, 0 while it is down or reopening",
         body);
    // Each row points to the status member it exports, so another figure is one more row. Only
    // std::uint64_t members fit the pointer's type.
    const struct {
        const char* name;
        Type type;
        const char* help;
        std::uint64_t runtime::LineStatus::*field;
    } line_figures[] = {
        {"tarvex_line_hangups_total", Type::Counter, "Times the line went away under the host",
         &runtime::LineStatus::hangups},
        {"tarvex_line_reconnects_total", Type::Counter,
         "Times the line was reopened after it went away", &runtime::LineStatus::reconnects},
        {"tarvex_line_reopen_attempts", Type::Gauge,
         "Failed attempts to reopen the line since it last went down",
         &runtime::LineStatus::reopen_attempts},
        {"tarvex_line_discarded_bytes_total", Type::Counter,
         "Bytes that arrived outside an exchange: late, repeated or noise",
         &runtime::LineStatus::discarded_bytes},
    };
    for (const auto& f : line_figures) {
        body.clear();
        for (const auto& l : lines)
            append_sample(body, f.name, l.labels, static_cast<double>(l.status.*(f.field)));
        emit(f.name, f.type, f.help, body);
    }

    // Joins the devices' finished text family by family, which keeps a family's samples together.
    // A device that is not current adds nothing, so its series end and do not stand still at old
    // values.
    for (std::size_t k = 0; k < kFamilies; ++k) {
        const FamilyRow& row = kSignalFamilies[k];
        body.clear();
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (current[i]) body += devices[i].samples[k];
        emit(row.name, row.type, row.help, body);
    }
    return out;
}

// Holds its State through a shared pointer because the route's handler uses it as well.
class MetricsSink final : public Sink {
public:
    explicit MetricsSink(MetricsOptions options) { state_->options = std::move(options); }

    std::string name() const override { return "metrics"; }
    // The summary's values are taken out during the report; the document is not kept.
    bool keeps_document() const override { return false; }

    // Fills the lists before it registers the route. It appends to them, so a second call would
    // list the devices twice.
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string&) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->faults = context.faults;
        state_->figures = context.figures;
        state_->outputs = context.outputs;
        std::map<std::string, std::size_t> lines;
        for (const auto& d : devices) {
            DeviceState m;
            m.data_id = d.data_id;
            m.id_labels = "{data_id=\"" + std::to_string(d.data_id) + "\"}";
            state_->devices.push_back(std::move(m));
            // The index offered is the one the new LineState gets below. For a line already known
            // emplace() changes nothing and returns the first index: lines A, B, A give 0, 1, 0.
            const auto [it, added] = lines.emplace(d.line, state_->lines.size());
            if (added) {
                LineState l;
                l.labels = "{line=\"" + metric_label_value(d.line) + "\"}";
                state_->lines.push_back(std::move(l));
            }
            state_->line_of.push_back(it->second);
        }
        if (context.routes) {
            // The handler captures this copy and not `this`, so the State lives as long as the
            // handler, even if the sink goes first.
            std::shared_ptr<State> state = state_;
            context.routes->get("/metrics", [state]() {
                HttpAnswer a;
                a.content_type = "text/plain; version=0.0.4; charset=utf-8";
                a.body = state->render();
                return a;
            });
        }
        return true;
    }

    void report(const RoundReport& r) override {
        // The cache replay is the last run's record, not a measurement of this one.
        if (r.kind == ReportKind::Cache) return;
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (r.device >= state_->devices.size()) return;
        DeviceState& d = state_->devices[r.device];
        const auto now = state_->now();
        // The gap has to be taken before last_report is overwritten. The first report gives none,
        // the second the first one. Failed rounds count too, as the pace is that of reports, not
        // of successes.
        if (d.reported) {
            d.gaps[d.gap_at] = std::chrono::duration<double>(now - d.last_report).count();
            d.gap_at = (d.gap_at + 1) % d.gaps.size();
            d.gap_count = std::min(d.gap_count + 1, d.gaps.size());
        }
        d.reported = true;
        d.last_report = now;
        d.duration = r.seconds;
        d.retries += r.retries;
        // The document is looked at only after completed() says yes. One that is no object counts
        // as failed, since take_round() needs named members.
        d.current = r.completed() && r.document->isObject();
        if (d.current) {
            ++d.completed;
            d.last_completed = unix_seconds(r.at);
            take_round(d, *r.document, state_->options.all);
        } else {
            ++d.failed[static_cast<std::size_t>(reason_of(r))];
        }
        // Taken over after failed rounds too, which is when a line that went down shows. Devices
        // on one line write the same entry, and the latest report stands.
        LineState& l = state_->lines[state_->line_of[r.device]];
        l.seen = true;
        l.status = r.line;
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

// The value stands between quotes, so a quote is escaped besides backslash and newline. Other
// bytes pass unchanged, and UTF-8 text survives because no byte of a multi-byte character equals
// one of these three.
std::string metric_label_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The exposition format spells these NaN, +Inf and -Inf, while to_chars would write "nan" and
// "inf". For the rest it gives the shortest text that reads back as the same double, whatever the
// locale.
std::string metric_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Asks mapping_of() as take_round() does, so family and scale agree with what is exported. The
// summary's choice is not applied here: a signal it leaves out still gets its metric.
SignalMetric signal_metric(const std::string& name, const Json::Value& value) {
    const Mapping m = mapping_of(name, value);
    if (m.family == kNone) return {};
    const FamilyRow& row = kSignalFamilies[static_cast<std::size_t>(m.family)];
    return {row.name, m.scale, row.type == Type::Counter, m.family == kAlarmPoint};
}

namespace {

// The power of ten a scale is (1000: 3, 0.01: -2), or false for another (3600000).
bool power_of_ten(double scale, int& k) {
    // `k` is also the loop's counter: after a failed search it is 7 and means nothing, so callers
    // use it only on true.
    for (k = -6; k <= 6; ++k)
        if (scale == std::pow(10.0, k)) return true;
    return false;
}

// `digits` (no point, no sign) times ten to `exponent`, as plain decimal text while that
// stays short, else in exponent form.
std::string decimal_text(bool negative, const std::string& digits, int exponent) {
    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // "12345" with exponent -2 has its point after 3 digits: 123.45. "12" with exponent 2 gives 4,
    // beyond the digits, and is filled up to 1200.
    const int point = n + exponent;  // digits before the point
    // "123" with exponent 20 puts the point at 23 and comes out as 1.23e22: one digit stays before
    // the point, hence the point less one.
    if (point > 21 || point < -6) {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(point - 1);
    }
    // A point left of the digits needs zeros between: "5" with exponent -2 gives -1, one zero,
    // 0.05.
    if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= n) return out + digits + std::string(static_cast<std::size_t>(point - n), '0');
    return out + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

}  // namespace

std::string signal_number(const Json::Value& value, double scale) {
    const double v = value.asDouble();
    const double scaled = v * scale;
    // Has to come first: an infinity equals its own float, and its text has no exponent to take
    // apart below.
    if (std::isnan(scaled) || std::isinf(scaled)) return metric_number(scaled);
    char buf[48];
    // The unit gives most readings as single-precision floats: the shortest text of the
    // float is the reading, and a scale by a power of ten moves its decimal point (45.2 %
    // is 0.452, not 0.45200002 as the scaled float would print).
    const auto narrow = static_cast<float>(v);
    int k = 0;
    // Holds only if the double is exactly a float's value, so no digits of a true double are lost.
    // Other values, and scales such as 3600000, go on to the rounding at the end.
    if (static_cast<double>(narrow) == v && power_of_ten(scale, k)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, narrow, std::chars_format::scientific);
        const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
        const bool negative = text.front() == '-';
        const std::string_view body = text.substr(negative ? 1 : 0);
        const auto e = body.find('e');
        std::string digits;
        for (const char c : body.substr(0, e))
            if (c != '.') digits += c;
        // Copied to a string because atoi needs a terminator, which the view does not have; it
        // reads "+01" as 1.
        int exponent = std::atoi(std::string(body.substr(e + 1)).c_str());
        // Without its point, 4.52 became 452, two places up, so those come off again. For 45.2 %
        // that is 1 - 2 - 2 = -3, and 452 with exponent -3 is 0.452.
        exponent += k - static_cast<int>(digits.size() - 1);
        // Moves trailing zeros into the exponent, which leaves the value as it is. The last digit
        // stays, so a zero is still "0" for the next test.
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
            ++exponent;
        }
        // decimal_text() would pad a zero like any digit: scaled by 1000 it would read "0000".
        if (digits == "0") return negative ? "-0" : "0";
        return decimal_text(negative, digits, exponent);
    }
    // A decimal count of the unit (an energy to the hundredth) has at most 15 digits; the
    // product's last digits are the scaling's rounding, not the count's.
    const auto r = std::to_chars(buf, buf + sizeof buf, scaled, std::chars_format::general, 15);
    // 1234.56 kWh come out as 4444416000 J: the general format drops zeros behind the point, and
    // 15 digits cut off what the multiplication added.
    return std::string(buf, r.ptr);
}

std::unique_ptr<Sink> make_metrics_sink(MetricsOptions options) {
    return std::make_unique<MetricsSink>(std::move(options));
}

}  // namespace bench
