#pragma once
// The SNMP output: an AgentX subagent that joins the system's own snmpd (which keeps the
// ports, the access control and SNMPv3) and serves, read-only, per device an ENTITY-MIB
// chassis with its signals as sensors, ENTITY-SENSOR-MIB rows for the readings with a
// physical type, and TARVEX-ORI-MIB's devices, alarm points and rule reports; it sends
// notifications for alarms raised and cleared and devices lost and back through the master
// agent. It runs on a thread of its own: report() only hands the round over.

#include <chrono>
#include <memory>
#include <string>

#include "sink.h"
#include "snmp_model.h"

namespace bench {

struct SnmpOptions {
    // The master agent's AgentX socket: a path ("/var/agentx/master", "unix:PATH") or
    // "tcp:HOST:PORT".
    std::string agentx_socket = "/var/agentx/master";
    snmp::SignalSet signals = snmp::SignalSet::Default;
    // entPhySensorValueUpdateRate: the poll interval; 0 for unknown.
    std::uint32_t update_rate_ms = 0;
    // A device whose last report is older than this is overdue (lost).
    std::chrono::milliseconds stale_after{30000};
    // How often the subagent checks on the master agent, and tries again while it is away.
    int ping_seconds = 5;
    // How long start() waits for the master agent's first answer.
    std::chrono::milliseconds connect_wait{3000};
};

// net-snmp's subagent starts once a process: a second output's start() is refused.
std::unique_ptr<Sink> make_snmp_sink(SnmpOptions options);
// Whether an output of this process has started it already.
bool snmp_subagent_used();

}  // namespace bench
