// tarvex-host: the bench host. Loads tarvex_ori.so and drives its devices on a Modbus-RTU
// serial line or over Modbus TCP through the runtime's controller: poll rounds with their
// outputs, register writes, decoding of saved records, and the rule files' tools.

#include <iostream>
#include <string>
#include <vector>

#include "alarms/alarms_command.h"
#include "commands.h"
#include "rules/rules.h"

namespace {

const char* const kTopHelp =
    "usage: tarvex-host COMMAND [options]\n"
    "\n"
    "Loads tarvex_ori.so and drives it as a controller does.\n"
    "\n"
    "commands:\n"
    "  poll     run poll rounds on a serial line, with summaries, documents, events, history\n"
    "  decode   hand a saved record to a device and print its signal document\n"
    "  write    write registers of the unit and report the outcome\n"
    "  rules    rule files: the names they can use, a template, a check, which one loads\n"
    "  alarms   the alarm journal: what was raised and cleared, when, for how long\n"
    "\n"
    "`tarvex-host COMMAND --help` describes each command's options.\n";

void fail_line(const std::string& text) { std::cerr << "tarvex-host: " << text << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kTopHelp;
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "poll") return bench::cmd_poll(args);
    if (command == "decode") return bench::cmd_decode(args);
    if (command == "write") return bench::cmd_write(args);
    if (command == "rules") return rules::run(args);
    if (command == "alarms") return alarms::run_command(args);
    fail_line("unknown command " + command + " (poll, decode, write, rules or alarms)");
    return 2;
}
