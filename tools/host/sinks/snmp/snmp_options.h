#pragma once
// The poll command's SNMP options, from the command line to the output's settings.

#include <optional>
#include <string>

#include "options.h"
#include "snmp_sink.h"

namespace bench {

struct SnmpCommandLine {
    bool on = false;  // --snmp
    std::optional<std::string> agentx, signals;
};

void add_snmp_options(CommandLine& line, SnmpCommandLine& given);

// Nothing when neither --snmp nor --snmp-agentx is given (and no other SNMP option either).
// A socket path is made absolute against the current directory. False with one line.
bool snmp_options_from(const SnmpCommandLine& given, long long interval_ms,
                       std::optional<SnmpOptions>& out, std::string& error);

}  // namespace bench
