#pragma once
// The bench host's command-line options, declared once with their type, their check and
// where their value goes, and read by CLI11: --name VALUE, --name=VALUE, a one-letter
// alias (-C VALUE) and flags. An option given twice takes the last value, unless it is
// declared repeatable. Every complaint names the option as it is spelt ("--baud 96x: a
// whole number from 50 to 4000000"). Each option carries its help line and belongs to a
// group (the common options, the line, an output), and a command's help lists them from
// these declarations, so that the help cannot drift from what is read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/line_settings.h"

namespace CLI {
class App;
}

namespace bench {

// A whole number in decimal or 0x-hexadecimal within [lo, hi]; false otherwise. The one
// reading of a number on the command line (a leading zero is not octal here).
bool parse_number(const std::string& text, long long lo, long long hi, long long& out);

// "[ADDRESS:]PORT" of a server to start: the port alone listens on 127.0.0.1; an IPv6
// address goes in brackets, as everywhere; port 0 picks a free one. False with a reason.
bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error);

class CommandLine {
public:
    // Reads one value; false with the reason (what follows "--name VALUE: ").
    using Reader = std::function<bool(const std::string& text, std::string& why)>;

    // What a declaration hands back, to give the option its help: the value's name as the
    // help shows it ("N", "FILE"; empty for a flag) and what the option does.
    class Declared {
    public:
        Declared(CommandLine& line, std::size_t index) : line_(line), index_(index) {}
        void help(std::string value, std::string text);

    private:
        CommandLine& line_;
        std::size_t index_;
    };

    CommandLine();
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // The options declared from now on are listed under `title` (the poll's outputs each
    // have one); `note`, when given, follows them, for what concerns the group as a whole.
    void group(std::string title, std::string note = "");

    // `names`: "--port", or "-C,--workdir". A repeatable option reads every value given.
    Declared value(const std::string& names, Reader read, bool repeatable = false);
    Declared text(const std::string& names, std::optional<std::string>& target);
    Declared texts(const std::string& names, std::vector<std::string>& target);
    template <class T>
    Declared number(const std::string& names, long long lo, long long hi,
                    std::optional<T>& target) {
        return value(names, [lo, hi, &target](const std::string& text, std::string& why) {
            long long n = 0;
            if (!parse_number(text, lo, hi, n)) {
                why = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
                return false;
            }
            target = static_cast<T>(n);
            return true;
        });
    }
    Declared flag(const std::string& names, bool& target);

    // The groups and their options as the help lists them: "title:", then each option
    // with its value's name and its text, wrapped to 88 columns, then the group's note.
    // Groups without a title come first, without a heading.
    std::string help_text() const;
    // Long names of every option declared, in order, and of those declared without help.
    std::vector<std::string> options() const;
    std::vector<std::string> undocumented() const;

    // False with one line in `error` on an unknown option, a stray argument, a missing
    // value or a value its option refuses. --help is taken whatever else is given.
    bool parse(const std::vector<std::string>& argv, std::string& error);
    bool help() const { return help_; }
    // Whether the option (its long name, "--port") was given.
    bool given(const std::string& long_name) const;

private:
    struct Entry {
        std::string names;  // as declared: "-C,--workdir"
        std::size_t group = 0;
        std::string value;
        std::string text;
    };
    struct Group {
        std::string title;
        std::string note;
    };
    Declared declare(const std::string& names);

    std::unique_ptr<CLI::App> app_;
    std::vector<std::string> flags_;  // long names of the flags
    std::vector<Entry> entries_;
    std::vector<Group> groups_{Group{}};
    bool help_ = false;
};

// What every command takes.
struct CommonOptions {
    std::optional<std::string> plugin;
    std::optional<std::string> settings;
    std::optional<unsigned int> data_id;
    std::optional<std::string> workdir;
    std::optional<std::string> events;
    std::optional<std::string> plugin_log;
};
// Under the group "common options".
void add_common_options(CommandLine& line, CommonOptions& options);

// The line's options, straight into the overrides of the devices' line settings, under
// their group. Giving --port and --tcp both is refused by parse().
void add_line_options(CommandLine& line, runtime::LineOverrides& overrides);

}  // namespace bench
