// The bench host's commands: poll, decode and write, from their options to the runtime.

#include "commands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "bench_host.h"
#include "console.h"
#include "history.h"
#include "inputs.h"
#include "options.h"
#include "runtime/controller.h"
#include "runtime/plugin_loader.h"
#include "session.h"
#include "sinks/event_sink.h"
#include "web/web_view.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bench {

namespace {

constexpr std::size_t kRecordSize = 4879;  // the device's record, as published and saved
constexpr unsigned int kDefaultDataId = 1001;

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void fail_line(const std::string& text) { std::cerr << "tarvex-host: " << text << std::endl; }

const char* const kCommonHelp =
    "  --plugin PATH         the plug-in to load (default: tarvex_ori.so next to this\n"
    "                        program or up to two directories above it, else the build's)\n"
    "  --settings FILE       the device settings (JSON) handed to InitSetting (default: {})\n"
    "  --data-id N           the device's data id (default 1001)\n"
    "  -C, --workdir DIR     run in DIR; the plug-in reads its rule files from DIR/ini/\n"
    "  --events FILE         append one JSON object per host call of the plug-in\n"
    "  --plugin-log FILE     where the plug-in's diagnostic lines go: a file, \"stderr\",\n"
    "                        or \"-\" for standard output\n";

const char* const kLineHelp =
    "line (each overrides the \"serial\" and \"tcp\" members of the settings):\n"
    "  --port PATH           serial device or pseudo-terminal\n"
    "  --tcp HOST:PORT       Modbus TCP to a gateway or unit instead of --port\n"
    "                        ([ADDRESS]:PORT for IPv6); baud and framing do not apply\n"
    "  --baud N              baud rate (default 9600)\n"
    "  --parity N|E|O        parity (default N)\n"
    "  --data-bits N         5 to 8 (default 8)\n"
    "  --stop-bits N         1 or 2 (default 1)\n"
    "  --unit N              unit address 1 to 247 (default 1)\n"
    "  --timeout-ms N        response timeout of one request (default 500)\n"
    "  --recovery-ms N       silence awaited after a failed request before the next\n"
    "                        (default 2 x timeout + 500)\n";

const char* const kPollHelp =
    "usage: tarvex-host poll [options]\n"
    "\n"
    "Runs poll rounds: RefreshStatus for every device, waits until the line has answered\n"
    "the round (or failed), then reads the signal document (code 801). Prints a summary\n"
    "per device and round; writes the document after each completed round; logs every\n"
    "host call; saves each history entry in SQLite. A device whose data id has rows in an\n"
    "existing history database is first handed its last record with LoadFromCache.\n"
    "\n"
    "options:\n"
    "  --rounds N            stop after N rounds (default 0: until interrupted)\n"
    "  --interval-ms N       from the start of one round to the next (default 1000);\n"
    "                        rounds never end within the same second, as a device\n"
    "                        stamps its rounds to the second\n"
    "  --round-timeout-ms N  give up on a round that has not ended by then\n"
    "                        (default 38 x (timeout + 300) per device + 5 x recovery\n"
    "                        + 2000)\n"
    "  --device ID[:UNIT]    a device with this data id (and unit address); repeatable;\n"
    "                        all share the line and the settings\n"
    "  --config FILE         devices from a JSON file (see README); replaces --device\n"
    "  --out DIR             where the default output files go (default: .)\n"
    "  --document PATH       the signal document, rewritten after each round; {id} is\n"
    "                        replaced by the data id (default OUT/document-{id}.json)\n"
    "  --history FILE        SQLite history (default OUT/history.db); \"none\" for no history\n"
    "  --http [ADDR:]PORT    serve a live view in the browser while polling (address\n"
    "                        127.0.0.1 unless given; port 0 picks a free one)\n"
    "  --allow-writes        let the live view's page write registers\n"
    "  (--events default OUT/events.jsonl, \"none\" for no log;\n"
    "   --plugin-log default OUT/plugin.log)\n";

const char* const kDecodeHelp =
    "usage: tarvex-host decode (--record FILE | --history FILE [--row N]) [options]\n"
    "\n"
    "Hands a saved 4879-byte record to a new device with LoadFromCache and prints the\n"
    "signal document (code 801) on standard output. The plug-in's lines go to standard\n"
    "error. Round completion stamps the record anew, so \"更新时间\" is the time of decoding.\n"
    "\n"
    "options:\n"
    "  --record FILE         a file holding one record\n"
    "  --history FILE        a history database of tarvex-host poll\n"
    "  --row N               the history row with this id (default: the last row, of\n"
    "                        --data-id when given)\n"
    "  (--data-id default: the history row's, else the record's own)\n";

const char* const kWriteHelp =
    "usage: tarvex-host write --address A --value V [--value V ...] [options]\n"
    "\n"
    "Writes one register (code 206) or consecutive registers (code 210) through the\n"
    "plug-in, waits for the unit's confirmation, and reads the outcome with another code\n"
    "(0, 4-byte answer): 1 confirmed, 3 mismatched, -1 not confirmed within the timeout.\n"
    "Exit status 0, 3 and 1 for these; 2 for bad options or set-up.\n"
    "\n"
    "options:\n"
    "  --address A           the (first) register address, decimal or 0x-hexadecimal\n"
    "  --value V             a value 0 to 65535; repeat for consecutive registers\n"
    "  --confirm-timeout-ms N  how long to wait for the confirmation\n"
    "                        (default 2 x timeout + 1000)\n"
    "  (--plugin-log default stderr)\n";

bool load_json_file(const std::string& path, Json::Value& out, std::string& error) {
    return load_json_input(path, out, error);
}

std::string absolute(const std::string& path) {
    if (path.empty() || path == "-" || path == "none" || path == "stderr") return path;
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

const std::set<std::string> kCommonOptions = {"plugin",  "settings", "data-id",
                                              "workdir", "events",   "plugin-log"};
const std::set<std::string> kLineOptions = {
    "port", "baud", "parity", "data-bits", "stop-bits", "unit", "timeout-ms", "recovery-ms", "tcp"};

// The line options of the command line, in the shape of the "serial" member.
Json::Value line_overrides(const Args& a, bool with_unit) {
    Json::Value v(Json::objectValue);
    const std::pair<const char*, const char*> names[] = {{"port", "port"},
                                                         {"baud", "baud"},
                                                         {"parity", "parity"},
                                                         {"data-bits", "data_bits"},
                                                         {"stop-bits", "stop_bits"},
                                                         {"timeout-ms", "timeout_ms"},
                                                         {"recovery-ms", "recovery_ms"},
                                                         {"tcp", "tcp"}};
    for (const auto& [opt, member] : names)
        if (a.has(opt)) v[member] = a.get(opt);
    if (with_unit && a.has("unit")) v["unit"] = a.get("unit");
    return v;
}

struct BenchDevice {
    unsigned int data_id = kDefaultDataId;
    Json::Value settings{Json::objectValue};
    Json::Value serial{Json::objectValue};  // per-device overrides of the line settings
};

// Torn down in reverse: the controller (lines, then devices) before the library.
// One device for a one-off command (decode, write): its host calls go to the event log
// when one is asked for.
struct Bench {
    Console console;
    SinkFaults faults;
    BenchHost host;
    std::unique_ptr<EventSink> events;
    runtime::Plugin plugin;
    runtime::Controller controller{host};
    std::vector<BenchDevice> devices;  // in the controller's order
};

bool open_events(Bench& b, const std::string& path, std::string& error) {
    b.events = std::make_unique<EventSink>(path);
    SinkContext context;
    context.faults = &b.faults;
    context.listen_host_calls = [&b](HostCallListener l) { b.host.listen(std::move(l)); };
    return b.events->start({}, context, error);
}

// A device of the plug-in with the host maps of its settings, handed to the controller.
bool create_device(Bench& b, const BenchDevice& d, std::string& error) {
    std::unique_ptr<SPModbus> dev = b.plugin.create_modbus(error);
    if (!dev || !apply_bench_maps(d.settings, *dev, error)) return false;
    b.controller.add_device(std::move(dev), runtime::DeviceConfig{d.data_id, d.settings, d.serial});
    return true;
}

bool init_devices(Bench& b) {
    for (const auto& p : b.controller.init_devices()) {
        fail_line("data id " + std::to_string(p.data_id) + ": " + p.what);
        if (p.fatal) return false;
    }
    return true;
}

bool fetch_document(Bench& b, std::size_t index, std::string& text) {
    std::string error;
    if (b.controller.fetch_document(index, text, error)) return true;
    fail_line(error);
    return false;
}

struct Setup {
    Args args;
    std::string plugin_path;
    Json::Value settings{Json::objectValue};
};

// Parses the options, resolves paths against the starting directory, loads the
// settings file, moves to the working directory. Returns 0 to go on, else an exit code.
int common_setup(const std::vector<std::string>& argv, std::set<std::string> valued,
                 std::set<std::string> flags, const char* help, Setup& s) {
    valued.insert(kCommonOptions.begin(), kCommonOptions.end());
    flags.insert("help");
    std::string error;
    if (!s.args.parse(argv, valued, flags, {{'C', "workdir"}, {'h', "help"}}, error)) {
        fail_line(error + " (see --help)");
        return 2;
    }
    if (s.args.has("help")) {
        std::cout << help << "\ncommon options:\n" << kCommonHelp;
        if (valued.count("port") != 0) std::cout << "\n" << kLineHelp;
        return -1;
    }
    s.plugin_path =
        absolute(s.args.has("plugin") ? s.args.get("plugin")
                                      : runtime::default_plugin_path(TARVEX_PLUGIN_DEFAULT_PATH));
    if (s.args.has("settings")) {
        if (!load_json_file(s.args.get("settings"), s.settings, error)) {
            fail_line(error);
            return 2;
        }
        if (!s.settings.isObject()) {
            fail_line(s.args.get("settings") + " must hold a JSON object");
            return 2;
        }
    }
    return 0;
}

bool enter_workdir(const Args& a) {
    if (!a.has("workdir")) return true;
    std::error_code ec;
    fs::current_path(a.get("workdir"), ec);
    if (ec) {
        fail_line("cannot enter " + a.get("workdir") + ": " + ec.message());
        return false;
    }
    return true;
}

bool data_id_option(const Args& a, std::optional<unsigned int>& out) {
    if (!a.has("data-id")) return true;
    long long n = 0;
    if (!parse_number(a.get("data-id"), 0, 0xFFFFFFFFLL, n)) {
        fail_line("--data-id must be a whole number from 0 to 4294967295");
        return false;
    }
    out = static_cast<unsigned int>(n);
    return true;
}

bool devices_from_options(const Setup& s, std::vector<BenchDevice>& out) {
    std::optional<unsigned int> id;
    if (!data_id_option(s.args, id)) return false;
    const auto device_args = s.args.all("device");
    if (device_args.empty()) {
        BenchDevice d;
        d.data_id = id.value_or(kDefaultDataId);
        d.settings = s.settings;
        out.push_back(std::move(d));
        return true;
    }
    for (const auto& device_arg : device_args) {
        BenchDevice d;
        d.settings = s.settings;
        const auto colon = device_arg.find(':');
        long long n = 0;
        if (!parse_number(device_arg.substr(0, colon), 0, 0xFFFFFFFFLL, n)) {
            fail_line("--device " + device_arg + ": the data id must be a whole number");
            return false;
        }
        d.data_id = static_cast<unsigned int>(n);
        if (colon != std::string::npos) {
            if (!parse_number(device_arg.substr(colon + 1), 1, 247, n)) {
                fail_line("--device " + device_arg + ": the unit address must be 1 to 247");
                return false;
            }
            d.serial["unit"] = static_cast<int>(n);
        }
        out.push_back(std::move(d));
    }
    return true;
}

bool devices_from_config(const Setup& s, std::vector<BenchDevice>& out) {
    const std::string path = s.args.get("config");
    Json::Value cfg;
    std::vector<ConfiguredDevice> devices;
    std::string error;
    if (!load_json_file(path, cfg, error) ||
        !devices_of_config(cfg, path, fs::path(path).parent_path().string(), s.settings, devices,
                           error)) {
        fail_line(error);
        return false;
    }
    for (auto& c : devices) {
        BenchDevice d;
        d.data_id = c.data_id;
        d.settings = std::move(c.settings);
        d.serial = std::move(c.serial);
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

int cmd_poll(const std::vector<std::string>& argv) {
    Setup s;
    std::set<std::string> valued = {"rounds", "interval-ms", "round-timeout-ms", "device", "config",
                                    "out",    "document",    "history",          "http"};
    valued.insert(kLineOptions.begin(), kLineOptions.end());
    if (const int rc = common_setup(argv, valued, {"allow-writes"}, kPollHelp, s))
        return rc < 0 ? 0 : rc;
    const Args& a = s.args;

    PollSettings p;
    if ((a.has("rounds") && !parse_number(a.get("rounds"), 0, 1LL << 40, p.rounds)) ||
        (a.has("interval-ms") && !parse_number(a.get("interval-ms"), 0, 86400000, p.interval_ms)) ||
        (a.has("round-timeout-ms") &&
         !parse_number(a.get("round-timeout-ms"), 1, 86400000, p.round_timeout_ms))) {
        fail_line("--rounds, --interval-ms and --round-timeout-ms take whole numbers (see --help)");
        return 2;
    }

    std::vector<BenchDevice> devices;
    if (!(a.has("config") ? devices_from_config(s, devices) : devices_from_options(s, devices)))
        return 2;
    for (auto& d : devices)
        p.devices.push_back({d.data_id, std::move(d.settings), std::move(d.serial)});

    p.plugin_path = s.plugin_path;
    p.out_dir = absolute(a.get("out", "."));
    p.document_pattern = absolute(a.get("document", p.out_dir + "/document-{id}.json"));
    p.events_path = absolute(a.get("events", p.out_dir + "/events.jsonl"));
    p.history_path = absolute(a.get("history", p.out_dir + "/history.db"));
    p.plugin_log = absolute(a.get("plugin-log", p.out_dir + "/plugin.log"));
    if (p.devices.size() > 1 && p.document_pattern.find("{id}") == std::string::npos) {
        fail_line("with several devices --document needs {id} in its path");
        return 2;
    }
    if (p.devices.size() > 1 && a.has("unit")) {
        fail_line("with several devices give unit addresses with --device ID:UNIT, not --unit");
        return 2;
    }
    if (a.has("http")) {
        std::string why;
        if (!web::parse_listen(a.get("http"), p.http_address, p.http_port, why)) {
            fail_line(why);
            return 2;
        }
        p.http = true;
    } else if (a.has("allow-writes")) {
        fail_line("--allow-writes is for the live view: give --http too");
        return 2;
    }
    p.allow_writes = a.has("allow-writes");
    p.line_overrides = line_overrides(a, p.devices.size() == 1);

    if (!enter_workdir(a)) return 2;
    Session session(std::move(p), fail_line);
    install_signal_handlers();
    if (const int rc = session.open(&g_interrupted)) return rc;
    return session.run(&g_interrupted);
}

int cmd_decode(const std::vector<std::string>& argv) {
    Setup s;
    if (const int rc = common_setup(argv, {"record", "history", "row"}, {}, kDecodeHelp, s))
        return rc < 0 ? 0 : rc;
    const Args& a = s.args;
    if (a.has("record") == a.has("history")) {
        fail_line("decode needs exactly one of --record and --history (see --help)");
        return 2;
    }
    std::optional<unsigned int> id;
    if (!data_id_option(a, id)) return 2;

    std::string record;
    std::string error;
    if (a.has("record")) {
        if (!read_input_file(a.get("record"), kRecordInputLimit, record, error)) {
            fail_line(error);
            return 2;
        }
        if (!id && record.size() >= 4) {
            unsigned int own = 0;
            std::memcpy(&own, record.data(), sizeof own);  // the record's data id, little-endian
            id = own;
        }
    } else {
        History history;
        if (!history.open(a.get("history"), false, error)) {
            fail_line(error);
            return 2;
        }
        std::optional<HistoryRow> row;
        if (a.has("row")) {
            long long n = 0;
            if (!parse_number(a.get("row"), 1, 1LL << 62, n)) {
                fail_line("--row must be a row id (a whole number from 1)");
                return 2;
            }
            row = history.row(n, error);
        } else {
            row = history.last(id, error);
        }
        if (!row) {
            fail_line(error.empty() ? a.get("history") + " holds no such row" : error);
            return 2;
        }
        record = row->record;
        if (!id) id = row->data_id;
    }

    Bench b;
    BenchDevice d;
    d.data_id = id.value_or(kDefaultDataId);
    d.settings = s.settings;
    b.devices.push_back(std::move(d));
    if (a.has("events") && !open_events(b, absolute(a.get("events")), error)) {
        fail_line(error);
        return 2;
    }
    const std::string log_target = absolute(a.get("plugin-log", "stderr"));
    if (!enter_workdir(a)) return 2;
    if (!b.plugin.load(s.plugin_path, error) || !create_device(b, b.devices.back(), error)) {
        fail_line(error);
        return 2;
    }
    if (!b.console.divert(log_target == "-" ? "stderr" : log_target, error)) {
        fail_line(error);
        return 2;
    }
    if (!init_devices(b)) return 2;
    const runtime::CacheResult cache = b.controller.load_cache(0, record);
    if (!cache.error.empty()) {
        fail_line(cache.error);
        return 1;
    }
    if (!cache.accepted) {
        fail_line("LoadFromCache refused the record: " + std::to_string(record.size()) +
                  " bytes, a record has " + std::to_string(kRecordSize));
        return 1;
    }
    std::string text;
    if (!fetch_document(b, 0, text)) return 1;
    b.console.print(text);
    return 0;
}

int cmd_write(const std::vector<std::string>& argv) {
    Setup s;
    std::set<std::string> valued = {"address", "value", "confirm-timeout-ms"};
    valued.insert(kLineOptions.begin(), kLineOptions.end());
    if (const int rc = common_setup(argv, valued, {}, kWriteHelp, s)) return rc < 0 ? 0 : rc;
    const Args& a = s.args;

    long long address = 0;
    if (!a.has("address") || !parse_number(a.get("address"), 0, 65535, address)) {
        fail_line("write needs --address, a register 0 to 65535 (see --help)");
        return 2;
    }
    const auto texts = a.all("value");
    if (texts.empty() ||
        texts.size() > static_cast<std::size_t>(runtime::ModbusRequest::kMaxValues)) {
        fail_line("write needs 1 to 123 --value options (see --help)");
        return 2;
    }
    std::vector<std::uint16_t> values;
    for (const auto& t : texts) {
        long long v = 0;
        if (!parse_number(t, 0, 65535, v)) {
            fail_line("--value " + t + ": a register value is 0 to 65535");
            return 2;
        }
        values.push_back(static_cast<std::uint16_t>(v));
    }
    if (address + static_cast<long long>(texts.size()) > 65536) {
        fail_line("the registers written run past 65535");
        return 2;
    }
    std::optional<unsigned int> id;
    if (!data_id_option(a, id)) return 2;

    Bench b;
    BenchDevice d;
    d.data_id = id.value_or(kDefaultDataId);
    d.settings = s.settings;
    b.devices.push_back(std::move(d));
    std::string error;
    if (a.has("events") && !open_events(b, absolute(a.get("events")), error)) {
        fail_line(error);
        return 2;
    }
    const std::string log_target = absolute(a.get("plugin-log", "stderr"));
    if (!enter_workdir(a)) return 2;
    if (!b.plugin.load(s.plugin_path, error) || !create_device(b, b.devices.back(), error) ||
        !b.controller.resolve_line(0, line_overrides(a, true), error) ||
        !b.controller.open_lines(error)) {
        fail_line(error);
        return 2;
    }
    long long confirm_ms = 2LL * b.controller.device(0).line.line.timeout_ms + 1000;
    if (a.has("confirm-timeout-ms") &&
        !parse_number(a.get("confirm-timeout-ms"), 1, 86400000, confirm_ms)) {
        fail_line("--confirm-timeout-ms takes a whole number of milliseconds");
        return 2;
    }
    if (!b.console.divert(log_target, error)) {
        fail_line(error);
        return 2;
    }
    install_signal_handlers();
    if (!init_devices(b)) return 2;

    const runtime::WriteResult w =
        b.controller.write_registers(0, static_cast<int>(address), values,
                                     std::chrono::milliseconds(confirm_ms), &g_interrupted);
    if (!w.ran) {
        fail_line(w.error);
        return 2;
    }
    std::ostringstream os;
    os << "write of " << texts.size() << " register(s) from " << address << " (code " << w.code
       << "): outcome " << w.outcome << ", " << w.meaning() << "\n";
    b.console.print(os.str());
    return w.confirmed() ? 0 : w.mismatched() ? 3 : 1;
}

}  // namespace bench
