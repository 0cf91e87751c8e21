// tarvex-host: the bench host. Loads tarvex_ori.so and drives its devices on a Modbus-RTU
// serial line or over Modbus TCP through the runtime's controller: poll rounds, register
// writes, and decoding of saved records. What is its own: options, printing, the document files,
// the event log and the SQLite history.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "bench_host.h"
#include "console.h"
#include "history.h"
#include "inputs.h"
#include "options.h"
#include "outputs.h"
#include "record_decoder.h"
#include "rules.h"
#include "runtime/controller.h"
#include "runtime/plugin_loader.h"
#include "summary.h"
#include "web/web_view.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    "\n"
    "`tarvex-host COMMAND --help` describes each command's options.\n";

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
    "  --rtu-tcp HOST:PORT   RTU frames over TCP to a serial-to-Ethernet server in\n"
    "                        transparent mode; baud and framing are its serial side's\n"
    "  --baud N              baud rate (default 9600)\n"
    "  --parity N|E|O        parity (default N)\n"
    "  --data-bits N         5 to 8 (default 8)\n"
    "  --stop-bits N         1 or 2 (default 1)\n"
    "  --unit N              unit address 1 to 247 (default 1)\n"
    "  --timeout-ms N        response timeout of one request (default 500)\n"
    "  --recovery-ms N       silence awaited after a failed request before the next\n"
    "                        (default 2 x timeout + 500)\n"
    "  --retries N           times a refused request is asked again, 0 to 10 (default 2)\n";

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

bool parse_json_text(const std::string& text, const std::string& origin, Json::Value& out,
                     std::string& error) {
    return bench::parse_json_input(text, origin, out, error);
}

bool load_json_file(const std::string& path, Json::Value& out, std::string& error) {
    return bench::load_json_input(path, out, error);
}

std::string absolute(const std::string& path) {
    if (path.empty() || path == "-" || path == "none" || path == "stderr") return path;
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

const std::set<std::string> kCommonOptions = {"plugin",  "settings", "data-id",
                                              "workdir", "events",   "plugin-log"};
const std::set<std::string> kLineOptions = {"port",      "baud",    "parity",     "data-bits",
                                            "stop-bits", "unit",    "timeout-ms", "recovery-ms",
                                            "tcp",       "rtu-tcp", "retries"};

// The line options of the command line, in the shape of the "serial" member.
Json::Value line_overrides(const bench::Args& a, bool with_unit) {
    Json::Value v(Json::objectValue);
    const std::pair<const char*, const char*> names[] = {{"port", "port"},
                                                         {"baud", "baud"},
                                                         {"parity", "parity"},
                                                         {"data-bits", "data_bits"},
                                                         {"stop-bits", "stop_bits"},
                                                         {"timeout-ms", "timeout_ms"},
                                                         {"recovery-ms", "recovery_ms"},
                                                         {"tcp", "tcp"},
                                                         {"rtu-tcp", "rtu_tcp"},
                                                         {"retries", "retries"}};
    for (const auto& [opt, member] : names)
        if (a.has(opt)) v[member] = a.get(opt);
    if (with_unit && a.has("unit")) v["unit"] = a.get("unit");
    return v;
}

struct BenchDevice {
    unsigned int data_id = kDefaultDataId;
    Json::Value settings{Json::objectValue};
    Json::Value serial{Json::objectValue};  // per-device overrides of the line settings
    std::string document_path;
};

// Torn down in reverse: the controller (lines, then devices) before the library.
struct Bench {
    bench::Console console;
    bench::History history;
    bench::BenchHost host;
    runtime::Plugin plugin;
    runtime::Controller controller{host};
    std::vector<BenchDevice> devices;  // in the controller's order
};

// A device of the plug-in with the host maps of its settings, handed to the controller.
bool create_device(Bench& b, const BenchDevice& d, std::string& error) {
    std::unique_ptr<SPModbus> dev = b.plugin.create_modbus(error);
    if (!dev || !bench::apply_bench_maps(d.settings, *dev, error)) return false;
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

std::string replace_id(std::string pattern, unsigned int id) {
    const auto at = pattern.find("{id}");
    if (at != std::string::npos) pattern.replace(at, 4, std::to_string(id));
    return pattern;
}

struct Setup {
    bench::Args args;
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

bool enter_workdir(const bench::Args& a) {
    if (!a.has("workdir")) return true;
    std::error_code ec;
    fs::current_path(a.get("workdir"), ec);
    if (ec) {
        fail_line("cannot enter " + a.get("workdir") + ": " + ec.message());
        return false;
    }
    return true;
}

bool data_id_option(const bench::Args& a, std::optional<unsigned int>& out) {
    if (!a.has("data-id")) return true;
    long long n = 0;
    if (!bench::parse_number(a.get("data-id"), 0, 0xFFFFFFFFLL, n)) {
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
        if (!bench::parse_number(device_arg.substr(0, colon), 0, 0xFFFFFFFFLL, n)) {
            fail_line("--device " + device_arg + ": the data id must be a whole number");
            return false;
        }
        d.data_id = static_cast<unsigned int>(n);
        if (colon != std::string::npos) {
            if (!bench::parse_number(device_arg.substr(colon + 1), 1, 247, n)) {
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
    std::vector<bench::ConfiguredDevice> devices;
    std::string error;
    if (!load_json_file(path, cfg, error) ||
        !bench::devices_of_config(cfg, path, fs::path(path).parent_path().string(), s.settings,
                                  devices, error)) {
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

// Prints the round and returns the document text (empty when there is none).
std::string print_round(Bench& b, std::size_t index, const std::string& label, double seconds,
                        const std::string& tail = "") {
    const BenchDevice& d = b.devices[index];
    std::string text;
    if (!fetch_document(b, index, text)) return {};
    Json::Value doc;
    std::string error;
    if (!parse_json_text(text, "the signal document", doc, error)) {
        fail_line(error);
        return {};
    }
    if (!d.document_path.empty() && !bench::replace_file(d.document_path, text, error))
        b.host.note_failure(bench::OutputFaults::kDocumentWrite, *b.controller.device(index).device,
                            error);
    char head[160];
    std::snprintf(head, sizeof head, "%s  data id %u  %s", label.c_str(), d.data_id,
                  doc.isObject() && doc["更新时间"].isString() ? doc["更新时间"].asCString() : "-");
    std::string line = head;
    if (seconds >= 0) {
        char t[32];
        std::snprintf(t, sizeof t, "  (%.2f s)", seconds);
        line += t;
    }
    b.console.print(line + tail + "\n" + bench::round_summary(doc));
    return text;
}

// What a line tells a person, as one console line.
std::string line_event_text(const runtime::LineEvent& e) {
    std::ostringstream os;
    os << "tarvex-host: " << e.line;
    switch (e.kind) {
        case runtime::LineEvent::Kind::NeverAnswered:
            os << " unit " << e.unit << ": no reply at all since the line was opened (" << e.text
               << "); check "
               << (e.line.rfind("tcp ", 0) == 0
                       ? "the unit id and the gateway's serial side"
                       : "the baud rate, parity, wiring and the unit address");
            break;
        case runtime::LineEvent::Kind::Down:
            os << ": line down: " << e.text << "; reopening";
            break;
        case runtime::LineEvent::Kind::Up:
            os << ": line up again after " << e.seconds << " s";
            break;
        case runtime::LineEvent::Kind::OtherDevice: os << ": " << e.text; break;
    }
    os << "\n";
    return os.str();
}

// Retries of the device's line so far.
std::uint64_t line_retries(Bench& b, std::size_t index) {
    const runtime::Line* line = b.controller.device(index).bound_line;
    return line != nullptr ? line->status().retries : 0;
}

// The live view's writes, run by the poll loop between rounds: a device never sees a
// write and a round at once.
web::WriteResult run_view_write(Bench& b, const web::WriteRequest& w) {
    web::WriteResult r;
    std::size_t index = b.devices.size();
    for (std::size_t i = 0; i < b.devices.size(); ++i)
        if (b.devices[i].data_id == w.data_id) index = i;
    if (index == b.devices.size()) {
        r.error = "no device with data id " + std::to_string(w.data_id);
        return r;
    }
    const auto confirm =
        std::chrono::milliseconds(2LL * b.controller.device(index).line.line.timeout_ms + 1000);
    const runtime::WriteResult done =
        b.controller.write_registers(index, w.address, w.values, confirm, &g_interrupted,
                                     runtime::Controller::AfterWrite::KeepPolling);
    r.error = done.error;
    r.outcome = done.outcome;
    std::ostringstream os;
    os << "web view: write of " << w.values.size() << " register(s) from " << w.address << " (code "
       << done.code << ") for data id " << w.data_id << ": outcome " << done.outcome << ", "
       << done.meaning() << "\n";
    b.console.print(os.str());
    return r;
}

int cmd_poll(const std::vector<std::string>& argv) {
    Setup s;
    std::set<std::string> valued = {"rounds", "interval-ms", "round-timeout-ms", "device", "config",
                                    "out",    "document",    "history",          "http"};
    valued.insert(kLineOptions.begin(), kLineOptions.end());
    if (const int rc = common_setup(argv, valued, {"allow-writes"}, kPollHelp, s))
        return rc < 0 ? 0 : rc;
    const bench::Args& a = s.args;

    long long rounds = 0, interval_ms = 1000, round_timeout_ms = -1;
    if ((a.has("rounds") && !bench::parse_number(a.get("rounds"), 0, 1LL << 40, rounds)) ||
        (a.has("interval-ms") &&
         !bench::parse_number(a.get("interval-ms"), 0, 86400000, interval_ms)) ||
        (a.has("round-timeout-ms") &&
         !bench::parse_number(a.get("round-timeout-ms"), 1, 86400000, round_timeout_ms))) {
        fail_line("--rounds, --interval-ms and --round-timeout-ms take whole numbers (see --help)");
        return 2;
    }

    Bench b;
    if (!(a.has("config") ? devices_from_config(s, b.devices) : devices_from_options(s, b.devices)))
        return 2;

    const std::string out_dir = absolute(a.get("out", "."));
    const std::string doc_pattern = absolute(a.get("document", out_dir + "/document-{id}.json"));
    const std::string events_path = absolute(a.get("events", out_dir + "/events.jsonl"));
    const std::string history_path = absolute(a.get("history", out_dir + "/history.db"));
    const std::string log_target = absolute(a.get("plugin-log", out_dir + "/plugin.log"));
    if (b.devices.size() > 1 && doc_pattern.find("{id}") == std::string::npos) {
        fail_line("with several devices --document needs {id} in its path");
        return 2;
    }
    if (b.devices.size() > 1 && a.has("unit")) {
        fail_line("with several devices give unit addresses with --device ID:UNIT, not --unit");
        return 2;
    }
    for (auto& d : b.devices) d.document_path = replace_id(doc_pattern, d.data_id);
    web::ViewOptions view_options;
    if (a.has("http")) {
        std::string why;
        if (!web::parse_listen(a.get("http"), view_options.address, view_options.port, why)) {
            fail_line(why);
            return 2;
        }
    } else if (a.has("allow-writes")) {
        fail_line("--allow-writes is for the live view: give --http too");
        return 2;
    }
    view_options.allow_writes = a.has("allow-writes");

    std::string error;
    if (!enter_workdir(a)) return 2;
    if (!b.plugin.load(s.plugin_path, error)) {
        fail_line(error);
        return 2;
    }
    const Json::Value cli = line_overrides(a, b.devices.size() == 1);
    for (std::size_t i = 0; i < b.devices.size(); ++i) {
        if (!create_device(b, b.devices[i], error) || !b.controller.resolve_line(i, cli, error)) {
            fail_line("data id " + std::to_string(b.devices[i].data_id) + ": " + error);
            return 2;
        }
    }
    b.controller.on_line_event = [&b](const runtime::LineEvent& e) {
        b.console.print(line_event_text(e));
    };
    if (!b.controller.open_lines(error)) {
        fail_line(error);
        return 2;
    }
    // Output files only once the devices and the line are sound; the history before
    // anything is written, as a damaged one stops the host here.
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    std::vector<std::optional<bench::HistoryRow>> cached(b.devices.size());
    if (history_path != "none") {
        std::vector<unsigned int> ids;
        for (const auto& d : b.devices) ids.push_back(d.data_id);
        if (const int rc = bench::open_history_for_restart(b.history, history_path, ids,
                                                           kRecordSize, cached, error)) {
            fail_line(error);
            return rc;
        }
        b.host.use_history(&b.history);
    }
    if (events_path != "none" && !b.host.open_events(events_path, error)) {
        fail_line(error);
        return 2;
    }
    if (!b.console.divert(log_target, error)) {
        fail_line(error);
        return 2;
    }
    install_signal_handlers();

    if (!init_devices(b)) return 2;

    bench::RecordDecoder decoder(b.plugin);
    web::WebView view;
    if (a.has("http")) {
        std::vector<web::ViewDevice> listed;
        for (std::size_t i = 0; i < b.devices.size(); ++i) {
            const auto& line = b.controller.device(i).line;
            listed.push_back({b.devices[i].data_id, runtime::line_name(line.line), line.unit});
            if (history_path != "none" &&
                !decoder.add(b.devices[i].data_id, b.devices[i].settings, error)) {
                fail_line(error);
                return 2;
            }
        }
        if (history_path != "none") {
            if (!decoder.init(error)) {
                fail_line(error);
                return 2;
            }
            view_options.history_path = history_path;
            view_options.decode = [&decoder](unsigned int id, const std::string& record,
                                             std::string& document, std::string& why) {
                return decoder.decode(id, record, document, why);
            };
        }
        if (!view.start(view_options, listed, error)) {
            fail_line(error);
            return 2;
        }
        b.console.print("tarvex-host: live view on " + view.url() + "\n");
    }

    {
        const auto& l = b.controller.device(0).line;
        char framing[64] = "";
        if (l.line.tcp.empty())
            std::snprintf(framing, sizeof framing, ", %d baud %d%c%d", l.line.baud,
                          l.line.data_bits, l.line.parity, l.line.stop_bits);
        char head[768];
        std::snprintf(head, sizeof head,
                      "tarvex-host: %zu device(s) on %s%s, timeout %d ms\n"
                      "  documents %s, events %s, history %s, plug-in log %s\n",
                      b.devices.size(), runtime::line_name(l.line).c_str(), framing,
                      l.line.timeout_ms, doc_pattern.c_str(), events_path.c_str(),
                      history_path.c_str(), log_target.c_str());
        b.console.print(head);
    }

    // A controller restarting hands each device its last saved record first; the entry
    // the device saves for it is that row already.
    for (std::size_t i = 0; i < b.devices.size(); ++i) {
        const BenchDevice& d = b.devices[i];
        const auto& row = cached[i];
        if (!row) continue;
        SPModbus& dev = *b.controller.device(i).device;
        b.host.expect_cache_save(dev, true);
        const runtime::CacheResult cache = b.controller.load_cache(i, row->record);
        b.host.expect_cache_save(dev, false);
        if (!cache.error.empty()) fail_line(cache.error);
        if (cache.accepted)
            view.round_completed(
                d.data_id, print_round(b, i,
                                       "cache (history row " + std::to_string(row->id) + " of " +
                                           row->time + ")",
                                       -1));
        else
            b.console.print("cache  data id " + std::to_string(d.data_id) + "  history row " +
                            std::to_string(row->id) + " refused by LoadFromCache\n");
    }

    const auto round_timeout = round_timeout_ms > 0 ? std::chrono::milliseconds(round_timeout_ms)
                                                    : b.controller.default_round_timeout();
    int status = 0;
    std::uint64_t completed = 0;
    for (long long round = 1; rounds == 0 || round <= rounds; ++round) {
        b.controller.wait_next_second(&g_interrupted);
        if (g_interrupted) break;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> retries_before;
        for (std::size_t i = 0; i < b.devices.size(); ++i)
            retries_before.push_back(line_retries(b, i));
        const runtime::RoundResult result = b.controller.run_round(round_timeout, &g_interrupted);
        if (result.status == runtime::RoundStatus::Stopped) break;
        if (result.status == runtime::RoundStatus::TimedOut) {
            b.console.print("round " + std::to_string(round) + ": no end within " +
                            std::to_string(round_timeout.count()) + " ms; stopping\n");
            status = 1;
            break;
        }
        const std::string label = "round " + std::to_string(round);
        // Requests asked again on a device's line this round, when there were any.
        const auto retried = [](std::uint64_t n) {
            return n == 0 ? std::string() : "  retries " + std::to_string(n);
        };
        for (const runtime::DeviceRound& r : result.devices) {
            const std::string who = label + "  data id " + std::to_string(r.data_id);
            switch (r.outcome) {
                case runtime::DeviceOutcome::Completed:
                    ++completed;
                    view.round_completed(r.data_id, print_round(b, r.device, label, result.seconds,
                                                                retried(line_retries(b, r.device) -
                                                                        retries_before[r.device])));
                    break;
                case runtime::DeviceOutcome::Failed:
                    b.console.print(who + "  stopped: " + r.failure +
                                    " (document of the last round kept)\n");
                    view.round_failed(r.data_id, r.failure);
                    break;
                case runtime::DeviceOutcome::NoRecord:
                    b.console.print(who + "  ended without a record\n");
                    view.round_failed(r.data_id, "the round ended without a record");
                    break;
            }
        }
        for (const auto& line : b.host.faults().take_new()) fail_line(line);
        if (rounds != 0 && round == rounds) break;
        const auto next = start + std::chrono::milliseconds(interval_ms);
        const auto run_writes = [&b](const web::WriteRequest& w) { return run_view_write(b, w); };
        view.run_writes(run_writes);
        while (!g_interrupted && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(20ms);
            view.run_writes(run_writes);
        }
    }
    view.stop();
    if (g_interrupted) b.console.print("tarvex-host: interrupted\n");
    b.controller.close_lines();
    return bench::poll_status(status, completed, b.host.faults(), fail_line);
}

int cmd_decode(const std::vector<std::string>& argv) {
    Setup s;
    if (const int rc = common_setup(argv, {"record", "history", "row"}, {}, kDecodeHelp, s))
        return rc < 0 ? 0 : rc;
    const bench::Args& a = s.args;
    if (a.has("record") == a.has("history")) {
        fail_line("decode needs exactly one of --record and --history (see --help)");
        return 2;
    }
    std::optional<unsigned int> id;
    if (!data_id_option(a, id)) return 2;

    std::string record;
    std::string error;
    if (a.has("record")) {
        if (!bench::read_input_file(a.get("record"), bench::kRecordInputLimit, record, error)) {
            fail_line(error);
            return 2;
        }
        if (!id && record.size() >= 4) {
            unsigned int own = 0;
            std::memcpy(&own, record.data(), sizeof own);  // the record's data id, little-endian
            id = own;
        }
    } else {
        bench::History history;
        if (!history.open(a.get("history"), false, error)) {
            fail_line(error);
            return 2;
        }
        std::optional<bench::HistoryRow> row;
        if (a.has("row")) {
            long long n = 0;
            if (!bench::parse_number(a.get("row"), 1, 1LL << 62, n)) {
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
    if (a.has("events") && !b.host.open_events(absolute(a.get("events")), error)) {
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
    const bench::Args& a = s.args;

    long long address = 0;
    if (!a.has("address") || !bench::parse_number(a.get("address"), 0, 65535, address)) {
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
        if (!bench::parse_number(t, 0, 65535, v)) {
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
    if (a.has("events") && !b.host.open_events(absolute(a.get("events")), error)) {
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
        !bench::parse_number(a.get("confirm-timeout-ms"), 1, 86400000, confirm_ms)) {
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kTopHelp;
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "poll") return cmd_poll(args);
    if (command == "decode") return cmd_decode(args);
    if (command == "write") return cmd_write(args);
    if (command == "rules") return rules::run(args);
    fail_line("unknown command " + command + " (poll, decode, write or rules)");
    return 2;
}
