#include "options.h"

#include <cerrno>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "runtime/tcp_line.h"

namespace bench {

namespace {

// An address parser's reason without the address it repeats: the option's complaint
// starts with it already.
std::string reason_only(const std::string& text, std::string why) {
    const std::string quoted = "\"" + text + "\"";
    if (why.rfind(quoted, 0) == 0) {
        why.erase(0, quoted.size());
        if (why.rfind(": ", 0) == 0) why.erase(0, 2);
        else if (!why.empty() && why[0] == ' ') why.erase(0, 1);
    }
    return why;
}

// The long name of an option's names: "--workdir" of "-C,--workdir".
std::string long_name(const std::string& names) {
    const auto at = names.find("--");
    return at == std::string::npos ? names : names.substr(at);
}

}  // namespace

bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Hexadecimal only with its prefix: a leading zero is not octal here.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long n = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < lo || n > hi) return false;
    out = n;
    return true;
}

bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error) {
    if (text.find(':') != std::string::npos) {
        if (runtime::parse_host_port(text, 0, host, port, error)) return true;
        error = reason_only(text, error);
        return false;
    }
    long long n = 0;
    if (!parse_number(text, 0, 65535, n) || text.rfind("0x", 0) == 0) {
        error = "the port must be a number from 0 to 65535";
        return false;
    }
    host = "127.0.0.1";
    port = static_cast<int>(n);
    return true;
}

CommandLine::CommandLine() : app_(std::make_unique<CLI::App>()) {
    // Each command prints its own help text; what is left over is reported by parse().
    app_->set_help_flag();
    app_->allow_extras();
    app_->add_flag("-h,--help", help_);
}

CommandLine::~CommandLine() = default;

void CommandLine::value(const std::string& names, Reader read, bool repeatable) {
    const std::string name = long_name(names);
    auto* option = app_->add_option_function<std::vector<std::string>>(
        names, [name, read, repeatable](const std::vector<std::string>& texts) {
            // A single-valued option takes the last one given.
            const std::size_t first = repeatable || texts.empty() ? 0 : texts.size() - 1;
            for (std::size_t i = first; i < texts.size(); ++i) {
                std::string why;
                if (!read(texts[i], why)) throw CLI::ValidationError(name + " " + texts[i], why);
            }
        });
    option->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
}

void CommandLine::text(const std::string& names, std::optional<std::string>& target) {
    value(names, [&target](const std::string& text, std::string&) {
        target = text;
        return true;
    });
}

void CommandLine::texts(const std::string& names, std::vector<std::string>& target) {
    value(
        names,
        [&target](const std::string& text, std::string&) {
            target.push_back(text);
            return true;
        },
        true);
}

void CommandLine::flag(const std::string& names, bool& target) {
    app_->add_flag(names, target)->disable_flag_override();
    flags_.push_back(long_name(names));
}

bool CommandLine::given(const std::string& name) const {
    const CLI::Option* option = app_->get_option_no_throw(name);
    return option != nullptr && option->count() != 0;
}

bool CommandLine::parse(const std::vector<std::string>& argv, std::string& error) {
    for (const auto& a : argv) {
        if (a == "-h" || a == "--help") {
            help_ = true;
            return true;
        }
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            for (const auto& f : flags_)
                if (a.compare(0, eq, f) == 0) {
                    error = "option " + f + " takes no value";
                    return false;
                }
        }
    }
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
        app_->parse(reversed);
    } catch (const CLI::ValidationError& e) {
        // "--baud 96x: a whole number from 50 to 4000000", as the reader put it.
        error = e.what();
        return false;
    } catch (const CLI::ArgumentMismatch& e) {
        // "--port: 1 required TEXT missing": the option came without its value.
        const std::string what = e.what();
        error = "option " + what.substr(0, what.find(':')) + " needs a value";
        return false;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    const std::vector<std::string> extra = app_->remaining();
    if (!extra.empty()) {
        const std::string& a = extra.front();
        const bool option = (a.size() == 2 && a[0] == '-' && a[1] != '-') ||
                            (a.size() > 2 && a.rfind("--", 0) == 0);
        error = (option ? "unknown option " : "unexpected argument ") + a.substr(0, a.find('='));
        return false;
    }
    if (int{given("--port")} + int{given("--tcp")} + int{given("--rtu-tcp")} > 1) {
        error = "give one of --port, --tcp and --rtu-tcp";
        return false;
    }
    return true;
}

void add_common_options(CommandLine& line, CommonOptions& o) {
    line.text("--plugin", o.plugin);
    line.text("--settings", o.settings);
    line.number("--data-id", 0, 0xFFFFFFFFLL, o.data_id);
    line.text("-C,--workdir", o.workdir);
    line.text("--events", o.events);
    line.text("--plugin-log", o.plugin_log);
}

void add_line_options(CommandLine& line, runtime::LineOverrides& o) {
    line.value("--port", [&o](const std::string& text, std::string& why) {
        if (text.empty()) {
            why = "the port must be a path";
            return false;
        }
        o.port = text;
        return true;
    });
    line.value("--tcp", [&o](const std::string& text, std::string& why) {
        runtime::TcpSettings endpoint;
        if (!runtime::parse_tcp_endpoint(text, endpoint, why)) {
            why = reason_only(text, why);
            return false;
        }
        o.tcp = runtime::endpoint_text(endpoint);
        return true;
    });
    line.value("--rtu-tcp", [&o](const std::string& text, std::string& why) {
        runtime::TcpSettings endpoint;
        if (!runtime::parse_tcp_endpoint(text, endpoint, why)) {
            why = reason_only(text, why);
            return false;
        }
        o.rtu_tcp = runtime::endpoint_text(endpoint);
        return true;
    });
    line.number("--baud", 50, 4000000, o.baud);
    line.value("--parity", [&o](const std::string& p, std::string& why) {
        if (p == "N" || p == "n" || p == "none") o.parity = 'N';
        else if (p == "E" || p == "e" || p == "even") o.parity = 'E';
        else if (p == "O" || p == "o" || p == "odd") o.parity = 'O';
        else {
            why = "the parity is N, E or O";
            return false;
        }
        return true;
    });
    line.number("--data-bits", 5, 8, o.data_bits);
    line.number("--stop-bits", 1, 2, o.stop_bits);
    line.number("--unit", 1, 247, o.unit);
    line.number("--timeout-ms", 1, 60000, o.timeout_ms);
    line.number("--recovery-ms", 0, 600000, o.recovery_ms);
    line.number("--retries", 0, 10, o.retries);
    line.number("--repeat-ms", 0, 600000, o.repeat_ms);
}

}  // namespace bench
