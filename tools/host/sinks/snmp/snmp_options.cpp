/*
 * Turns the poll command's SNMP options into an SnmpOptions, or into one line of error. declare()
 * has the command line fill given_, check() builds options_ from that and the poll interval, and
 * describe() and make_sink() read options_ alone. They count on check() having run before them:
 * while options_ is empty the description is empty and no sink is made.
 */
#include "snmp_options.h"

#include <filesystem>

#include "poll_output.h"

namespace bench {

void add_snmp_options(CommandLine& line, SnmpCommandLine& g) {
    line.group("SNMP");
    line.flag("--snmp", g.on)
        .help("", "serve the devices read-only over SNMP: an AgentX subagent of the system's "
                  "snmpd (its ports, access control and SNMPv3)");
    line.text("--snmp-agentx", g.agentx)
        .help("SOCKET", "the master agent's AgentX socket (implies --snmp): a path or "
                        "tcp:HOST:PORT (default /var/agentx/master)");
    line.text("--snmp-signals", g.signals)
        .help("SET", "the sensors of each device: default (as MQTT discovery announces by "
                     "default) or all (every numeric signal)");
}

namespace {

// The forms of an AgentX address net-snmp's subagent takes; anything else would be read
// as a host name.
bool read_socket(const std::string& text, std::string& out, std::string& error) {
    const std::string what = "--snmp-agentx " + text + ": ";
    // The length 3 is spelled out so that the NUL belongs to the refused characters; without it
    // the literal would end before it.
    if (text.empty() || text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        error = what + "give a socket path or tcp:HOST:PORT";
        return false;
    }
    if (text.rfind("tcp:", 0) == 0) {
        const std::string rest = text.substr(4);
        // The last colon parts host from port, so a host may hold colons itself: "tcp:::1:705"
        // gives host "::1" and port "705". An empty host, an empty port or a port with anything
        // but digits is refused.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size() ||
            rest.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
            error = what + "tcp:HOST:PORT";
            return false;
        }
        out = text;
        return true;
    }
    std::string path = text.rfind("unix:", 0) == 0 ? text.substr(5) : text;
    if (path.empty() || path.find(':') != std::string::npos) {
        error = what + "a socket path (without ':') or tcp:HOST:PORT";
        return false;
    }
    // With the error code a failure does not throw, and the path is then kept as typed.
    // Normalising works on the text alone: in /srv, "run/../agentx" becomes "/srv/agentx".
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    out = ec ? path : p.lexically_normal().string();
    return true;
}

}  // namespace

bool snmp_options_from(const SnmpCommandLine& g, long long interval_ms,
                       std::optional<SnmpOptions>& out, std::string& error) {
    // Cleared first, and assigned only at the end, so that a refusal leaves no earlier or
    // half-read settings behind.
    out.reset();
    // --snmp-agentx alone turns the output on; --snmp-signals alone is refused rather than
    // silently ignored.
    if (!g.on && !g.agentx) {
        if (g.signals) {
            error = "--snmp-signals is for the SNMP output: give --snmp or --snmp-agentx too";
            return false;
        }
        return true;
    }
    SnmpOptions o;
    if (g.agentx && !read_socket(*g.agentx, o.agentx_socket, error)) return false;
    if (g.signals && !snmp::parse_signal_set(*g.signals, o.signals)) {
        error = "--snmp-signals " + *g.signals + ": default or all";
        return false;
    }
    // A negative interval becomes 0, which stands for unknown. For the limit below, 5000 ms gives
    // 15000 and is raised to 30000, while 20000 ms gives 60000.
    o.update_rate_ms = static_cast<std::uint32_t>(std::max(0LL, interval_ms));
    // Overdue once three rounds' time has gone by without a report, and never sooner than
    // half a minute: a round of 38 blocks on a slow line takes its time.
    o.stale_after = std::chrono::milliseconds(std::max(30000LL, 3 * interval_ms));
    out = o;
    return true;
}

namespace {

class SnmpOutput final : public Output {
public:
    void declare(CommandLine& line) override { add_snmp_options(line, given_); }

    bool check(PollPlan& plan, std::string& error) override {
        return snmp_options_from(given_, plan.interval_ms, options_, error);
    }

    std::string describe(const SharedOutputs&) const override {
        if (!options_) return "";
        return "snmp agentx " + options_->agentx_socket + ", signals " +
               (options_->signals == snmp::SignalSet::All ? "all" : "default");
    }

    std::unique_ptr<Sink> make_sink(const SinkInputs&) const override {
        return options_ ? make_snmp_sink(*options_) : nullptr;
    }

private:
    SnmpCommandLine given_;
    std::optional<SnmpOptions> options_;
};

}  // namespace

std::shared_ptr<Output> make_snmp_output() { return std::make_shared<SnmpOutput>(); }

}  // namespace bench
