// What the SNMP output costs, for scripts/bench-snmp.sh to count under callgrind: DEVICES
// devices reported ROUNDS times (report() on this thread, the tables' update on the
// subagent's), then, between the file READY appearing and the file DONE, whatever the master
// agent asks of the subagent (the script's walk).
//
//   tarvex_snmp_cost SOCKET AGENT_PORT DEVICES ROUNDS READY DONE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <json/reader.h>

#include "sinks/snmp/snmp_sink.h"
#include "summary.h"

namespace {

// The subagent's count of completed rounds of the last device, as the master agent serves
// it: the sign that every report so far was taken.
long served_rounds(int port, std::size_t devices) {
    const std::string cmd = "env MIBS= MIBDIRS=/nonexistent snmpget -v2c -c tarvex-bench -Oqv "
                            "-t 5 127.0.0.1:" +
                            std::to_string(port) + " .1.3.6.1.3.4879.1.1.1.5." +
                            std::to_string(devices) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[64] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return got ? std::atol(buf) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: tarvex_snmp_cost SOCKET AGENT_PORT DEVICES ROUNDS READY DONE\n";
        return 2;
    }
    const std::string socket = argv[1];
    const int port = std::atoi(argv[2]);
    const std::size_t count = std::strtoul(argv[3], nullptr, 10);
    const long rounds = std::atol(argv[4]);
    const std::filesystem::path ready = argv[5], done = argv[6];

    Json::Value doc;
    {
        std::ifstream in(TARVEX_BENCH_DOCUMENT);
        Json::CharReaderBuilder b;
        std::string why;
        if (!Json::parseFromStream(b, in, &doc, &why)) {
            std::cerr << "tarvex_snmp_cost: " << why << "\n";
            return 1;
        }
    }
    // Every alarm point normal: the rounds send no notifications, so that what the walk
    // costs is the walk's.
    for (const auto& [name, raised] : bench::alarm_states(doc)) doc[name] = "正常";
    const auto shared = std::make_shared<const Json::Value>(doc);

    std::vector<bench::SinkDevice> devices(count);
    for (std::size_t i = 0; i < count; ++i) {
        devices[i].index = i;
        devices[i].data_id = static_cast<unsigned int>(1001 + i);
        devices[i].line = "tcp 127.0.0.1:1502";
        devices[i].unit = static_cast<int>(i % 247 + 1);
    }
    bench::SnmpOptions o;
    o.agentx_socket = socket;
    o.update_rate_ms = 1000;
    o.ping_seconds = 600;
    o.connect_wait = std::chrono::milliseconds(60000);
    bench::SinkFaults faults;
    bench::HostFigures figures;
    bench::SinkContext context;
    context.faults = &faults;
    context.figures = &figures;
    context.print = [](const std::string& line) { std::cerr << line; };
    auto sink = bench::make_snmp_sink(o);
    std::string why;
    if (!sink->start(devices, context, why)) {
        std::cerr << "tarvex_snmp_cost: " << why << "\n";
        return 1;
    }
    for (long r = 1; r <= rounds; ++r) {
        for (std::size_t i = 0; i < count; ++i) {
            bench::RoundReport rep;
            rep.round = static_cast<std::uint64_t>(r);
            rep.device = i;
            rep.data_id = devices[i].data_id;
            rep.outcome = runtime::DeviceOutcome::Completed;
            rep.document = shared;
            rep.at = std::chrono::system_clock::now();
            sink->report(rep);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (served_rounds(port, count) != r) {
            if (std::chrono::steady_clock::now() > end) {
                std::cerr << "tarvex_snmp_cost: round " << r << " was not served\n";
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::ofstream(ready) << "ready\n";
    while (!std::filesystem::exists(done)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink->stop();
    return 0;
}
