/*
 * Declares the MQTT options, checks them together and offers the result to the poll command as an
 * Output. The command line fills an MqttCommandLine, mqtt_options_from turns it into MqttOptions
 * or one line of error, and MqttOutput holds both. Its check has to run before describe and
 * make_sink, which read the checked options; when these are empty, MQTT is off and both give an
 * empty result.
 */
#include "mqtt_options.h"

#include <filesystem>

#include "poll_output.h"

namespace bench {

// The defaults named in the help are text only. An option not given stays empty in `g`, and
// mqtt_options_from then keeps what a fresh MqttOptions holds, so the two must agree.
void add_mqtt_options(CommandLine& line, MqttCommandLine& g) {
    line.group("MQTT");
    line.text("--mqtt", g.url)
        .help("URL",
              "publish each device to an MQTT broker: mqtt://HOST[:PORT] or "
              "mqtts://HOST[:PORT] (TLS), [ADDRESS] for IPv6");
    line.text("--mqtt-ca", g.ca)
        .help("FILE", "mqtts: the CA of the broker's certificate (default: the system's CAs)");
    line.text("--mqtt-cert", g.cert).help("FILE", "mqtts: a client certificate");
    line.text("--mqtt-key", g.key).help("FILE", "mqtts: the client certificate's key");
    line.text("--mqtt-user", g.user)
        .help("NAME", "log in as NAME; the password comes from --mqtt-password-file");
    line.text("--mqtt-password-file", g.password_file)
        .help("FILE", "the password (its first line), never from the command line");
    line.text("--mqtt-prefix", g.prefix)
        .help("P", "the topics' first levels (default tarvex): P/ID/state ...");
    line.text("--mqtt-discovery", g.discovery)
        .help("SET",
              "announce to home-automation hubs: summary (both incoming lines, the cabinet, "
              "the main status, every alarm point; the default), all, or none");
    line.text("--mqtt-discovery-prefix", g.discovery_prefix)
        .help("P", "where hubs read announcements (default homeassistant)");
    line.text("--mqtt-state", g.state)
        .help("FORM",
              "P/ID/state holds: compact (what the announced entities read, at the unit's "
              "resolution; the default) or full (the whole signal document)");
    // mqtt_options_from converts this number and the backlog without a range check of its own, so
    // it relies on the bounds stated here.
    line.number("--mqtt-heartbeat", 0, 86400, g.heartbeat)
        .help("S",
              "a state whose values did not change goes again after S seconds (default 60; "
              "0: every round)");
    line.flag("--mqtt-history", g.history)
        .help("",
              "every round's state also on P/ID/history, in order and kept through a "
              "broker's absence (not retained)");
    line.number("--mqtt-backlog", 1, 10000000, g.backlog)
        .help("N", "messages kept while the broker is away (default 10000, and 64 MiB per device)");
    line.flag("--mqtt-allow-writes", g.allow_writes)
        .help("",
              "take register writes from P/ID/write and announce the hub's write entities "
              "(answered on P/ID/write/result)");
}

namespace {

// The error_code overload does not throw; on failure the path is returned as given.
// lexically_normal works on the text alone, so the file need not exist: from /srv,
// "certs/../ca.pem" becomes "/srv/ca.pem".
std::string absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

bool mqtt_options_from(const MqttCommandLine& g, const std::string& out_dir,
                       std::optional<MqttOptions>& out, std::string& error) {
    // Emptied first and set only at the very end, so a false return leaves no half-filled options
    // behind.
    out.reset();
    // Order matters: the TLS check below takes entries 0 to 2 as the TLS options. The two flags
    // count as given only when true.
    const std::pair<const char*, bool> others[] = {
        {"--mqtt-ca", g.ca.has_value()},
        {"--mqtt-cert", g.cert.has_value()},
        {"--mqtt-key", g.key.has_value()},
        {"--mqtt-user", g.user.has_value()},
        {"--mqtt-password-file", g.password_file.has_value()},
        {"--mqtt-prefix", g.prefix.has_value()},
        {"--mqtt-discovery", g.discovery.has_value()},
        {"--mqtt-discovery-prefix", g.discovery_prefix.has_value()},
        {"--mqtt-state", g.state.has_value()},
        {"--mqtt-heartbeat", g.heartbeat.has_value()},
        {"--mqtt-history", g.history},
        {"--mqtt-backlog", g.backlog.has_value()},
        {"--mqtt-allow-writes", g.allow_writes}};
    // Without a URL any other MQTT option is an error, naming the first in table order; with none
    // given the result is true and `out` stays empty.
    if (!g.url) {
        for (const auto& [name, given] : others)
            if (given) {
                error = std::string(name) + " is for the MQTT output: give --mqtt URL too";
                return false;
            }
        return true;
    }
    MqttOptions o;
    if (!parse_mqtt_url(*g.url, o.connection.url, error)) return false;
    for (const auto& [name, given] : {others[0], others[1], others[2]})
        if (given && !o.connection.url.tls) {
            error = std::string(name) + " is for TLS: give an mqtts:// URL";
            return false;
        }
    // Holds when exactly one of the two is given; both or neither pass.
    if (g.cert.has_value() != g.key.has_value()) {
        error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    if (g.ca) o.connection.ca_file = absolute(*g.ca);
    if (g.cert) o.connection.cert_file = absolute(*g.cert);
    if (g.key) o.connection.key_file = absolute(*g.key);
    if (g.password_file && !g.user) {
        error = "--mqtt-password-file needs --mqtt-user (MQTT sends no password without a name)";
        return false;
    }
    if (g.user) {
        o.connection.user = *g.user;
        // Tells a name given as an empty string from an option left out, which skips this block.
        if (o.connection.user.empty()) {
            error = "--mqtt-user: the name is empty";
            return false;
        }
    }
    if (g.password_file && !read_password_file(*g.password_file, o.connection.password, error))
        return false;
    // value_or falls back to the default already in `o`, so given and default prefixes pass the
    // same check.
    o.prefix = g.prefix.value_or(o.prefix);
    if (!valid_topic_prefix(o.prefix, error)) return false;
    o.discovery_prefix = g.discovery_prefix.value_or(o.discovery_prefix);
    if (!valid_topic_prefix(o.discovery_prefix, error)) {
        // The message starts with "--mqtt-prefix "; keeping it from the first space on swaps the
        // option name: "--mqtt-prefix a//b: ..." becomes "--mqtt-discovery-prefix a//b: ...".
        error = "--mqtt-discovery-prefix" + error.substr(error.find(' '));
        return false;
    }
    if (g.discovery && !parse_discovery_set(*g.discovery, o.discovery)) {
        error = "--mqtt-discovery takes summary, all or none";
        return false;
    }
    if (g.state && !parse_state_form(*g.state, o.state)) {
        error = "--mqtt-state takes compact or full";
        return false;
    }
    if (g.heartbeat) o.heartbeat = std::chrono::seconds(*g.heartbeat);
    o.history = g.history;
    if (g.backlog) o.connection.backlog = static_cast<std::size_t>(*g.backlog);
    o.allow_writes = g.allow_writes;
    // The record lies in the output directory, so a run with another directory starts from another
    // record.
    o.announced_path = out_dir + "/mqtt-announced.json";
    out = std::move(o);
    return true;
}

namespace {

// The reverse of parse_discovery_set: a new set needs its word in both. "?" is reached only by a
// value outside the enum.
const char* discovery_text(DiscoverySet set) {
    switch (set) {
        case DiscoverySet::Summary: return "summary";
        case DiscoverySet::All: return "all";
        case DiscoverySet::None: return "none";
    }
    return "?";
}

class MqttOutput final : public Output {
public:
    void declare(CommandLine& line) override { add_mqtt_options(line, given_); }

    bool check(PollPlan& plan, std::string& error) override {
        // A true result does not mean MQTT is on: options_ may be empty, hence the test before the
        // interval, which comes from the plan and not from an MQTT option.
        if (!mqtt_options_from(given_, plan.out_dir, options_, error)) return false;
        // When a device's round is overdue.
        if (options_) options_->interval = std::chrono::milliseconds(plan.interval_ms);
        return true;
    }

    // One line such as "mqtt URL as NAME, prefix tarvex, discovery summary under homeassistant,
    // state compact, ...". The user name is shown, but the password is not added.
    std::string describe(const SharedOutputs&) const override {
        if (!options_) return "";
        const MqttOptions& o = *options_;
        std::string text = "mqtt " + o.connection.url.text();
        if (!o.connection.user.empty()) text += " as " + o.connection.user;
        text += ", prefix " + o.prefix + ", discovery " + discovery_text(o.discovery);
        if (o.discovery != DiscoverySet::None) text += " under " + o.discovery_prefix;
        text += std::string(", state ") + (o.state == StateForm::Full ? "full" : "compact") +
                ", heartbeat " + std::to_string(o.heartbeat.count()) + " s, backlog " +
                std::to_string(o.connection.backlog);
        if (o.history) text += ", history";
        if (o.allow_writes) text += ", writes allowed";
        return text;
    }

    std::unique_ptr<Sink> make_sink(const SinkInputs&) const override {
        // A null sink tells the caller that this output is off.
        return options_ ? make_mqtt_sink(*options_) : nullptr;
    }

private:
    MqttCommandLine given_;
    std::optional<MqttOptions> options_;
};

}  // namespace

// MqttOutput is local to this file, so other code gets it only through this function, as an
// Output.
std::shared_ptr<Output> make_mqtt_output() { return std::make_shared<MqttOutput>(); }

}  // namespace bench
