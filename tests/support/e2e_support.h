#pragma once
// End-to-end harness: runs the unit simulator on a pseudo-terminal and the bench host
// against it as separate processes, each bounded in time, in a scratch directory that
// is removed afterwards. The unit is described in its own terms: register addresses and
// the simulator's register dump, never the driver's tables.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "support/scratch.h"

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;  // exit status, or -1 when killed
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end, killing it after `limit` (native time: under an emulator
// the limit is stretched).
RunResult run(const std::vector<std::string>& argv, const fs::path& scratch,
              std::chrono::seconds limit = std::chrono::seconds(60));

// A program left running (a poll until stopped), its output in files; killed on
// destruction if still running.
class Process {
public:
    ~Process();
    // `journal`: standard output and error both to `out`, and JOURNAL_STREAM naming it, as
    // systemd sets a service up with StandardOutput=journal and StandardError=journal.
    bool start(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
               bool journal = false);
    void signal(int sig) const;
    // Sends `sig` and waits up to `limit` for the end: the exit status, or -1 when it was
    // killed by a signal or had to be killed.
    int stop(int sig, std::chrono::seconds limit = std::chrono::seconds(15));
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Waits until `condition` holds, at most `limit` (stretched under an emulator).
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit);

using tarvex_test::Scratch;

// tarvex-sim serving on its own pseudo-terminal (or with --tcp, on a TCP port; port() is
// then ADDR:PORT); stopped (and reaped) on destruction.
class Simulator {
public:
    ~Simulator();
    // False with a reason when the simulator does not come up (no pseudo-terminals).
    bool start(const fs::path& scratch, const std::vector<std::string>& options, std::string& why);
    void stop();
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

bool pseudo_terminals_available();

// The registers of each unit of a scenario, from the simulator's --dump.
using RegisterImage = std::map<int, std::uint16_t>;
std::map<int, RegisterImage> dump_units(const std::vector<std::string>& options,
                                        const fs::path& scratch);

// One round's read blocks in the unit's register map, in polling order.
struct Block {
    int start;
    int count;
};
const std::vector<Block>& round_blocks();

// The record's length: a data id, the blocks' words, a time stamp.
inline constexpr std::size_t kRecordSize = 4879;
// Every block of a round's record, word by word, holds what the unit serves at its
// registers, none a neighbour's.
void expect_record_holds(const std::string& record, const RegisterImage& unit);

std::string read_text(const fs::path& path);
Json::Value parse_json(const std::string& text);
// The event log: one object per line.
std::vector<Json::Value> read_events(const fs::path& path);
std::vector<std::string> records_of(const std::vector<Json::Value>& events, const std::string& call,
                                    unsigned int data_id);
std::string from_hex(const std::string& hex);

// The installed service's command line, its unit's ExecStart
// (cmake/deb/tarvex-host.service), as this build runs it: this build's program and
// plug-in, in `work` (rule files in work/ini/), and the test's device list, output folder
// and size bound in place of the unit's; then `extra`. Empty, with a failure added, when
// the unit no longer names one of them.
std::vector<std::string> service_command(const fs::path& work, const fs::path& config,
                                         const fs::path& out, const std::string& keep_size,
                                         const std::vector<std::string>& extra = {});

// Paths of what the build made.
std::string host_program();
std::string sim_program();
std::string plugin_path();
std::string source_dir();

}  // namespace e2e
