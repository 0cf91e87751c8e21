#include "metrics_sink.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include "signal_units.h"

namespace bench {

namespace {

constexpr const char* kAlarm = "告警";
constexpr const char* kNormal = "正常";

bool valid_name(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                        (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::string help_text(const std::string& help) {
    std::string out;
    for (const char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string labels_text(const HostFigures::Labels& labels) {
    if (labels.empty()) return "";
    std::string out = "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ",";
        out += labels[i].first + "=\"" + metric_label_value(labels[i].second) + "\"";
    }
    return out + "}";
}

// Families in the order they first appear, each with its samples together, as the format
// wants them.
class Exposition {
public:
    void family(const std::string& name, HostFigures::Type type, const std::string& help) {
        if (index_.count(name) != 0 || !valid_name(name)) return;
        index_[name] = families_.size();
        families_.push_back({name, type, help, {}});
    }
    bool has(const std::string& name) const { return index_.count(name) != 0; }
    void sample(const std::string& name, const HostFigures::Labels& labels, double value) {
        const auto it = index_.find(name);
        if (it == index_.end()) return;
        for (const auto& l : labels)
            if (!valid_name(l.first) || l.first.rfind("__", 0) == 0) return;
        families_[it->second].samples.push_back(name + labels_text(labels) + " " +
                                                metric_number(value) + "\n");
    }
    std::string text() const {
        std::string out;
        for (const auto& f : families_) {
            if (f.samples.empty()) continue;
            if (!f.help.empty()) out += "# HELP " + f.name + " " + help_text(f.help) + "\n";
            out += "# TYPE " + f.name +
                   (f.type == HostFigures::Type::Counter ? " counter\n" : " gauge\n");
            for (const auto& s : f.samples) out += s;
        }
        return out;
    }

private:
    struct Family {
        std::string name;
        HostFigures::Type type;
        std::string help;
        std::vector<std::string> samples;
    };
    std::vector<Family> families_;
    std::map<std::string, std::size_t> index_;
};

std::string signal_help(const std::string& family) {
    if (family == "tarvex_alarm_active")
        return "Alarm points of the last completed round: 1 alarm, 0 normal";
    if (family == "tarvex_signal") return "Signals of the last completed round that name no unit";
    return "Signals of the last completed round, in " +
           family.substr(std::string("tarvex_signal_").size());
}

// What the session's reports come to, kept for the scrapes.
struct State {
    std::mutex mutex;
    std::vector<MetricsDevice> devices;
    SinkFaults* faults = nullptr;
    HostFigures* figures = nullptr;
};

const char* failure_reason(const RoundReport& r) {
    if (r.outcome == runtime::DeviceOutcome::NoRecord) return "no_record";
    if (r.outcome == runtime::DeviceOutcome::Completed || r.text) return "document";
    return "line";
}

double unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class MetricsSink final : public Sink {
public:
    std::string name() const override { return "metrics"; }

    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string&) override {
        state_->faults = context.faults;
        state_->figures = context.figures;
        lines_.clear();
        for (const auto& d : devices) {
            MetricsDevice m;
            m.data_id = d.data_id;
            state_->devices.push_back(m);
            lines_.push_back(d.line);
        }
        if (HostFigures* f = context.figures) {
            f->describe("tarvex_rounds_completed_total", HostFigures::Type::Counter,
                        "Poll rounds a device completed");
            f->describe("tarvex_rounds_failed_total", HostFigures::Type::Counter,
                        "Poll rounds that gave no document, by reason: line (a request "
                        "failed), no_record, document (it did not parse)");
            f->describe("tarvex_round_duration_seconds", HostFigures::Type::Gauge,
                        "How long the device's last round took");
            f->describe("tarvex_line_up", HostFigures::Type::Gauge,
                        "1 while the line is open, 0 while it is down or reopening");
            f->describe("tarvex_line_hangups_total", HostFigures::Type::Counter,
                        "Times the line went away under the host");
            f->describe("tarvex_line_reconnects_total", HostFigures::Type::Counter,
                        "Times the line was reopened after it went away");
            f->describe("tarvex_line_reopen_attempts", HostFigures::Type::Gauge,
                        "Failed attempts to reopen the line since it last went down");
            f->describe("tarvex_line_discarded_bytes_total", HostFigures::Type::Counter,
                        "Bytes that arrived outside an exchange: late, repeated or noise");
        }
        if (context.routes) {
            std::shared_ptr<State> state = state_;
            context.routes->get("/metrics", [state]() {
                HttpAnswer a;
                a.content_type = "text/plain; version=0.0.4; charset=utf-8";
                std::vector<MetricsDevice> now;
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    now = state->devices;
                }
                a.body = render_metrics(state->figures ? state->figures->snapshot()
                                                       : std::vector<HostFigures::Family>{},
                                        state->faults ? state->faults->counts()
                                                      : std::map<std::string, std::uint64_t>{},
                                        now);
                return a;
            });
        }
        return true;
    }

    void report(const RoundReport& r) override {
        if (r.device >= lines_.size()) return;
        // The cache replay is the last run's record, not a measurement of this one.
        if (r.kind == ReportKind::Cache) return;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            MetricsDevice& m = state_->devices[r.device];
            m.fresh = r.completed();
            m.document = m.fresh ? r.document : nullptr;
            if (m.fresh) m.last_completed = unix_seconds(r.at);
        }
        HostFigures* f = state_->figures;
        if (!f) return;
        const HostFigures::Labels id = {{"data_id", std::to_string(r.data_id)}};
        if (r.completed()) {
            f->add("tarvex_rounds_completed_total", id, 1);
        } else {
            HostFigures::Labels why = id;
            why.emplace_back("reason", failure_reason(r));
            f->add("tarvex_rounds_failed_total", why, 1);
        }
        f->set("tarvex_round_duration_seconds", id, r.seconds);
        const HostFigures::Labels line = {{"line", lines_[r.device]}};
        f->set("tarvex_line_up", line, r.line.up ? 1 : 0);
        f->set("tarvex_line_hangups_total", line, static_cast<double>(r.line.hangups));
        f->set("tarvex_line_reconnects_total", line, static_cast<double>(r.line.reconnects));
        f->set("tarvex_line_reopen_attempts", line, static_cast<double>(r.line.reopen_attempts));
        f->set("tarvex_line_discarded_bytes_total", line,
               static_cast<double>(r.line.discarded_bytes));
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::string> lines_;
};

}  // namespace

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

std::string metric_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
}

std::string signal_family(const std::string& name, const Json::Value& value) {
    if (value.isString() && (value.asString() == kAlarm || value.asString() == kNormal))
        return "tarvex_alarm_active";
    if (!value.isNumeric()) return "";
    const SignalUnit u = signal_unit(name);
    return *u.prometheus == '\0' ? "tarvex_signal" : std::string("tarvex_signal_") + u.prometheus;
}

double signal_scale(const std::string& name) {
    const std::string unit = signal_unit(name).unit;
    return unit == "kWh" || unit == "kvarh" ? 3600000.0 : 1.0;
}

std::string render_metrics(const std::vector<HostFigures::Family>& figures,
                           const std::map<std::string, std::uint64_t>& faults,
                           const std::vector<MetricsDevice>& devices) {
    Exposition e;
    for (const auto& f : figures) {
        e.family(f.name, f.type, f.help);
        for (const auto& s : f.samples) e.sample(f.name, s.labels, s.value);
    }
    if (!e.has("tarvex_output_faults_total")) {
        e.family("tarvex_output_faults_total", HostFigures::Type::Counter,
                 "Failures of the outputs, by sink");
        for (const auto& [sink, n] : faults)
            e.sample("tarvex_output_faults_total", {{"sink", sink}}, static_cast<double>(n));
    }
    e.family("tarvex_device_up", HostFigures::Type::Gauge,
             "1 when the device's last round completed and its signals below are that round's");
    e.family("tarvex_device_last_completed_round_timestamp_seconds", HostFigures::Type::Gauge,
             "When the device last completed a round (Unix time)");
    for (const auto& d : devices) {
        const HostFigures::Labels id = {{"data_id", std::to_string(d.data_id)}};
        e.sample("tarvex_device_up", id, d.fresh ? 1 : 0);
        if (d.last_completed > 0)
            e.sample("tarvex_device_last_completed_round_timestamp_seconds", id, d.last_completed);
    }
    for (const auto& d : devices) {
        if (!d.fresh || !d.document || !d.document->isObject()) continue;
        const std::string id = std::to_string(d.data_id);
        const Json::Value& doc = *d.document;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            const std::string name = it.name();
            const std::string family = signal_family(name, *it);
            if (family.empty()) continue;
            e.family(family, HostFigures::Type::Gauge, signal_help(family));
            const double v = it->isNumeric()            ? it->asDouble() * signal_scale(name)
                             : it->asString() == kAlarm ? 1
                                                        : 0;
            e.sample(family, {{"data_id", id}, {"signal", name}}, v);
        }
    }
    return e.text();
}

std::unique_ptr<Sink> make_metrics_sink() { return std::make_unique<MetricsSink>(); }

}  // namespace bench
