#pragma once
// An output of a poll as the command line meets it: it declares its options (each with its
// help, under the output's own group), checks what was given, says in a line at start what
// it was given, and makes its sink. The outputs are listed once (poll_outputs(), in
// sinks/sink_list.cpp), in the order their sinks get each report; the poll command's help,
// its checks, the start banner and the sinks all come from that list.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history.h"
#include "options.h"
#include "sink.h"

namespace runtime {
class Plugin;
}

namespace bench {

// What outputs offer those after them in the list, noted by the one that owns it as it
// checks its options; the session opens the history and the web server's routes from it.
struct SharedOutputs {
    std::string history_path = "none";  // the history database; "none": no history
    Retention retention;                // bounds of the history (and the alarm journal)
    bool http = false;                  // a web server (the live view's) serves GET resources
};

// What the outputs check their options against: the poll as the command line gave it,
// paths absolute.
struct PollPlan {
    std::string out_dir = ".";
    long long rounds = 0;  // 0: until stopped
    long long interval_ms = 1000;
    std::size_t devices = 1;
    std::optional<std::string> events;  // the common --events, as given
    SharedOutputs shared;
};

// What the sinks may be built from.
struct SinkInputs {
    const runtime::Plugin* plugin = nullptr;
    History* history = nullptr;  // opened, or null without a history
    SharedOutputs shared;
    long long interval_ms = 1000;
};

class Output {
public:
    virtual ~Output() = default;
    // Its options, under a group of its own (line.group() first). An output without
    // options declares none.
    virtual void declare(CommandLine& /*line*/) {}
    // After the command line was read: false with one line in `error` for what it refuses;
    // else its settings are final (defaults in, paths absolute) and what it offers the
    // outputs after it is noted in `plan.shared`.
    virtual bool check(PollPlan& /*plan*/, std::string& /*error*/) { return true; }
    // One line for the start banner, saying what it was given ("history /srv/history.db,
    // kept whole"); empty to say nothing.
    virtual std::string describe(const SharedOutputs& shared) const = 0;
    // Its sink, or null when it is off.
    virtual std::unique_ptr<Sink> make_sink(const SinkInputs& inputs) const = 0;
};

using Outputs = std::vector<std::shared_ptr<Output>>;

// The outputs of a poll, in the order they get each report: the one place they are listed.
Outputs poll_outputs();

void declare_outputs(const Outputs& outputs, CommandLine& line);
// Each output's check, in the list's order; false at the first refusal.
bool check_outputs(const Outputs& outputs, PollPlan& plan, std::string& error);

// An output's options as they are given to the poll command, read and checked: for tests
// and for whoever builds a poll without the command.
bool read_outputs(const std::vector<std::string>& argv, PollPlan& plan, Outputs& outputs,
                  std::string& error);

// A path made absolute against the current directory, as given when it is none of the
// special names ("-", "none", "stderr") or empty.
std::string absolute_path(const std::string& path);

// A size given as 64M, 2G ... of at least `least` bytes, handed to `store`; `wording` is
// the complaint ("a size of 4K or more, e.g. 64M").
CommandLine::Reader size_reader(std::uint64_t least, const char* wording,
                                std::function<void(std::uint64_t)> store);
// A number of old files kept, 0 to 1000.
CommandLine::Reader count_reader(int& target);

// "64 MiB", "1.5 GiB", "4096 bytes": a size as a start line tells it.
std::string size_text(std::uint64_t bytes);

}  // namespace bench
