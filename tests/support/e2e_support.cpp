/*
 * Runs the programs under test as child processes and turns what they leave behind into values a
 * test can compare. Each launch goes through spawn, which sends output to files, and reap collects
 * the children that run, Process and Simulator wait for, within limits scaled for emulation. The
 * remaining functions read those files back: register dumps become maps, event lines become JSON
 * and then record bytes, and a record is checked against a dump by walking the block table. A
 * further helper builds a command line from the packaged service unit.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <json/reader.h>

namespace e2e {

using namespace std::chrono_literals;

namespace {

// Bounds are written for a native run; under an emulator everything takes longer.
std::chrono::seconds stretched(std::chrono::seconds limit) { return limit * TARVEX_E2E_TIME_SCALE; }

// Starts a program with standard output and error going to files. The programs are
// the build's own, so in a cross build they start through the emulator. `journal`: both
// to `out`, and JOURNAL_STREAM naming it, as systemd sets a service up with
// StandardOutput=journal and StandardError=journal.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            bool journal = false) {
    // The emulator's words come first, then the program and its arguments; with no words the
    // program is executed directly. The pointers in args refer to the strings in command, so
    // command must not change once they are taken.
    std::vector<std::string> command;
    std::istringstream emulator(TARVEX_E2E_EMULATOR);
    for (std::string word; emulator >> word;) command.push_back(word);
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // In journal mode both streams share one open file through dup, so their output
        // interleaves in one place instead of overwriting each other.
        const int o =
            ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (journal ? O_APPEND : 0), 0644);
        const int e =
            journal ? ::dup(o) : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) _exit(126);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        // Whether the program writes for the journal is the test's choice, not the caller's.
        ::unsetenv("JOURNAL_STREAM");
        // JOURNAL_STREAM holds device and inode as "device:inode", so a file with inode 1234 on
        // device 66 gives "66:1234". The values come from the descriptor already in place as
        // standard error, which is what a program compares them with.
        struct stat st {};
        if (journal && ::fstat(STDERR_FILENO, &st) == 0)
            ::setenv("JOURNAL_STREAM",
                     (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit ends the child without running the exit handlers or
        // flushing the stdio buffers it copied from the test process.
        _exit(127);
    }
    return pid;
}

// Waits for the process until `deadline`; kills it after. Returns the exit status or -1.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
    int status = 0;
    for (;;) {
        // Polling with WNOHANG comes before the deadline check, so a child that has already ended
        // yields its status even when the deadline has passed.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
            // The blocking wait after SIGKILL collects the child, so no zombie is left behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal also gives -1, but timed_out stays as it was, which tells the two
    // cases apart.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int next_run_number() {
    static int n = 0;
    return ++n;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const fs::path& scratch,
              std::chrono::seconds limit) {
    // The number rises with each run in this process, so several runs in one scratch directory
    // keep separate output files: run1.out, run2.out and so on.
    const std::string tag = "run" + std::to_string(next_run_number());
    const fs::path out = scratch / (tag + ".out");
    const fs::path err = scratch / (tag + ".err");
    RunResult r;
    const pid_t pid = spawn(argv, out, err);
    if (pid < 0) return r;
    r.status = reap(pid, std::chrono::steady_clock::now() + stretched(limit), r.timed_out);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

Process::~Process() { stop(SIGKILL, 5s); }

bool Process::start(const std::vector<std::string>& argv, const fs::path& out,
                    const fs::path& err, bool journal) {
    pid_ = spawn(argv, out, err, journal);
    return pid_ > 0;
}

void Process::signal(int sig) const {
    // The guard matters because kill treats zero and negative ids as groups of processes: -1, the
    // value stop leaves here, would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, sig);
}

int Process::stop(int sig, std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    bool timed_out = false;
    const int status = reap(pid_, std::chrono::steady_clock::now() + stretched(limit), timed_out);
    // Forgetting the id makes a second stop, such as the one in the destructor, return -1 without
    // signalling an id the system may have reused.
    pid_ = -1;
    return status;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + stretched(limit);
    for (;;) {
        // The condition is tested before the clock, so it is evaluated at least once, even with a
        // limit of zero.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool pseudo_terminals_available() {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

Simulator::~Simulator() { stop(); }

bool Simulator::start(const fs::path& scratch, const std::vector<std::string>& options,
                      std::string& why) {
    const fs::path path_file = scratch / "sim.pty";
    // A simulator started again must not be taken for up by its predecessor's file.
    std::error_code ec;
    fs::remove(path_file, ec);
    std::vector<std::string> argv{sim_program(), "--path-file", path_file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = spawn(argv, scratch / "sim.out", scratch / "sim.err");
    if (pid_ < 0) {
        why = "cannot start tarvex-sim";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + stretched(10s);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_text(path_file);
        // The closing newline marks the path as completely written; a missing file or half a line
        // keeps the loop waiting. "/dev/pts/3\n" gives the port "/dev/pts/3".
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            port_ = text;
            return true;
        }
        int status = 0;
        // An early exit ends the wait at once and reports the simulator's own error output. This
        // waitpid has already collected the child, so pid_ is cleared to keep stop from signalling
        // it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "tarvex-sim stopped: " + read_text(scratch / "sim.err");
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    why = "tarvex-sim did not start serving";
    stop();
    return false;
}

void Simulator::stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    bool timed_out = false;
    reap(pid_, std::chrono::steady_clock::now() + stretched(5s), timed_out);
    pid_ = -1;
}

std::map<int, RegisterImage> dump_units(const std::vector<std::string>& options,
                                        const fs::path& scratch) {
    std::vector<std::string> argv{sim_program(), "--dump"};
    argv.insert(argv.end(), options.begin(), options.end());
    const RunResult r = run(argv, scratch, 30s);
    std::map<int, RegisterImage> units;
    RegisterImage* current = nullptr;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("unit ", 0) == 0) {
            // Inserting further units into a std::map does not move existing ones, so this pointer
            // stays valid until the next "unit" line replaces it.
            current = &units[std::atoi(line.c_str() + 5)];
            continue;
        }
        if (current == nullptr || line.rfind("0x", 0) != 0) continue;
        std::istringstream words(line);
        std::string head;
        words >> head;  // "0xADDR:"
        // Drops the colon and reads the address as hexadecimal; the words after it fill
        // consecutive registers. "0x0100: 0001 00ff" stores 1 at 0x0100 and 255 at 0x0101.
        int address = static_cast<int>(std::stoul(head.substr(0, head.size() - 1), nullptr, 16));
        std::string w;
        while (words >> w)
            (*current)[address++] = static_cast<std::uint16_t>(std::stoul(w, nullptr, 16));
    }
    return units;
}

// The order of the entries is the order of the registers in a record, since expect_record_holds
// advances its offset block by block. Each entry is a start address and a count of registers, so
// 84 registers from 0x0100 end just before 0x0154.
const std::vector<Block>& round_blocks() {
    static const std::vector<Block> blocks = [] {
        std::vector<Block> b{{0x0100, 84}, {0x0154, 84}, {0x01A8, 4},
                             {0x01B0, 2},  {0x01B2, 2},  {0x01B4, 2}};
        for (int side : {0x1000, 0x2000})
            for (int k = 0; k < 8; ++k) b.push_back({side + 54 * k, 108});
        const Block tail[] = {{0x4000, 24}, {0x4200, 24}, {0x4300, 48}, {0x4700, 48},
                              {0x6000, 48}, {0x6300, 48}, {0x2C00, 24}, {0x2D00, 24},
                              {0x2900, 48}, {0x2B00, 48}, {0x5000, 24}, {0x5100, 24},
                              {0x5200, 24}, {0x5300, 24}, {0x5400, 24}, {0x5500, 24}};
        b.insert(b.end(), std::begin(tail), std::end(tail));
        return b;
    }();
    return blocks;
}

// The ASSERT macros return from this function only, so a caller carries on after a mismatch unless
// it checks for fatal failures itself.
void expect_record_holds(const std::string& record, const RegisterImage& unit) {
    ASSERT_EQ(record.size(), kRecordSize);
    std::size_t offset = 4;
    for (const auto& block : round_blocks()) {
        for (int i = 0; i < block.count; ++i, offset += 2) {
            const int reg = block.start + i;
            const auto it = unit.find(reg);
            ASSERT_NE(it, unit.end()) << "register " << reg << " missing from the dump";
            // Words are stored low byte first: bytes 0x34 0x12 make 0x1234. The casts to unsigned
            // char keep bytes of 0x80 and above from being sign-extended into the other half.
            const auto word =
                static_cast<std::uint16_t>(static_cast<unsigned char>(record[offset]) |
                                           static_cast<unsigned char>(record[offset + 1]) << 8);
            ASSERT_EQ(word, it->second) << "register 0x" << std::hex << reg
                                        << " at record offset " << std::dec << offset;
        }
    }
    // The counts in the table add up to 2434 registers, so the walk ends at 4 + 2 * 2434 = 4872.
    EXPECT_EQ(offset, kRecordSize - 7) << "the blocks end where the time stamp begins";
}

// A file that cannot be opened reads as an empty string, which Simulator::start relies on while it
// waits for the path file.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    // Text that does not parse gives a null value, so read_events keeps a place for a broken line
    // while it skips blank ones.
    if (!Json::parseFromStream(b, in, &v, &why)) return Json::Value();
    return v;
}

std::vector<Json::Value> read_events(const fs::path& path) {
    std::vector<Json::Value> out;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

std::vector<std::string> records_of(const std::vector<Json::Value>& events, const std::string& call,
                                    unsigned int data_id) {
    std::vector<std::string> out;
    std::string sent;  // a history entry that is the record just published names it
    for (const auto& e : events) {
        // Filtering comes before sent is updated, so a reference to the last published record
        // resolves only within the same data_id. The events must therefore be in the order they
        // were written.
        if (e["data_id"].asUInt() != data_id) continue;
        const std::string bytes =
            e["args"]["data_as"] == "SendSP" ? sent : from_hex(e["args"]["data"].asString());
        if (e["call"].asString() == "SendSP") sent = bytes;
        if (e["call"].asString() == call) out.push_back(bytes);
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    // Takes two digits per byte, and a single digit left at the end is ignored: "0a1" gives the
    // one byte 0x0a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string host_program() { return TARVEX_HOST_PROGRAM; }
std::string sim_program() { return TARVEX_SIM_PROGRAM; }
std::string plugin_path() { return TARVEX_PLUGIN_PATH; }
std::string source_dir() { return TARVEX_SOURCE_DIR; }

// Keeps the options of the unit's own ExecStart, so tests run the service as packaged, and swaps
// only the values that must point into the test's directories.
std::vector<std::string> service_command(const fs::path& work, const fs::path& config,
                                         const fs::path& out, const std::string& keep_size,
                                         const std::vector<std::string>& extra) {
    const fs::path unit = fs::path(source_dir()) / "cmake/deb/tarvex-host.service";
    std::istringstream lines(read_text(unit));
    std::string line;
    std::vector<std::string> words;
    while (std::getline(lines, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::istringstream in(line.substr(10));
        for (std::string w; in >> w;) words.push_back(w);
    }
    if (words.size() < 2 || words[1] != "poll") {
        ADD_FAILURE() << unit << " has no ExecStart of tarvex-host poll";
        return {};
    }
    const std::map<std::string, std::string> ours{
        {"--config", config.string()}, {"--out", out.string()}, {"--keep-size", keep_size}};
    std::vector<std::string> argv{host_program(), "poll", "--plugin", plugin_path(), "-C",
                                  work.string()};
    std::size_t replaced = 0;
    // Starts after the program and "poll", which argv already holds. An option found in ours takes
    // the test's value and the extra increment skips the unit's: "--keep-size X" becomes
    // "--keep-size" followed by keep_size.
    for (std::size_t i = 2; i < words.size(); ++i) {
        argv.push_back(words[i]);
        const auto it = ours.find(words[i]);
        if (it != ours.end() && i + 1 < words.size()) {
            argv.push_back(it->second);
            ++i;
            ++replaced;
        }
    }
    // An option missing from the unit, or lacking a value, leaves the count short; the test then
    // fails here instead of running with the packaged paths.
    if (replaced != ours.size()) {
        ADD_FAILURE() << unit << ": its ExecStart no longer names --config, --out and --keep-size";
        return {};
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace e2e
