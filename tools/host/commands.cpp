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
#include <sstream>
#include <vector>

#include "bench_host.h"
#include "console.h"
#include "history.h"
#include "inputs.h"
#include "journal.h"
#include "options.h"
#include "plugin/tarvex_ori_host.h"
#include "runtime/controller.h"
#include "runtime/log.h"
#include "runtime/plugin_loader.h"
#include "session.h"
#include "sinks/event_sink.h"
#include "sinks/mqtt/mqtt_options.h"
#include "sinks/snmp/snmp_options.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bench {

namespace {

constexpr std::size_t kRecordSize = tarvex::kRecordLength;
constexpr unsigned int kDefaultDataId = 1001;

std::atomic<bool> g_interrupted{false};

std::atomic<bool> g_reload{false};

void on_signal(int) { g_interrupted = true; }
void on_hangup(int) { g_reload = true; }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// A poll reloads on SIGHUP (systemctl reload) instead of ending.
void install_reload_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_hangup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

void fail_line(const std::string& text) { error_line(text); }

const char* const kCommonHelp =
    "  --plugin PATH         the plug-in to load (default: tarvex_ori.so next to this\n"
    "                        program, up to two directories above it or in\n"
    "                        ../lib/tarvex-host beside its folder, else the build's)\n"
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
    "  --rtu-tcp HOST:PORT   RTU frames over TCP to a serial-to-Ethernet server in\n"
    "                        transparent mode; baud and framing are its serial side's\n"
    "  --baud N              baud rate (default 9600)\n"
    "  --parity N|E|O        parity (default N)\n"
    "  --data-bits N         5 to 8 (default 8)\n"
    "  --stop-bits N         1 or 2 (default 1)\n"
    "  --unit N              unit address 1 to 247 (default 1)\n"
    "  --timeout-ms N        response timeout of one request (default 500)\n"
    "  --recovery-ms N       least silence awaited after a failed request before the\n"
    "                        next (default: what can still arrive, 500 ms or the timeout)\n"
    "  --retries N           times a refused request is asked again, 0 to 10 (default 2)\n"
    "  --repeat-ms N         longest delay of a repeated or late reply guarded against on\n"
    "                        an RTU line (default 500, or the timeout if longer)\n";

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
    "  --interval-ms N       from the start of one round to the next, on a fixed\n"
    "                        schedule (default 1000); an overrun starts the next at once\n"
    "                        and a schedule far behind skips ahead;\n"
    "                        rounds never end within the same second, as a device\n"
    "                        stamps its rounds to the second\n"
    "  --round-timeout-ms N  give up on a round that has not ended by then\n"
    "                        (default 38 x (timeout + 300) x (1 + retries) per device\n"
    "                        + (5 + 10 x retries) x recovery + 2000)\n"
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
    "                        (its server also answers GET /metrics, for Prometheus)\n"
    "  --metrics SET         what GET /metrics exports of each device's signals: summary\n"
    "                        (default: both incoming lines, the cabinet, the main\n"
    "                        circuit, the alarms) or all\n"
    "  --trend-memory SIZE   the live view's trends of all devices stay within SIZE\n"
    "                        (default 1G); past 10 devices each keeps a shorter\n"
    "                        span at each resolution, said at the start\n"
    "  --keep DAYS           delete history rows whose round is more than DAYS days old\n"
    "  --keep-size SIZE      delete the oldest history rows beyond SIZE (500M, 2G);\n"
    "                        with --keep, whichever bound is reached first; rows go in\n"
    "                        batches beside the saves, whatever the rounds take; the\n"
    "                        last row of each device stays (default: the history is\n"
    "                        kept whole)\n"
    "  --events-max-size SIZE  move the event log aside at SIZE (default 64M)\n"
    "  --events-keep N       old event logs kept beside it, FILE.1 the newest (default 4)\n"
    "  --plugin-log-max-size SIZE  the same for a plug-in log file (default 16M)\n"
    "  --plugin-log-keep N   (default 4)\n"
    "  (--events default OUT/events.jsonl with --rounds N, none without: give --events\n"
    "   for an event log in a run until interrupted; \"none\" for no log;\n"
    "   --plugin-log default OUT/plugin.log)\n"
    "\n"
    "SIGHUP (systemctl reload): between two rounds --config (or --settings) and every\n"
    "device's rule file are read again and each device is configured anew with them: its\n"
    "profile, thresholds and rules change, entries taken out of a file are gone. The\n"
    "console says what each device loads, or why a file was refused (the device keeps\n"
    "what it had). Devices added or removed and a device's line take a restart.\n"
    "\n"
    "Under systemd (JOURNAL_STREAM) each console line starts with its syslog priority\n"
    "(<3> error, <4> warning, <5> notice, <6> information); warnings and errors go to\n"
    "standard error.\n";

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

struct BenchDevice {
    unsigned int data_id = kDefaultDataId;
    Json::Value settings{Json::objectValue};
    Json::Value serial{Json::objectValue};  // per-device overrides of the line settings
};

// The runtime's lines go to the plug-in log while a command runs.
struct RuntimeLog {
    RuntimeLog() = default;
    RuntimeLog(const RuntimeLog&) = delete;
    RuntimeLog& operator=(const RuntimeLog&) = delete;
    ~RuntimeLog() { runtime::set_log_sink({}); }
    void into(const Console& console) {
        runtime::set_log_sink([&console](const std::string& line) { console.log(line); });
    }
};

// One device for a one-off command (decode, write): its host calls go to the event log
// when one is asked for. Torn down in reverse: the controller (lines, then devices)
// before the library.
struct Bench {
    Console console;
    RuntimeLog runtime_log;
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

bool load_settings_file(const std::string& path, Json::Value& out, std::string& error) {
    if (!load_json_file(path, out, error)) return false;
    if (out.isObject()) return true;
    error = path + " must hold a JSON object";
    return false;
}

// What every command has read before it starts: its options, typed, and the settings.
struct Setup {
    CommandLine line;
    CommonOptions common;
    std::string plugin_path;
    Json::Value settings{Json::objectValue};
};

// Reads the options, resolves paths against the starting directory, loads the settings
// file. Returns 0 to go on, -1 after printing the help, else an exit code.
int common_setup(const std::vector<std::string>& argv, const char* help, bool line_help, Setup& s) {
    add_common_options(s.line, s.common);
    std::string error;
    if (!s.line.parse(argv, error)) {
        fail_line(error + " (see --help)");
        return 2;
    }
    if (s.line.help()) {
        std::cout << help << "\ncommon options:\n" << kCommonHelp;
        if (line_help) std::cout << "\n" << kLineHelp;
        return -1;
    }
    s.plugin_path = absolute(
        s.common.plugin.value_or(runtime::default_plugin_path(TARVEX_PLUGIN_DEFAULT_PATH)));
    if (s.common.settings && !load_settings_file(*s.common.settings, s.settings, error)) {
        fail_line(error);
        return 2;
    }
    return 0;
}

bool enter_workdir(const CommonOptions& o) {
    if (!o.workdir) return true;
    std::error_code ec;
    fs::current_path(*o.workdir, ec);
    if (ec) {
        fail_line("cannot enter " + *o.workdir + ": " + ec.message());
        return false;
    }
    return true;
}

// "--device ID[:UNIT]".
struct DeviceOption {
    unsigned int data_id = 0;
    std::optional<int> unit;
};

bool read_device_option(const std::string& text, DeviceOption& out, std::string& why) {
    const auto colon = text.find(':');
    long long n = 0;
    if (!parse_number(text.substr(0, colon), 0, 0xFFFFFFFFLL, n)) {
        why = "the data id must be a whole number from 0 to 4294967295";
        return false;
    }
    out.data_id = static_cast<unsigned int>(n);
    if (colon != std::string::npos) {
        if (!parse_number(text.substr(colon + 1), 1, 247, n)) {
            why = "the unit address must be 1 to 247";
            return false;
        }
        out.unit = static_cast<int>(n);
    }
    return true;
}

// Where a poll's devices come from: --config's file, else --device (or --data-id) with
// --settings; read at the start and again by a reload. Paths absolute.
struct DeviceSources {
    std::optional<std::string> settings;
    std::optional<unsigned int> data_id;
    std::optional<std::string> config;
    std::vector<DeviceOption> listed;
};

bool read_poll_devices(const DeviceSources& src, std::vector<PollDevice>& out, std::string& error) {
    Json::Value settings(Json::objectValue);
    if (src.settings && !load_settings_file(*src.settings, settings, error)) return false;
    out.clear();
    if (src.config) {
        Json::Value cfg;
        std::vector<ConfiguredDevice> devices;
        if (!load_json_file(*src.config, cfg, error) ||
            !devices_of_config(cfg, *src.config, fs::path(*src.config).parent_path().string(),
                               settings, devices, error))
            return false;
        for (auto& c : devices)
            out.push_back({c.data_id, std::move(c.settings), std::move(c.serial)});
        return true;
    }
    if (src.listed.empty()) out.push_back({src.data_id.value_or(kDefaultDataId), settings, {}});
    for (const auto& o : src.listed) {
        PollDevice d{o.data_id, settings, Json::Value(Json::objectValue)};
        if (o.unit) d.serial["unit"] = *o.unit;
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

// A size of at least `least` bytes, handed to `store`.
CommandLine::Reader size_reader(std::uint64_t least, const char* wording,
                                std::function<void(std::uint64_t)> store) {
    return [least, wording, store](const std::string& text, std::string& why) {
        std::uint64_t bytes = 0;
        if (!parse_size(text, bytes) || bytes < least) {
            why = wording;
            return false;
        }
        store(bytes);
        return true;
    };
}

CommandLine::Reader count_reader(int& target) {
    return [&target](const std::string& text, std::string& why) {
        long long n = 0;
        if (!parse_number(text, 0, 1000, n)) {
            why = "a number of files from 0 to 1000";
            return false;
        }
        target = static_cast<int>(n);
        return true;
    };
}

// --keep, --keep-size and the logs' sizes and counts, with their defaults.
void add_bounds_options(CommandLine& line, PollSettings& p) {
    p.events_max_bytes = 64ULL << 20;
    p.plugin_log_max_bytes = 16ULL << 20;
    p.events_keep = p.plugin_log_keep = 4;
    line.value("--keep", [&p](const std::string& text, std::string& why) {
        long long days = 0;
        if (!parse_number(text, 1, 100000, days)) {
            why = "a whole number of days from 1 to 100000";
            return false;
        }
        p.retention.keep_days = days;
        return true;
    });
    line.value("--keep-size", size_reader(1ULL << 20, "a size of 1M or more, e.g. 500M or 2G",
                                          [&p](std::uint64_t b) { p.retention.keep_bytes = b; }));
    line.value("--events-max-size", size_reader(4096, "a size of 4K or more, e.g. 64M",
                                                [&p](std::uint64_t b) { p.events_max_bytes = b; }));
    line.value("--plugin-log-max-size",
               size_reader(4096, "a size of 4K or more, e.g. 16M",
                           [&p](std::uint64_t b) { p.plugin_log_max_bytes = b; }));
    line.value("--events-keep", count_reader(p.events_keep));
    line.value("--plugin-log-keep", count_reader(p.plugin_log_keep));
}

int cmd_poll(const std::vector<std::string>& argv) {
    Setup s;
    PollSettings p;
    std::optional<long long> rounds, interval_ms, round_timeout_ms;
    std::vector<DeviceOption> listed;
    std::optional<std::string> config, out, document, history, http;
    std::optional<std::pair<std::string, int>> listen;
    bool allow_writes = false;
    s.line.number("--rounds", 0, 1LL << 40, rounds);
    s.line.number("--interval-ms", 0, 86400000, interval_ms);
    s.line.number("--round-timeout-ms", 1, 86400000, round_timeout_ms);
    s.line.value(
        "--device",
        [&listed](const std::string& text, std::string& why) {
            DeviceOption d;
            if (!read_device_option(text, d, why)) return false;
            listed.push_back(d);
            return true;
        },
        true);
    s.line.text("--config", config);
    s.line.text("--out", out);
    s.line.text("--document", document);
    s.line.text("--history", history);
    s.line.value("--http", [&listen](const std::string& text, std::string& why) {
        std::pair<std::string, int> at;
        if (!parse_listen_address(text, at.first, at.second, why)) return false;
        listen = at;
        return true;
    });
    s.line.flag("--allow-writes", allow_writes);
    std::optional<bool> metrics_all;
    s.line.value("--metrics", [&metrics_all](const std::string& text, std::string& why) {
        if (text != "summary" && text != "all") {
            why = "summary or all";
            return false;
        }
        metrics_all = text == "all";
        return true;
    });
    s.line.value("--trend-memory",
                 size_reader(16ULL << 20, "a size of 16M or more, e.g. 512M or 2G",
                             [&p](std::uint64_t b) { p.trend_memory = b; }));
    add_line_options(s.line, p.line_overrides);
    add_bounds_options(s.line, p);
    MqttCommandLine mqtt;
    add_mqtt_options(s.line, mqtt);
    SnmpCommandLine snmp;
    add_snmp_options(s.line, snmp);
    const std::string help =
        std::string(kPollHelp) + "\nMQTT:\n" + kMqttHelp + "\nSNMP:\n" + kSnmpHelp;
    if (const int rc = common_setup(argv, help.c_str(), true, s)) return rc < 0 ? 0 : rc;

    p.rounds = rounds.value_or(0);
    p.interval_ms = interval_ms.value_or(1000);
    p.round_timeout_ms = round_timeout_ms.value_or(-1);
    DeviceSources sources{s.common.settings, s.common.data_id, config, listed};
    {
        std::string error;
        if (!read_poll_devices(sources, p.devices, error)) {
            fail_line(error);
            return 2;
        }
    }
    // Read again from wherever the host runs by then (-C).
    if (sources.settings) sources.settings = absolute(*sources.settings);
    if (sources.config) sources.config = absolute(*sources.config);
    p.reread_devices = [sources](std::vector<PollDevice>& devices, std::string& error) {
        return read_poll_devices(sources, devices, error);
    };

    p.plugin_path = s.plugin_path;
    p.out_dir = absolute(out.value_or("."));
    p.document_pattern = absolute(document.value_or(p.out_dir + "/document-{id}.json"));
    // A run until interrupted logs events only when asked to: at 20 KB a device and round
    // the log outgrows everything else.
    p.events_path =
        absolute(s.common.events.value_or(p.rounds == 0 ? "none" : p.out_dir + "/events.jsonl"));
    p.history_path = absolute(history.value_or(p.out_dir + "/history.db"));
    p.plugin_log = absolute(s.common.plugin_log.value_or(p.out_dir + "/plugin.log"));
    if (p.devices.size() > 1 && p.document_pattern.find("{id}") == std::string::npos) {
        fail_line("with several devices --document needs {id} in its path");
        return 2;
    }
    if (p.devices.size() > 1 && p.line_overrides.unit) {
        fail_line("with several devices give unit addresses with --device ID:UNIT, not --unit");
        return 2;
    }
    if (listen) {
        p.http = true;
        p.http_address = listen->first;
        p.http_port = listen->second;
    } else if (allow_writes) {
        fail_line("--allow-writes is for the live view: give --http too");
        return 2;
    } else if (metrics_all) {
        fail_line("--metrics is for the live view's server: give --http too");
        return 2;
    }
    p.allow_writes = allow_writes;
    p.metrics_all = metrics_all.value_or(false);
    {
        std::string why;
        if (!mqtt_options_from(mqtt, p.out_dir, p.mqtt, why) ||
            !snmp_options_from(snmp, p.interval_ms, p.snmp, why)) {
            fail_line(why);
            return 2;
        }
    }

    if (!enter_workdir(s.common)) return 2;
    Session session(std::move(p), fail_line);
    session.reload = &g_reload;
    install_signal_handlers();
    install_reload_handler();
    if (const int rc = session.open(&g_interrupted)) return rc;
    return session.run(&g_interrupted);
}

int cmd_decode(const std::vector<std::string>& argv) {
    Setup s;
    std::optional<std::string> record_path, history_path;
    std::optional<long long> row_id;
    s.line.text("--record", record_path);
    s.line.text("--history", history_path);
    s.line.number("--row", 1, 1LL << 62, row_id);
    if (const int rc = common_setup(argv, kDecodeHelp, false, s)) return rc < 0 ? 0 : rc;
    if (record_path.has_value() == history_path.has_value()) {
        fail_line("decode needs exactly one of --record and --history (see --help)");
        return 2;
    }
    std::optional<unsigned int> id = s.common.data_id;

    std::string record;
    std::string error;
    if (record_path) {
        if (!read_input_file(*record_path, kRecordInputLimit, record, error)) {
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
        if (!history.open(*history_path, false, error)) {
            fail_line(error);
            return 2;
        }
        const std::optional<HistoryRow> row =
            row_id ? history.row(*row_id, error) : history.last(id, error);
        if (!row) {
            fail_line(error.empty() ? *history_path + " holds no such row" : error);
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
    if (s.common.events && !open_events(b, absolute(*s.common.events), error)) {
        fail_line(error);
        return 2;
    }
    const std::string log_target = absolute(s.common.plugin_log.value_or("stderr"));
    if (!enter_workdir(s.common)) return 2;
    if (!b.plugin.load(s.plugin_path, error) || !create_device(b, b.devices.back(), error)) {
        fail_line(error);
        return 2;
    }
    if (!b.console.divert(log_target == "-" ? "stderr" : log_target, error)) {
        fail_line(error);
        return 2;
    }
    b.runtime_log.into(b.console);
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
    runtime::LineOverrides line;
    std::optional<int> address;
    std::vector<std::uint16_t> values;
    std::optional<long long> confirm_timeout_ms;
    s.line.number("--address", 0, 65535, address);
    s.line.value(
        "--value",
        [&values](const std::string& text, std::string& why) {
            long long v = 0;
            if (!parse_number(text, 0, 65535, v)) {
                why = "a register value is 0 to 65535";
                return false;
            }
            values.push_back(static_cast<std::uint16_t>(v));
            return true;
        },
        true);
    s.line.number("--confirm-timeout-ms", 1, 86400000, confirm_timeout_ms);
    add_line_options(s.line, line);
    if (const int rc = common_setup(argv, kWriteHelp, true, s)) return rc < 0 ? 0 : rc;

    if (!address) {
        fail_line("write needs --address, a register 0 to 65535 (see --help)");
        return 2;
    }
    if (values.empty() ||
        values.size() > static_cast<std::size_t>(runtime::ModbusRequest::kMaxValues)) {
        fail_line("write needs 1 to 123 --value options (see --help)");
        return 2;
    }
    if (*address + static_cast<long long>(values.size()) > 65536) {
        fail_line("the registers written run past 65535");
        return 2;
    }

    Bench b;
    BenchDevice d;
    d.data_id = s.common.data_id.value_or(kDefaultDataId);
    d.settings = s.settings;
    b.devices.push_back(std::move(d));
    std::string error;
    if (s.common.events && !open_events(b, absolute(*s.common.events), error)) {
        fail_line(error);
        return 2;
    }
    const std::string log_target = absolute(s.common.plugin_log.value_or("stderr"));
    if (!enter_workdir(s.common)) return 2;
    if (!b.plugin.load(s.plugin_path, error) || !create_device(b, b.devices.back(), error) ||
        !b.controller.resolve_line(0, line, error) || !b.controller.open_lines(error)) {
        fail_line(error);
        return 2;
    }
    const long long confirm_ms =
        confirm_timeout_ms.value_or(2LL * b.controller.device(0).line.line.timeout_ms + 1000);
    if (!b.console.divert(log_target, error)) {
        fail_line(error);
        return 2;
    }
    b.runtime_log.into(b.console);
    install_signal_handlers();
    if (!init_devices(b)) return 2;

    const runtime::WriteResult w = b.controller.write_registers(
        0, *address, values, std::chrono::milliseconds(confirm_ms), &g_interrupted);
    if (!w.ran) {
        fail_line(w.error);
        return 2;
    }
    std::ostringstream os;
    os << "write of " << values.size() << " register(s) from " << *address << " (code " << w.code
       << "): outcome " << w.outcome << ", " << w.meaning() << "\n";
    b.console.print(os.str());
    return w.confirmed() ? 0 : w.mismatched() ? 3 : 1;
}

}  // namespace bench
