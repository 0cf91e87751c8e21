#pragma once
// Debian's snmpd and snmptrapd for the SNMP output's tests, each on a free loopback UDP
// port with its own configuration and persistent folder in a scratch folder (-C -c,
// SNMP_PERSISTENT_DIR): the master agent's AgentX socket is there too, and no system file
// is read or written. net-snmp's tools read the agent back with numeric OIDs and hex
// strings, as no MIB files are installed.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "servers.h"

namespace snmp_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A UDP port on 127.0.0.1 that nothing is bound to at the time of the call.
int free_udp_port();

// The community of the tests' v2c access: the agents accept it from 127.0.0.1 only.
constexpr const char* kCommunity = "tarvex-test";

class Snmptrapd {
public:
    bool start(const fs::path& dir, std::string& why);
    int port() const { return port_; }
    // The notifications received so far, each its varbinds as "OID=VALUE" with hex strings
    // without spaces.
    std::vector<std::map<std::string, std::string>> notifications() const;

private:
    outputs_test::Process process_;
    fs::path dir_;
    int port_ = 0;
};

class Snmpd {
public:
    // Sends notifications to 127.0.0.1:trap_port (0: none).
    bool start(const fs::path& dir, int trap_port, std::string& why);
    void stop();  // SIGTERM, and waits until it is gone
    bool restart(std::string& why);
    int port() const { return port_; }
    std::string socket() const { return (dir_ / "agentx.sock").string(); }

private:
    bool launch(std::string& why);
    outputs_test::Process process_;
    fs::path dir_;
    int port_ = 0;
};

// snmpwalk / snmpget against the agent: OID (".1.3.6...") to the value as net-snmp prints
// it with -Oqx (hex strings as "41E9..." without spaces). Empty on a failure, `why` says.
std::map<std::string, std::string> walk(int port, const std::string& oid, std::string& why);
std::map<std::string, std::string> get(int port, const std::vector<std::string>& oids,
                                       std::string& why);

// The bytes as net-snmp's hex output spells them, upper case without spaces.
std::string hex(const std::string& bytes);

}  // namespace snmp_test
