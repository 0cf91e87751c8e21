// The SNMP output of a build without net-snmp (cross builds): asking for it stops the host
// with the reason instead of polling without it.
#include "snmp_sink.h"

namespace bench {

namespace {

class NoSnmp final : public Sink {
public:
    std::string name() const override { return "snmp"; }
    bool start(const std::vector<SinkDevice>&, SinkContext&, std::string& error) override {
        error = "--snmp: this tarvex-host was built without SNMP (TARVEX_SNMP off, no libsnmp)";
        return false;
    }
    void report(const RoundReport&) override {}
};

}  // namespace

bool snmp_subagent_used() { return false; }

std::unique_ptr<Sink> make_snmp_sink(SnmpOptions) { return std::make_unique<NoSnmp>(); }

}  // namespace bench
