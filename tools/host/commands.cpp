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
#include "poll_output.h"
#include "runtime/controller.h"
#include "runtime/log.h"
#include "runtime/plugin_loader.h"
#include "session.h"
#include "sinks/event_sink.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bench {

namespace {

// Used in decode's message when LoadFromCache turns a record down. Decode makes no exact length
// check of its own first.
constexpr std::size_t kRecordSize = tarvex::kRecordLength;
// The last resort for a data id: it applies when neither the options nor the input name one, as
// with a record file of fewer than 4 bytes.
constexpr unsigned int kDefaultDataId = 1001;

// Set by SIGINT and SIGTERM and handed by address to the session and to write_registers. It is
// atomic because a handler can run between any two instructions of the code that reads it.
std::atomic<bool> g_interrupted{false};

// Set by SIGHUP. A poll's session gets its address through session.reload.
std::atomic<bool> g_reload{false};

// Both handlers do no more than set a flag: output, allocation or locks inside a signal handler
// could deadlock with the code it interrupted.
void on_signal(int) { g_interrupted = true; }
void on_hangup(int) { g_reload = true; }

// The flags stay zero, without SA_RESTART, so a blocking system call interrupted by Ctrl-C returns
// with EINTR and the code around it can look at g_interrupted instead of going back to sleep.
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
    // A reload must not disturb work in progress: interrupted reads and writes are resumed by the
    // kernel, where a stop signal lets them fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

// A plain function with one text argument, so that cmd_poll can also hand it to the session as its
// way to report errors.
void fail_line(const std::string& text) { error_line(text); }

// What each command's help says before its options, which the help lists from their
// declarations.
const char* const kPollHelp =
    "usage: tarvex-host poll [options]\n"
    "\n"
    "Runs poll rounds: RefreshStatus for every device, waits until the line has answered\n"
    "the round (or failed), then takes the signal document once, as text (code 801) and\n"
    "as the device's own document (code 803). Each device's round goes to the outputs:\n"
    "a summary on the console, the document file, the event log, the SQLite history and\n"
    "its alarm journal, and when asked for, the live view, its metrics and MQTT. A device\n"
    "whose data id has rows in an existing history database is first handed its last\n"
    "record with LoadFromCache. The start lists each output with what it was given.\n"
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
    "error. Round completion stamps the record anew, so \"更新时间\" is the time of decoding.\n";

const char* const kWriteHelp =
    "usage: tarvex-host write --address A --value V [--value V ...] [options]\n"
    "\n"
    "Writes one register (code 206) or consecutive registers (code 210) through the\n"
    "plug-in, waits for the unit's confirmation, and reads the outcome with another code\n"
    "(0, 4-byte answer): 1 confirmed, 3 mismatched, -1 not confirmed within the timeout.\n"
    "Exit status 0, 3 and 1 for these; 2 for bad options or set-up.\n";

bool load_json_file(const std::string& path, Json::Value& out, std::string& error) {
    return load_json_input(path, out, error);
}

// One device of a decode or write, as create_device() hands it to the controller. Both commands
// fill in the data id and the settings and leave `serial` an empty object.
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
    // Takes the sink away, because the function installed by into() holds a reference to a Console
    // that is about to go.
    ~RuntimeLog() { runtime::set_log_sink({}); }
    void into(const Console& console) {
        runtime::set_log_sink([&console](const std::string& line) { console.log(line); });
    }
};

// One device for a one-off command (decode, write): its host calls go to the event log
// when one is asked for. Torn down in reverse: the controller (lines, then devices)
// before the library.
struct Bench {
    // The members' order matters. The console comes first and so goes last: runtime_log, destroyed
    // just before it, still refers to it, and lines logged while the controller is torn down still
    // have somewhere to go.
    Console console;
    RuntimeLog runtime_log;
    SinkFaults faults;
    BenchHost host;
    // Stays null unless an event log is asked for. It is declared after the faults and the host it
    // is connected to, and so is destroyed before them, but after the controller.
    std::unique_ptr<EventSink> events;
    runtime::Plugin plugin;
    runtime::Controller controller{host};
    std::vector<BenchDevice> devices;  // in the controller's order
};

// Connects an event log to the host's calls. Both commands run this before they load the plug-in,
// so the listener is in place before a device exists. The context's function keeps a reference to
// `b`, which therefore has to stay where it is.
bool open_events(Bench& b, const std::string& path, std::string& error) {
    b.events = std::make_unique<EventSink>(path);
    SinkContext context;
    context.faults = &b.faults;
    context.listen_host_calls = [&b](HostCallListener l) { b.host.listen(std::move(l)); };
    return b.events->start({}, context, error);
}

// A device of the plug-in with the host maps of its settings, handed to the controller.
bool create_device(Bench& b, const BenchDevice& d, std::string& error) {
    // Needs the library loaded. The host maps are applied while this function still owns the
    // device, since add_device() takes the ownership. Whichever step fails leaves its reason in
    // `error`. Devices are counted in the order they are added, so a command's single one has
    // index 0.
    std::unique_ptr<SPModbus> dev = b.plugin.create_modbus(error);
    if (!dev || !apply_bench_maps(d.settings, *dev, error)) return false;
    b.controller.add_device(std::move(dev), runtime::DeviceConfig{d.data_id, d.settings, d.serial});
    return true;
}

// Prints each problem as it comes, but gives up just at a fatal one, leaving those after it
// unprinted. With lesser problems the command goes on and the user has seen why something may be
// missing.
bool init_devices(Bench& b) {
    for (const auto& p : b.controller.init_devices()) {
        fail_line("data id " + std::to_string(p.data_id) + ": " + p.what);
        if (p.fatal) return false;
    }
    return true;
}

// Prints the reason itself, so the caller has nothing left to do on false but return its exit
// code.
bool fetch_document(Bench& b, std::size_t index, std::string& text) {
    std::string error;
    if (b.controller.fetch_document(index, text, error)) return true;
    fail_line(error);
    return false;
}

// The check for an object comes after the load, so on false `out` may already hold the file's
// value, such as an array, and is not to be used.
bool load_settings_file(const std::string& path, Json::Value& out, std::string& error) {
    if (!load_json_file(path, out, error)) return false;
    if (out.isObject()) return true;
    error = path + " must hold a JSON object";
    return false;
}

// What every command has read before it starts: its options, typed, and the settings.
struct Setup {
    // The option parser writes its results into `common` and into the command's own variables by
    // reference, so a Setup must not be copied or moved between declaring the options and parsing
    // them.
    CommandLine line;
    CommonOptions common;
    std::string plugin_path;
    Json::Value settings{Json::objectValue};
};

// Adds the common options (and the line's, when `line` is given) after the command's own,
// reads the options, resolves paths against the starting directory, loads the settings
// file. Returns 0 to go on, -1 after printing the help, else an exit code.
int common_setup(const std::vector<std::string>& argv, const char* help,
                 runtime::LineOverrides* line, Setup& s) {
    // Every option has to be declared before parse(). The command's own are already there when
    // this runs, which is what puts them first in the help.
    add_common_options(s.line, s.common);
    if (line) add_line_options(s.line, *line);
    std::string error;
    // A bad option is reported before the help flag is looked at, with exit code 2.
    if (!s.line.parse(argv, error)) {
        fail_line(error + " (see --help)");
        return 2;
    }
    if (s.line.help()) {
        // The -1 returned below is no exit status: each command turns it into 0, since printing
        // the help is a success.
        std::cout << help << "\n" << s.line.help_text();
        return -1;
    }
    // Resolved now because enter_workdir() may change the directory later, after which a relative
    // path would mean another file. The settings file is read here for the same reason.
    s.plugin_path = absolute_path(
        s.common.plugin.value_or(runtime::default_plugin_path(TARVEX_PLUGIN_DEFAULT_PATH)));
    if (s.common.settings && !load_settings_file(*s.common.settings, s.settings, error)) {
        fail_line(error);
        return 2;
    }
    return 0;
}

// Changes the directory of the whole process, so relative paths given on the command line have to
// be resolved or read before this call. Without -C it does nothing and succeeds.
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

// Splits at the first colon. "1001:5" gives data id 1001 and unit 5; "1001" has no colon, so
// substr(0, npos) takes the whole text and the unit stays unset; "7:0" is refused, as units start
// at 1. On false `out` may be half filled.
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

// Builds the device list anew from its sources, at the start and at each reload. The settings file
// is read first, since its values also go into the devices of a --config file. On false `out` may
// already have been emptied, so a caller must keep its present devices until this returns true.
bool read_poll_devices(const DeviceSources& src, std::vector<PollDevice>& out, std::string& error) {
    Json::Value settings(Json::objectValue);
    if (src.settings && !load_settings_file(*src.settings, settings, error)) return false;
    out.clear();
    // A config file wins: this branch returns before --device or --data-id is looked at.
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
    // Without --device there is exactly one device, with the id from --data-id or else 1001. With
    // --device, --data-id plays no part.
    if (src.listed.empty()) out.push_back({src.data_id.value_or(kDefaultDataId), settings, {}});
    for (const auto& o : src.listed) {
        PollDevice d{o.data_id, settings, Json::Value(Json::objectValue)};
        // Set just when the option named a unit, so that "--device 7" leaves the choice to the
        // line's settings.
        if (o.unit) d.serial["unit"] = *o.unit;
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

// The poll's own options, under the group "options".
struct PollOptions {
    // Optional, so that cmd_poll can tell "not given" from a given 0 and fill in the defaults in
    // one place.
    std::optional<long long> rounds, interval_ms, round_timeout_ms;
    std::vector<DeviceOption> listed;
    std::optional<std::string> config, out;
    // The default is set here and stays unless the option's reader overwrites it: 16 << 20 is
    // 16777216 bytes, the 16M of the help.
    std::uint64_t plugin_log_max_bytes = 16ULL << 20;
    int plugin_log_keep = 4;
};

// Declares the poll's own options. The readers keep references to `o`, which has to live until the
// command line has been parsed.
void add_poll_options(CommandLine& line, PollOptions& o) {
    line.group("options", "(--plugin-log default OUT/plugin.log)");
    line.number("--rounds", 0, 1LL << 40, o.rounds)
        .help("N", "stop after N rounds (default 0: until interrupted)");
    line.number("--interval-ms", 0, 86400000, o.interval_ms)
        .help("N",
              "from the start of one round to the next, on a fixed schedule (default 1000); an "
              "overrun starts the next at once and a schedule far behind skips ahead; rounds "
              "never end within the same second, as a device stamps its rounds to the second");
    line.number("--round-timeout-ms", 1, 86400000, o.round_timeout_ms)
        .help("N",
              "give up on a round that has not ended by then (default 38 x (timeout + 300) x "
              "(1 + retries) per device + (5 + 10 x retries) x recovery + 2000)");
    line.value(
            "--device",
            [&o](const std::string& text, std::string& why) {
                // Read into a local first, so a refused text adds nothing to the list.
                DeviceOption d;
                if (!read_device_option(text, d, why)) return false;
                o.listed.push_back(d);
                return true;
            },
            true)
        .help("ID[:UNIT]",
              "a device with this data id (and unit address); repeatable; all share the line "
              "and the settings");
    line.text("--config", o.config)
        .help("FILE", "devices from a JSON file (see README); replaces --device");
    line.text("--out", o.out).help("DIR", "where the default output files go (default: .)");
    line.value("--plugin-log-max-size",
               size_reader(4096, "a size of 4K or more, e.g. 16M",
                           [&o](std::uint64_t b) { o.plugin_log_max_bytes = b; }))
        .help("SIZE", "move a plug-in log file aside at SIZE (default 16M)");
    line.value("--plugin-log-keep", count_reader(o.plugin_log_keep))
        .help("N", "old plug-in logs kept beside it, FILE.1 the newest (default 4)");
}

// Runs in a fixed order: declare the options, parse, read the devices, resolve every path, check
// the outputs, enter the working directory, and then open the session and run it. Mistakes in
// options or files thus end with 2 before the session exists.
int cmd_poll(const std::vector<std::string>& argv) {
    Setup s;
    PollSettings p;
    PollOptions o;
    add_poll_options(s.line, o);
    p.outputs = poll_outputs();
    // The outputs declare their options before common_setup() parses, so their values are in place
    // when check_outputs() looks at them.
    declare_outputs(p.outputs, s.line);
    if (const int rc = common_setup(argv, kPollHelp, &p.line_overrides, s)) return rc < 0 ? 0 : rc;

    p.rounds = o.rounds.value_or(0);
    p.interval_ms = o.interval_ms.value_or(1000);
    // -1 stands for "not given". It cannot come from the user, because the option accepts 1 or
    // more, and it leaves the session to use the default described in the help.
    p.round_timeout_ms = o.round_timeout_ms.value_or(-1);
    DeviceSources sources{s.common.settings, s.common.data_id, o.config, o.listed};
    {
        std::string error;
        if (!read_poll_devices(sources, p.devices, error)) {
            fail_line(error);
            return 2;
        }
    }
    // Read again from wherever the host runs by then (-C).
    if (sources.settings) sources.settings = absolute_path(*sources.settings);
    if (sources.config) sources.config = absolute_path(*sources.config);
    // Captures the sources by value: the function moves into the session with `p`, and a reload
    // then starts from the same options as the first read did.
    p.reread_devices = [sources](std::vector<PollDevice>& devices, std::string& error) {
        return read_poll_devices(sources, devices, error);
    };

    p.plugin_path = s.plugin_path;
    p.out_dir = absolute_path(o.out.value_or("."));
    // The default follows --out: with --out /data the log is /data/plugin.log.
    p.plugin_log = absolute_path(s.common.plugin_log.value_or(p.out_dir + "/plugin.log"));
    p.plugin_log_max_bytes = o.plugin_log_max_bytes;
    p.plugin_log_keep = o.plugin_log_keep;
    // --unit would give every device on the line the same address, so their answers could not be
    // told apart.
    if (p.devices.size() > 1 && p.line_overrides.unit) {
        fail_line("with several devices give unit addresses with --device ID:UNIT, not --unit");
        return 2;
    }
    {
        // Made after the devices are read, because the plan carries their number. check_outputs()
        // can also write to the plan, and what it leaves in `shared` goes on to the session.
        PollPlan plan{p.out_dir, p.rounds, p.interval_ms, p.devices.size(), s.common.events, {}};
        std::string why;
        if (!check_outputs(p.outputs, plan, why)) {
            fail_line(why);
            return 2;
        }
        p.shared = plan.shared;
    }

    if (!enter_workdir(s.common)) return 2;
    // `p` is moved from here and must not be used below.
    Session session(std::move(p), fail_line);
    // Set before the SIGHUP handler is installed, so a hangup that arrives while the session opens
    // is kept in the flag.
    session.reload = &g_reload;
    // Both handlers come before open(), so that a signal during a slow opening sets a flag. Until
    // then SIGINT, SIGTERM and SIGHUP have their default action, which ends the process.
    install_signal_handlers();
    install_reload_handler();
    if (const int rc = session.open(&g_interrupted)) return rc;
    return session.run(&g_interrupted);
}

// Reads the record first and loads the plug-in afterwards, so a wrong path or row is reported
// without starting the library. It opens no line: the device gets its data from the record alone.
int cmd_decode(const std::vector<std::string>& argv) {
    Setup s;
    std::optional<std::string> record_path, history_path;
    std::optional<long long> row_id;
    s.line.group("options", "(--data-id default: the history row's, else the record's own)");
    s.line.text("--record", record_path).help("FILE", "a file holding one record");
    s.line.text("--history", history_path).help("FILE", "a history database of tarvex-host poll");
    s.line.number("--row", 1, 1LL << 62, row_id)
        .help("N", "the history row with this id (default: the last row, of --data-id when given)");
    if (const int rc = common_setup(argv, kDecodeHelp, nullptr, s)) return rc < 0 ? 0 : rc;
    // Equal means both or neither were given; each is an error.
    if (record_path.has_value() == history_path.has_value()) {
        fail_line("decode needs exactly one of --record and --history (see --help)");
        return 2;
    }
    // The id is chosen in this order: --data-id, then the history row's or the record's own, then
    // the default.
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
            // Copied byte by byte because the buffer has no promised alignment for an int. On a
            // little-endian machine the bytes E9 03 00 00 give 0x3E9, which is 1001.
            std::memcpy(&own, record.data(), sizeof own);  // the record's data id, little-endian
            id = own;
        }
    } else {
        History history;
        // `false` opens the database for reading, so a mistyped path is an error and not a new
        // empty file.
        if (!history.open(*history_path, false, error)) {
            fail_line(error);
            return 2;
        }
        // --row decides alone which row is read. A --data-id given with it does not narrow the
        // search, but is the id the device gets.
        const std::optional<HistoryRow> row =
            row_id ? history.row(*row_id, error) : history.last(id, error);
        if (!row) {
            // An empty error means the search worked and found nothing; otherwise the text tells
            // what went wrong.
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
    if (s.common.events && !open_events(b, absolute_path(*s.common.events), error)) {
        fail_line(error);
        return 2;
    }
    const std::string log_target = absolute_path(s.common.plugin_log.value_or("stderr"));
    if (!enter_workdir(s.common)) return 2;
    if (!b.plugin.load(s.plugin_path, error) || !create_device(b, b.devices.back(), error)) {
        fail_line(error);
        return 2;
    }
    // Standard output is kept for the document, so "-" is turned into standard error here;
    // otherwise the plug-in's lines would mix with the text a caller may be parsing.
    if (!b.console.divert(log_target == "-" ? "stderr" : log_target, error)) {
        fail_line(error);
        return 2;
    }
    // After divert(), as the runtime's lines are written to std::cout and would otherwise land in
    // the document.
    b.runtime_log.into(b.console);
    if (!init_devices(b)) return 2;
    const runtime::CacheResult cache = b.controller.load_cache(0, record);
    // Two different failures: an error means that the call could not be carried out, while a
    // record not accepted was handed over and refused.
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

// Checks its options completely before touching the line, then loads, connects, writes once and
// turns the outcome into the exit status.
int cmd_write(const std::vector<std::string>& argv) {
    Setup s;
    runtime::LineOverrides line;
    std::optional<int> address;
    std::vector<std::uint16_t> values;
    std::optional<long long> confirm_timeout_ms;
    s.line.group("options", "(--plugin-log default stderr)");
    s.line.number("--address", 0, 65535, address)
        .help("A", "the (first) register address, decimal or 0x-hexadecimal");
    s.line
        .value(
            "--value",
            [&values](const std::string& text, std::string& why) {
                long long v = 0;
                if (!parse_number(text, 0, 65535, v)) {
                    why = "a register value is 0 to 65535";
                    return false;
                }
                // The order on the command line is the order of the registers: with --address 100
                // --value 7 --value 9, register 100 gets 7 and 101 gets 9.
                values.push_back(static_cast<std::uint16_t>(v));
                return true;
            },
            true)
        .help("V", "a value 0 to 65535; repeat for consecutive registers");
    s.line.number("--confirm-timeout-ms", 1, 86400000, confirm_timeout_ms)
        .help("N", "how long to wait for the confirmation (default 2 x timeout + 1000)");
    if (const int rc = common_setup(argv, kWriteHelp, &line, s)) return rc < 0 ? 0 : rc;

    if (!address) {
        fail_line("write needs --address, a register 0 to 65535 (see --help)");
        return 2;
    }
    if (values.empty() ||
        values.size() > static_cast<std::size_t>(runtime::ModbusRequest::kMaxValues)) {
        fail_line("write needs 1 to 123 --value options (see --help)");
        return 2;
    }
    // The last register is address + count - 1. Address 65535 with one value gives 65536 and
    // passes; with two values it gives 65537 and is refused.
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
    if (s.common.events && !open_events(b, absolute_path(*s.common.events), error)) {
        fail_line(error);
        return 2;
    }
    const std::string log_target = absolute_path(s.common.plugin_log.value_or("stderr"));
    if (!enter_workdir(s.common)) return 2;
    // The steps depend on each other, and || stops at the first that fails, whose reason is then
    // in `error`. The device must exist before its line is resolved, and the line be resolved
    // before it is opened.
    if (!b.plugin.load(s.plugin_path, error) || !create_device(b, b.devices.back(), error) ||
        !b.controller.resolve_line(0, line, error) || !b.controller.open_lines(error)) {
        fail_line(error);
        return 2;
    }
    // Worked out after resolve_line(), which settles the timeout: 500 ms gives 2 x 500 + 1000 =
    // 2000 ms.
    const long long confirm_ms =
        confirm_timeout_ms.value_or(2LL * b.controller.device(0).line.line.timeout_ms + 1000);
    // Unlike in decode, "-" is passed on as it is: the plug-in's lines then share standard output
    // with the outcome.
    if (!b.console.divert(log_target, error)) {
        fail_line(error);
        return 2;
    }
    b.runtime_log.into(b.console);
    // From here on Ctrl-C sets the flag that write_registers() is given.
    install_signal_handlers();
    if (!init_devices(b)) return 2;

    const runtime::WriteResult w = b.controller.write_registers(
        0, *address, values, std::chrono::milliseconds(confirm_ms), &g_interrupted);
    // Not run means that there is no outcome to report, so this counts as set-up and ends with 2.
    if (!w.ran) {
        fail_line(w.error);
        return 2;
    }
    std::ostringstream os;
    os << "write of " << values.size() << " register(s) from " << *address << " (code " << w.code
       << "): outcome " << w.outcome << ", " << w.meaning() << "\n";
    b.console.print(os.str());
    // What is neither confirmed nor mismatched ends with 1, a timeout among them.
    return w.confirmed() ? 0 : w.mismatched() ? 3 : 1;
}

}  // namespace bench
