/*
 * Starts snmptrapd and snmpd for the tests and reads them back through net-snmp's command-line
 * tools. Starting a daemon picks a UDP port, writes a configuration into its folder, launches the
 * process in the foreground and polls until it is up. walk and get go through run_tool, whose
 * output parse_quick turns into a map from OID to value; notifications does the like for the trap
 * daemon's log. Where notifications are wanted, Snmptrapd has to start before Snmpd, whose
 * configuration names its port.
 */
#include "snmp_servers.h"

#include "servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace snmp_test {

namespace {

// net-snmp without MIB files: no warnings about the modules Debian leaves out.
std::vector<std::string> tool(std::vector<std::string> argv) {
    // The daemons' argv already begins with an env of its own; the two nest, as env runs whatever
    // command follows its assignments.
    argv.insert(argv.begin(), {"env", "MIBS=", "MIBDIRS=/nonexistent"});
    return argv;
}

// "OID VALUE" lines of -Oq output; a hex string's further lines carry no OID.
std::map<std::string, std::string> parse_quick(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '.') {
            // ".1.3.6.1.2.1.1.3.0 4711" splits at the first space. A line without one is an OID
            // with an empty value.
            const auto space = line.find(' ');
            last = line.substr(0, space);
            out[last] = space == std::string::npos ? "" : line.substr(space + 1);
        } else if (!last.empty()) {
            // The joining space goes again below if the value is hex. Text ahead of the first OID
            // is dropped, because last is still empty.
            out[last] += " " + line;
        }
    }
    for (auto& [oid, value] : out) {
        while (!value.empty() && value.back() == ' ') value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Hex strings lose their spaces; other values keep theirs trimmed.
        bool is_hex = !value.empty();
        // "41 E9 9D" becomes "41E99D". A number such as 20000 passes as hex too but has no spaces
        // to lose, while "No Such Instance" keeps its spaces, which get relies on.
        for (const char c : value)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ' ')) is_hex = false;
        std::string v;
        for (const char c : value)
            if (!(is_hex && c == ' ')) v += c;
        while (!v.empty() && v.back() == ' ') v.pop_back();
        value = v;
    }
    return out;
}

// An empty map with why untouched means the tool succeeded but printed no OID.
std::map<std::string, std::string> run_tool(const std::vector<std::string>& argv,
                                            std::string& why) {
    const outputs_test::Scratch scratch;
    const fs::path log = scratch / "tool.log";
    const int rc = outputs_test::run_program(tool(argv), log, std::chrono::seconds(30));
    const std::string text = outputs_test::read_text(log);
    if (rc != 0) {
        // argv is still the caller's list without the env prefix, so argv[0] is the tool's name.
        why = argv[0] + " exited with " + std::to_string(rc) + ": " + text;
        return {};
    }
    return parse_quick(text);
}

}  // namespace

int free_udp_port() { return outputs_test::free_port(SOCK_DGRAM); }

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes from 0x80 up non-negative as indexes: 0xE9 gives digits[14] and
    // digits[9], "E9".
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Snmptrapd::start(const fs::path& dir, std::string& why) {
    dir_ = dir;
    fs::create_directories(dir / "persist");
    port_ = free_udp_port();
    // Without an authCommunity line snmptrapd discards what it receives; "log" permits writing it
    // to the log, which is what notifications reads.
    outputs_test::write_text(dir / "snmptrapd.conf", std::string("authCommunity log ") +
                                                         kCommunity + "\n");
    // One line per notification: its varbinds, tab-separated.
    const std::vector<std::string> argv = tool(
        {"env", "SNMP_PERSISTENT_DIR=" + (dir / "persist").string(), "snmptrapd", "-f", "-C",
         "-c", (dir / "snmptrapd.conf").string(), "-Lf", (dir / "snmptrapd.log").string(),
         "-On", "-Ox", "-F", "TRAP |%v\n", "udp:127.0.0.1:" + std::to_string(port_)});
    if (!process_.start(argv, dir / "snmptrapd.out")) {
        why = "snmptrapd did not start";
        return false;
    }
    // The version banner in the log is the sign that the daemon is up.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (outputs_test::read_text(dir / "snmptrapd.log").find("NET-SNMP version") ==
           std::string::npos) {
        if (std::chrono::steady_clock::now() > end) {
            why = "snmptrapd did not come up: " + outputs_test::read_text(dir / "snmptrapd.out");
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::map<std::string, std::string>> Snmptrapd::notifications() const {
    std::vector<std::map<std::string, std::string>> out;
    const std::string text = outputs_test::read_text(dir_ / "snmptrapd.log");
    std::size_t at = 0;
    while ((at = text.find("TRAP ", at)) != std::string::npos) {
        const std::size_t bar = text.find('|', at);
        // An entry ends where a newline is followed by "TRAP ", not at any newline, because long
        // hex values wrap over several lines.
        std::size_t end = text.find("\nTRAP ", at + 1);
        const std::string body =
            bar == std::string::npos ? "" : text.substr(bar + 1, end == std::string::npos ? end : end - bar - 1);
        at = end == std::string::npos ? text.size() : end + 1;
        // "OID = TYPE: VALUE" items, tab-separated.
        std::map<std::string, std::string> vars;
        std::istringstream in(body);
        std::string item;
        while (std::getline(in, item, '\t')) {
            const auto eq = item.find(" = ");
            if (eq == std::string::npos) continue;
            // "OID = Hex-STRING: 41 E9" leaves "41E9". Only the first ": " is cut at, so a later
            // one stays part of the value.
            std::string value = item.substr(eq + 3);
            const auto colon = value.find(": ");
            if (colon != std::string::npos) value = value.substr(colon + 2);
            std::string v;
            const bool hexed = item.find("Hex-STRING") != std::string::npos;
            for (const char c : value)
                if (!(c == '\n' || c == '\r' || (hexed && c == ' '))) v += c;
            while (!v.empty() && v.back() == ' ') v.pop_back();
            vars[item.substr(0, eq)] = v;
        }
        out.push_back(std::move(vars));
    }
    return out;
}

bool Snmpd::start(const fs::path& dir, int trap_port, std::string& why) {
    dir_ = dir;
    fs::create_directories(dir / "persist");
    port_ = free_udp_port();
    // socket() is built from dir_, which therefore has to be set before this line.
    std::string conf = "master agentx\nagentXSocket " + socket() +
                       "\nrocommunity " + kCommunity + " 127.0.0.1\n";
    if (trap_port) conf += "trap2sink 127.0.0.1:" + std::to_string(trap_port) + " " + kCommunity + "\n";
    outputs_test::write_text(dir / "snmpd.conf", conf);
    return launch(why);
}

// Uses the port and configuration that start left behind, so a restarted agent comes back at the
// same address and socket.
bool Snmpd::launch(std::string& why) {
    const std::vector<std::string> argv =
        tool({"env", "SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string(), "snmpd", "-f", "-C",
              "-c", (dir_ / "snmpd.conf").string(), "-Lf", (dir_ / "snmpd.log").string(), "-p",
              (dir_ / "snmpd.pid").string(), "udp:127.0.0.1:" + std::to_string(port_)});
    if (!process_.start(argv, dir_ / "snmpd.out")) {
        why = "snmpd did not start";
        return false;
    }
    // Up once it answers for its own sysUpTime.
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        std::string ignored;
        // Both are needed: the UDP answer shows the agent serving, the socket file gives a
        // subagent something to join.
        if (fs::exists(socket()) && !get(port_, {".1.3.6.1.2.1.1.3.0"}, ignored).empty()) return true;
        if (std::chrono::steady_clock::now() > end) {
            why = "snmpd did not come up: " + outputs_test::read_text(dir_ / "snmpd.log");
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Waits so that a following launch can bind the same UDP port.
void Snmpd::stop() {
    process_.signal(SIGTERM);
    process_.wait(10s);
}

bool Snmpd::restart(std::string& why) {
    stop();
    return launch(why);
}

std::map<std::string, std::string> walk(int port, const std::string& oid, std::string& why) {
    // -r 1 with -t 5 is two tries of five seconds for a request, inside run_tool's 30 seconds.
    return run_tool({"snmpwalk", "-v2c", "-c", kCommunity, "-On", "-Oqx", "-Ot", "-r", "1",
                     "-t", "5", "127.0.0.1:" + std::to_string(port), oid},
                    why);
}

std::map<std::string, std::string> get(int port, const std::vector<std::string>& oids,
                                       std::string& why) {
    std::vector<std::string> argv{"snmpget", "-v2c", "-c", kCommunity, "-On", "-Oqx", "-Ot",
                                  "-r", "1", "-t", "2", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), oids.begin(), oids.end());
    auto out = run_tool(argv, why);
    // For an object that is not served snmpget still exits with 0 and prints "No Such ..." as the
    // value. Dropping those entries lets callers test with count.
    for (auto it = out.begin(); it != out.end();)
        it = it->second.rfind("No Such", 0) == 0 ? out.erase(it) : std::next(it);
    return out;
}

}  // namespace snmp_test
