/*
 * Turns command-line arguments into typed values in variables the caller owns. A declaration
 * registers a callback with CLI11, which checks the text and writes the target, and adds an entry
 * from which the help is later built. Declarations come first, then parse(), which lets CLI11 run
 * the callbacks and turns its exceptions and leftovers into one line of error text; given() has an
 * answer after that. Targets are captured by reference, so they must stay alive and in place until
 * parse() has returned.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "runtime/tcp_line.h"

namespace bench {

namespace {

// An address parser's reason without the address it repeats: the option's complaint
// starts with it already.
std::string reason_only(const std::string& text, std::string why) {
    // Strips the quoted address and then ": " or one space: for text h:x, the reason "h:x": bad
    // port becomes bad port. A reason that does not start with the quoted text comes back
    // unchanged.
    const std::string quoted = "\"" + text + "\"";
    if (why.rfind(quoted, 0) == 0) {
        why.erase(0, quoted.size());
        if (why.rfind(": ", 0) == 0) why.erase(0, 2);
        else if (!why.empty() && why[0] == ' ') why.erase(0, 1);
    }
    return why;
}

// "HOST:PORT" of a TCP peer, kept as the runtime names it.
CommandLine::Reader endpoint_reader(std::optional<std::string>& target) {
    return [&target](const std::string& text, std::string& why) {
        // Parsed into a local first, so a refused address leaves `target` as it was.
        runtime::TcpSettings endpoint;
        if (!runtime::parse_tcp_endpoint(text, endpoint, why)) {
            why = reason_only(text, why);
            return false;
        }
        target = runtime::endpoint_text(endpoint);
        return true;
    };
}

// The long name of an option's names: "--workdir" of "-C,--workdir".
std::string long_name(const std::string& names) {
    // For "-C,--workdir" the "--" is found at 3 and the rest from there is returned. Names without
    // a long form come back whole.
    const auto at = names.find("--");
    return at == std::string::npos ? names : names.substr(at);
}

// Both limits are compared with std::string sizes, so they count bytes, not displayed characters.
constexpr std::size_t kHelpWidth = 88;
constexpr std::size_t kHelpColumn = 24;  // where an option's text starts

// `text` in words from column `at` of a line that holds `head` (padded to `at`), the
// lines after it indented to `indent`, none past kHelpWidth unless a word is.
std::string wrapped(std::string head, std::size_t at, std::size_t indent, const std::string& text) {
    std::string out;
    std::string line = std::move(head);
    // Pads but does not cut: a head longer than `at` stays whole and the text follows it directly.
    if (line.size() < at) line.resize(at, ' ');
    bool first_word = true;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        // find() gives npos at the last word; min() turns that into the end of the text.
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string word = text.substr(i, end - i);
        i = end;
        // The 1 is the space before the word: on a line of 80 characters a word of 7 still fits
        // (88), one of 8 starts a new line. The first word stays beside the head however long it
        // is, so a label is not left alone on its line.
        if (!first_word && line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n";
            line = std::string(indent, ' ') + word;
            continue;
        }
        if (!first_word) line += ' ';
        line += word;
        first_word = false;
    }
    return out + line + "\n";
}

}  // namespace

bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    // Hexadecimal only with its prefix: a leading zero is not octal here.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // Base 16 skips the 0x itself; base 10 reads "010" as 10. The prefix is looked for at the very
    // start, so "-0x10" is read in base 10, stops at the x and is refused.
    const long long n = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // `end` must have moved (there were digits) and must stand at the terminator (nothing follows
    // them): "96x" stops at the x and fails. `out` is written only after the whole check, so
    // callers keep their old value on failure.
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < lo || n > hi) return false;
    out = n;
    return true;
}

bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error) {
    // A colon means an address is present and the runtime's parser decides; without one the text
    // is a port alone. The 0 is passed as that parser's second argument, and its reason is
    // shortened to what follows the quoted text.
    if (text.find(':') != std::string::npos) {
        if (runtime::parse_host_port(text, 0, host, port, error)) return true;
        error = reason_only(text, error);
        return false;
    }
    long long n = 0;
    // Text starting with 0x is refused here although parse_number reads it: 0x50 would be 80. The
    // upper limit of 65535 also makes the cast to int below lossless.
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
    // Unknown arguments are collected for remaining() instead of raising an error inside CLI11, so
    // parse() can word the complaint.
    app_->allow_extras();
    app_->add_flag("-h,--help", help_);
}

// Defined here because the header only forward-declares CLI::App, and the unique_ptr needs the
// complete type to delete it.
CommandLine::~CommandLine() = default;

// The entry is reached by index because entries_ grows with later declarations and may move its
// elements; a stored reference would then dangle.
void CommandLine::Declared::help(std::string value, std::string text) {
    line_.entries_[index_].value = std::move(value);
    line_.entries_[index_].text = std::move(text);
}

void CommandLine::group(std::string title, std::string note) {
    groups_.push_back({std::move(title), std::move(note)});
}

CommandLine::Declared CommandLine::declare(const std::string& names) {
    // groups_ starts with one untitled group, so size() - 1 is valid even before the first group()
    // call. Options declared then go to group 0, which is listed without a heading.
    entries_.push_back({names, groups_.size() - 1, "", ""});
    return Declared(*this, entries_.size() - 1);
}

CommandLine::Declared CommandLine::value(const std::string& names, Reader read, bool repeatable) {
    const std::string name = long_name(names);
    // CLI11 calls this during parse() with the texts gathered for the option, in the order given.
    // `name` and `read` are copied into the callback, which outlives this call.
    auto* option = app_->add_option_function<std::vector<std::string>>(
        names, [name, read, repeatable](const std::vector<std::string>& texts) {
            // A single-valued option takes the last one given.
            const std::size_t first = repeatable || texts.empty() ? 0 : texts.size() - 1;
            for (std::size_t i = first; i < texts.size(); ++i) {
                std::string why;
                // CLI11 joins the two parts with ": ", which gives the "--name VALUE: reason" form
                // that parse() passes on. Throwing is how the refusal gets out of CLI11's
                // callback.
                if (!read(texts[i], why)) throw CLI::ValidationError(name + " " + texts[i], why);
            }
        });
    // One value per occurrence: in "--name a b" the b is left over as a stray argument. TakeAll
    // keeps the values of repeated occurrences, which would otherwise be refused as too many, and
    // leaves the choice to the callback above.
    option->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
    return declare(names);
}

CommandLine::Declared CommandLine::text(const std::string& names,
                                        std::optional<std::string>& target) {
    return value(names, [&target](const std::string& text, std::string&) {
        target = text;
        return true;
    });
}

CommandLine::Declared CommandLine::texts(const std::string& names,
                                         std::vector<std::string>& target) {
    return value(
        names,
        [&target](const std::string& text, std::string&) {
            target.push_back(text);
            return true;
        },
        true);
}

CommandLine::Declared CommandLine::flag(const std::string& names, bool& target) {
    // Without the override CLI11 does not accept "--flag=value". The long name is also remembered
    // in flags_ so that parse() can refuse that form in its own words first.
    app_->add_flag(names, target)->disable_flag_override();
    flags_.push_back(long_name(names));
    return declare(names);
}

std::string CommandLine::help_text() const {
    std::string out;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        std::string body;
        // Entries are filtered by group index, so the order within a group is the order of
        // declaration.
        for (const Entry& e : entries_) {
            if (e.group != g) continue;
            std::string label = "  " + e.names;
            // Shows "-C,--workdir" as "-C, --workdir".
            if (const auto comma = label.find(','); comma != std::string::npos)
                label.insert(comma + 1, " ");
            if (!e.value.empty()) label += " " + e.value;
            // Text starts in column 24, or two spaces after a longer label: a label of 30
            // characters puts it at 32, and its following lines still go back to 24.
            const std::size_t at = std::max(kHelpColumn, label.size() + 2);
            body += e.text.empty() ? label + "\n" : wrapped(label, at, kHelpColumn, e.text);
        }
        if (!groups_[g].note.empty()) body += wrapped("", 2, 2, groups_[g].note);
        // Skips a group with neither options nor note, such as the untitled first one when nothing
        // was declared in it. This comes before the separator, so no stray blank line appears.
        if (body.empty()) continue;
        if (!out.empty()) out += "\n";
        if (!groups_[g].title.empty()) out += groups_[g].title + ":\n";
        out += body;
    }
    return out;
}

std::vector<std::string> CommandLine::options() const {
    std::vector<std::string> names;
    // -h and --help are registered straight with CLI11 and not through declare(), so they are
    // missing here and in the help.
    for (const Entry& e : entries_) names.push_back(long_name(e.names));
    return names;
}

std::vector<std::string> CommandLine::undocumented() const {
    std::vector<std::string> names;
    for (const Entry& e : entries_)
        if (e.text.empty()) names.push_back(long_name(e.names));
    return names;
}

bool CommandLine::given(const std::string& name) const {
    // A name that was not declared gives null and counts as not given. That lets parse() ask about
    // --port on a command that has no line options.
    const CLI::Option* option = app_->get_option_no_throw(name);
    return option != nullptr && option->count() != 0;
}

// `argv` must not contain the program name, since it would be taken as a stray argument. A false
// return can leave some targets already written, because callbacks run before the leftovers are
// looked at.
bool CommandLine::parse(const std::vector<std::string>& argv, std::string& error) {
    for (const auto& a : argv) {
        // Returns before CLI11 runs, so no target is written and missing or bad values elsewhere
        // do not hide the help. The scan does not know which words are values: "-h" after an
        // option that wants one also asks for help.
        if (a == "-h" || a == "--help") {
            help_ = true;
            return true;
        }
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            // The part before "=" must equal the flag's whole name: "--quiet=1" is compared as
            // "--quiet", and a longer name that merely starts alike does not match.
            for (const auto& f : flags_)
                if (a.compare(0, eq, f) == 0) {
                    error = "option " + f + " takes no value";
                    return false;
                }
        }
    }
    // CLI11's vector overload takes its arguments from the back, so it wants them in reverse
    // order.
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
        // Keeps what stands before the first colon, giving "option --port needs a value". This
        // handler and the one above must precede ParseError, the base class of both.
        error = "option " + what.substr(0, what.find(':')) + " needs a value";
        return false;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    const std::vector<std::string> extra = app_->remaining();
    if (!extra.empty()) {
        const std::string& a = extra.front();
        // Two characters with one dash ("-x") or more than two starting with "--" count as an
        // option. A lone "-" or "--" and a longer single-dash word such as "-xyz" are called
        // arguments.
        const bool option = (a.size() == 2 && a[0] == '-' && a[1] != '-') ||
                            (a.size() > 2 && a.rfind("--", 0) == 0);
        // Only the first leftover is reported, cut at "=": "--foo=3" is named as "--foo".
        error = (option ? "unknown option " : "unexpected argument ") + a.substr(0, a.find('='));
        return false;
    }
    // Adds up how many of the three were used, not how often: --port given twice counts as one and
    // passes.
    if (int{given("--port")} + int{given("--tcp")} + int{given("--rtu-tcp")} > 1) {
        error = "give one of --port, --tcp and --rtu-tcp";
        return false;
    }
    return true;
}

// An option that is not given leaves its optional empty. The defaults named in these help texts
// are wording only; nothing here sets them, so whoever uses the values must apply the same ones.
void add_common_options(CommandLine& line, CommonOptions& o) {
    line.group("common options");
    line.text("--plugin", o.plugin)
        .help("PATH",
              "the plug-in to load (default: tarvex_ori.so next to this program, up to two "
              "directories above it or in ../lib/tarvex-host beside its folder, else the "
              "build's)");
    line.text("--settings", o.settings)
        .help("FILE", "the device settings (JSON) handed to InitSetting (default: {})");
    // The upper limit is the largest 32-bit unsigned value, so the cast to the target's unsigned
    // int loses nothing.
    line.number("--data-id", 0, 0xFFFFFFFFLL, o.data_id)
        .help("N", "the device's data id (default 1001)");
    line.text("-C,--workdir", o.workdir)
        .help("DIR", "run in DIR; the plug-in reads its rule files from DIR/ini/");
    line.text("--events", o.events)
        .help("FILE", "append one JSON object per host call of the plug-in");
    line.text("--plugin-log", o.plugin_log)
        .help("FILE",
              "where the plug-in's diagnostic lines go: a file, \"stderr\", or \"-\" for "
              "standard output");
}

void add_line_options(CommandLine& line, runtime::LineOverrides& o) {
    line.group("line (each overrides the \"serial\" and \"tcp\" members of the settings)");
    line.value("--port",
               [&o](const std::string& text, std::string& why) {
                   if (text.empty()) {
                       why = "the port must be a path";
                       return false;
                   }
                   o.port = text;
                   return true;
               })
        .help("PATH", "serial device or pseudo-terminal");
    line.value("--tcp", endpoint_reader(o.tcp))
        .help("HOST:PORT",
              "Modbus TCP to a gateway or unit instead of --port ([ADDRESS]:PORT for IPv6); "
              "baud and framing do not apply");
    line.value("--rtu-tcp", endpoint_reader(o.rtu_tcp))
        .help("HOST:PORT",
              "RTU frames over TCP to a serial-to-Ethernet server in transparent mode; baud and "
              "framing are its serial side's");
    line.number("--baud", 50, 4000000, o.baud).help("N", "baud rate (default 9600)");
    line.value("--parity",
               [&o](const std::string& p, std::string& why) {
                   // Three spellings map to one stored letter: "e", "E" and "even" give 'E'.
                   // Others, such as "Even", are refused and leave the target untouched.
                   if (p == "N" || p == "n" || p == "none") o.parity = 'N';
                   else if (p == "E" || p == "e" || p == "even") o.parity = 'E';
                   else if (p == "O" || p == "o" || p == "odd") o.parity = 'O';
                   else {
                       why = "the parity is N, E or O";
                       return false;
                   }
                   return true;
               })
        .help("N|E|O", "parity (default N)");
    line.number("--data-bits", 5, 8, o.data_bits).help("N", "5 to 8 (default 8)");
    line.number("--stop-bits", 1, 2, o.stop_bits).help("N", "1 or 2 (default 1)");
    line.number("--unit", 1, 247, o.unit).help("N", "unit address 1 to 247 (default 1)");
    line.number("--timeout-ms", 1, 60000, o.timeout_ms)
        .help("N", "response timeout of one request (default 500)");
    // Unlike the timeout, this range starts at 0, so 0 is a value that can be given and differs
    // from leaving the option out.
    line.number("--recovery-ms", 0, 600000, o.recovery_ms)
        .help("N",
              "least silence awaited after a failed request before the next (default: what "
              "can still arrive, 500 ms or the timeout)");
    line.number("--retries", 0, 10, o.retries)
        .help("N", "times a refused request is asked again, 0 to 10 (default 2)");
    line.number("--repeat-ms", 0, 600000, o.repeat_ms)
        .help("N",
              "longest delay of a repeated or late reply guarded against on an RTU line "
              "(default 500, or the timeout if longer)");
}

}  // namespace bench
