/*
 * Turns the command line's MQTT options into one MqttOptions value, checking how they combine as
 * well as what each one holds. mqtt_options_from first settles whether MQTT is wanted at all, then
 * parses the URL, since the TLS checks depend on it, and then handles credentials, topic prefixes,
 * discovery and backlog. The first problem ends the work with one message, and the result is
 * handed over only after the last check.
 */
#include "mqtt_options.h"

#include <filesystem>

namespace bench {

// The check for options given without --mqtt walks this set, so a new valued option listed here is
// covered by it. Flags stand apart because they take no value.
const std::set<std::string> kMqttValuedOptions = {
    "mqtt",        "mqtt-ca",        "mqtt-cert",
    "mqtt-key",    "mqtt-user",      "mqtt-password-file",
    "mqtt-prefix", "mqtt-discovery", "mqtt-discovery-prefix",
    "mqtt-backlog"};
const std::set<std::string> kMqttFlags = {"mqtt-allow-writes"};

const char* const kMqttHelp =
    "  --mqtt URL            publish each device to an MQTT broker: mqtt://HOST[:PORT]\n"
    "                        or mqtts://HOST[:PORT] (TLS), [ADDRESS] for IPv6\n"
    "  --mqtt-ca FILE        mqtts: the CA of the broker's certificate (default: the\n"
    "                        system's CAs)\n"
    "  --mqtt-cert FILE, --mqtt-key FILE\n"
    "                        mqtts: a client certificate and its key\n"
    "  --mqtt-user NAME      log in as NAME; the password comes from\n"
    "  --mqtt-password-file FILE  (its first line), never from the command line\n"
    "  --mqtt-prefix P       the topics' first levels (default tarvex): P/ID/state ...\n"
    "  --mqtt-discovery SET  announce to home-automation hubs: summary (both incoming\n"
    "                        lines, the cabinet, the main status, every alarm point;\n"
    "                        the default), all, or none\n"
    "  --mqtt-discovery-prefix P  where hubs read announcements (default homeassistant)\n"
    "  --mqtt-backlog N      messages kept while the broker is away (default 10000,\n"
    "                        and 64 MiB per device)\n"
    "  --mqtt-allow-writes   take register writes from P/ID/write (answered on\n"
    "                        P/ID/write/result)\n";

namespace {

// If the current directory cannot be read, the path is returned as given, and opening it later
// reports the trouble. Normalising works on the text alone: /a/b/../c becomes /a/c without looking
// at links on disk.
std::string absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

// True with out empty means MQTT was not asked for; true with a value means it was. On false, out
// stays empty because it is reset here and filled at the very end.
bool mqtt_options_from(const Args& a, const std::string& out_dir, std::optional<MqttOptions>& out,
                       std::string& error) {
    out.reset();
    if (!a.has("mqtt")) {
        // The set is sorted, so with both --mqtt-user and --mqtt-ca given the message names
        // --mqtt-ca.
        for (const auto& name : kMqttValuedOptions)
            if (a.has(name)) {
                error = "--" + name + " is for the MQTT output: give --mqtt URL too";
                return false;
            }
        if (a.has("mqtt-allow-writes")) {
            error = "--mqtt-allow-writes is for the MQTT output: give --mqtt URL too";
            return false;
        }
        return true;
    }
    MqttOptions o;
    if (!parse_mqtt_url(a.get("mqtt"), o.connection.url, error)) return false;
    for (const char* tls_only : {"mqtt-ca", "mqtt-cert", "mqtt-key"})
        if (a.has(tls_only) && !o.connection.url.tls) {
            error = std::string("--") + tls_only + " is for TLS: give an mqtts:// URL";
            return false;
        }
    // True when exactly one of the two is given.
    if (a.has("mqtt-cert") != a.has("mqtt-key")) {
        error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    if (a.has("mqtt-ca")) o.connection.ca_file = absolute(a.get("mqtt-ca"));
    if (a.has("mqtt-cert")) o.connection.cert_file = absolute(a.get("mqtt-cert"));
    if (a.has("mqtt-key")) o.connection.key_file = absolute(a.get("mqtt-key"));
    if (a.has("mqtt-password-file") && !a.has("mqtt-user")) {
        error = "--mqtt-password-file needs --mqtt-user (MQTT sends no password without a name)";
        return false;
    }
    if (a.has("mqtt-user")) {
        o.connection.user = a.get("mqtt-user");
        if (o.connection.user.empty()) {
            error = "--mqtt-user: the name is empty";
            return false;
        }
    }
    if (a.has("mqtt-password-file") &&
        !read_password_file(a.get("mqtt-password-file"), o.connection.password, error))
        return false;
    // The default comes from MqttOptions itself and passes through the same check as a given
    // value.
    o.prefix = a.get("mqtt-prefix", o.prefix);
    if (!valid_topic_prefix(o.prefix, error)) return false;
    o.discovery_prefix = a.get("mqtt-discovery-prefix", o.discovery_prefix);
    if (!valid_topic_prefix(o.discovery_prefix, error)) {
        // The check words its message for --mqtt-prefix. Everything from the first space on is
        // kept, so "--mqtt-prefix a//b: no empty..." becomes "--mqtt-discovery-prefix a//b: no
        // empty...".
        error = "--mqtt-discovery-prefix" + error.substr(error.find(' '));
        return false;
    }
    if (a.has("mqtt-discovery") && !parse_discovery_set(a.get("mqtt-discovery"), o.discovery)) {
        error = "--mqtt-discovery takes summary, all or none";
        return false;
    }
    if (a.has("mqtt-backlog")) {
        long long n = 0;
        // The lower bound of 1 rules out a backlog that could hold nothing, and the upper bound
        // keeps the cast below within range.
        if (!parse_number(a.get("mqtt-backlog"), 1, 10000000, n)) {
            error = "--mqtt-backlog takes a number of messages from 1 to 10000000";
            return false;
        }
        o.connection.backlog = static_cast<std::size_t>(n);
    }
    o.allow_writes = a.has("mqtt-allow-writes");
    // The record lives in the output directory, so a run with another directory does not know what
    // this one announced.
    o.announced_path = out_dir + "/mqtt-announced.json";
    out = std::move(o);
    return true;
}

}  // namespace bench
