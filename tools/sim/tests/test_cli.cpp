// The tarvex-sim program as scripts use it: the "serving on" line, limits,
// signals, the stats file, and one line for a bad scenario.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits are written for a native run; under an emulator everything takes longer.
constexpr int kTimeScale = TARVEX_SIM_TIME_SCALE;

// The simulator's command line: the emulator's words (none in a native build), then
// the program.
std::vector<std::string> program_command() {
  // The first word becomes the program that execvp runs, so the emulator has to stand before the
  // simulator.
  std::vector<std::string> words;
  std::istringstream emulator(TARVEX_SIM_EMULATOR);
  for (std::string w; emulator >> w;) words.push_back(w);
  words.push_back(TARVEX_SIM_EXE);
  return words;
}

// A program found on PATH, or empty.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    // An empty PATH entry is skipped, although a shell would take it for the current directory.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A child process with its standard output and error on pipes: the simulator
// with `args`, or another program's whole command line. output() holds both,
// errors() standard error alone.
class Program {
 public:
  // Tag that tells the two constructors apart, as both take a vector of strings: with it the
  // vector is a whole command line, without it just the simulator's arguments.
  struct Other {};
  explicit Program(const std::vector<std::string>& args) : Program(Other{}, with_simulator(args)) {}
  // Starts the child at once. If either pipe cannot be made, pid_ and both descriptors stay -1 and
  // the destructor has nothing to undo.
  Program(Other, const std::vector<std::string>& command) : command_(command) {
    // Built before fork: the child only duplicates descriptors and execs.
    std::vector<char*> argv;
    // The pointers lead into command_, the object's own copy, so it must not change before the
    // exec.
    for (auto& a : command_) argv.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Output and error get separate pipes so that errors() can be told from the rest. The
      // originals are closed after duplication, leaving the new program just the standard
      // descriptors.
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      execvp(argv[0], argv.data());
      // Reached when execvp fails. _exit skips the exit handlers and buffered output inherited
      // from the test runner, and wait_exit then reports 127, the status shells use for a command
      // not found.
      _exit(127);
    }
    // With a write end still open in the parent, the pipes would not report end of file after the
    // child is gone.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Program() {
    // Both checks guard the kill: a pid of -1 would signal every process the user may signal, and
    // a child already waited for may have passed its number on. The waitpid afterwards keeps a
    // killed child from staying behind as a zombie.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads output until a line starting with `prefix` arrives; returns it.
  std::string wait_for_line(const std::string& prefix, int timeout_ms = 10000) {
    // A steady clock keeps the limit right when the system time is changed during a wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) * kTimeScale;
    while (true) {
      // Each pass scans the collected text from its beginning, since an earlier call may have
      // passed over a line that this prefix matches. A line counts once its newline has arrived,
      // so a half-read path or port is not returned.
      std::size_t start = 0;
      while (true) {
        const auto nl = text_.find('\n', start);
        if (nl == std::string::npos) break;
        const std::string line = text_.substr(start, nl - start);
        // seen_ keeps the offsets of the lines already returned, so asking again for the same
        // prefix gives the next match. Offsets stay valid because text_ only grows.
        if (line.rfind(prefix, 0) == 0 && seen_.insert(start).second) return line;
        start = nl + 1;
      }
      // A child that exits early closes its pipes, so pump comes back false before the deadline
      // and the caller gets an empty string.
      if (!pump(deadline)) return "";
    }
  }

  // Waits for the exit status; -1 when it did not end in time.
  int wait_exit(int timeout_ms = 10000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) * kTimeScale;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Checks without blocking, because the pipes must be read in between: a child stuck writing
      // to a full pipe would not come to its exit.
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Output written just before the exit can still sit in the pipes. Reading goes on until a
        // pass brings nothing, so that output() is complete when the status is returned.
        while (pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
        }
        // Death by signal is reported the way shells do it: SIGABRT, number 6 on Linux, gives 134,
        // which no test here takes for a normal status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    // The child is still running at this point; exited_ stays false, so the destructor kills it.
    return -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return text_; }
  const std::string& errors() const { return errors_; }

 private:
  static std::vector<std::string> with_simulator(const std::vector<std::string>& args) {
    std::vector<std::string> command = program_command();
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // Waits once on both pipes and takes at most one buffer from each. False means that no bytes
  // came: the deadline passed, poll gave up or failed, or the ready pipes were at their end.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A negative timeout would make poll wait without limit.
    if (left <= 0) return false;
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) <= 0) return false;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN, and it has to be read to
      // find its last bytes or its end.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) continue;
      // Standard output is read first in each pass, so text_ may order the two streams differently
      // from how the child wrote them. Within one stream the order holds.
      text_.append(buf, static_cast<std::size_t>(n));
      if (i == 1) errors_.append(buf, static_cast<std::size_t>(n));
      got = true;
    }
    return got;
  }

  std::vector<std::string> command_;
  // Stays -1 when a pipe or the fork fails.
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string text_;
  std::string errors_;
  std::set<std::size_t> seen_;
};

// The process number keeps test processes running side by side from using each other's files.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "tarvex_sim_" + std::to_string(getpid()) + "_" + name;
}

// Opens a serial Modbus master for unit 1 on the given terminal or link. The caller owns the
// context and must close and free it; when connecting fails it is freed here and null is returned.
modbus_t* connect_master(const std::string& path) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
  if (ctx == nullptr) return nullptr;
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 1, 0);
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    return nullptr;
  }
  return ctx;
}

// What follows the prefix is the path of the line, which the tests cut out by the prefix's length.
const std::string kServing = "tarvex-sim: serving on ";
// Ends with the colon so that the rest of the line is the port. Lines with this prefix also match
// kServing.
const std::string kServingTcp = "tarvex-sim: serving on tcp 127.0.0.1:";

// Two reads use up the limit of two requests, so the simulator has to end by itself, without a
// signal.
TEST(Program, ServesTheBenchScenarioAndStopsAtItsRequestLimit) {
  const std::string stats_file = temp_path("stats.json");
  const std::string path_file = temp_path("path");
  Program sim({"--scenario", TARVEX_SIM_SCENARIO_DIR "/bench.yaml", "--max-requests", "2",
               "--stats-file", stats_file, "--path-file", path_file});
  const std::string line = sim.wait_for_line(kServing);
  ASSERT_FALSE(line.empty()) << sim.output();
  const std::string path = line.substr(kServing.size());
  // Read straight after the serving line, so the path file must be complete before that line is
  // printed.
  std::ifstream pf(path_file);
  std::string from_file;
  std::getline(pf, from_file);
  EXPECT_EQ(from_file, path);

  modbus_t* master = connect_master(path);
  ASSERT_NE(master, nullptr) << path;
  std::uint16_t r[84];
  EXPECT_EQ(modbus_read_registers(master, 0x0100, 84, r), 84) << modbus_strerror(errno);
  // 230.0 as a 32-bit float is 0x43660000, and the high half comes first.
  EXPECT_EQ(r[0], 0x4366);  // about 230 V
  EXPECT_EQ(modbus_read_registers(master, 0x01B0, 2, r), 2) << modbus_strerror(errno);
  EXPECT_EQ(r[1], 0x0005);  // switch closed, surge alarm
  modbus_close(master);
  modbus_free(master);

  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
  EXPECT_NE(sim.output().find("tarvex-sim: stats requests=2 replies=2"), std::string::npos)
      << sim.output();
  std::ifstream sf(stats_file);
  Json::Value stats;
  std::string errs;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), sf, &stats, &errs)) << errs;
  EXPECT_EQ(stats["requests"].asUInt64(), 2u);
  // Of the two reads just the one at 0x0100 opens a poll round, so the count is 1.
  EXPECT_EQ(stats["rounds"].asUInt64(), 1u);
  EXPECT_EQ(stats["faults"]["no_answer"].asUInt64(), 0u);
  EXPECT_NE(access(path_file.c_str(), F_OK), 0) << "the path file goes away with the simulator";
  std::remove(stats_file.c_str());
}

// The rule spoils request 1 alone, so the first read fails and the same read then succeeds. The
// master connects through the link to show that it leads to the served line.
TEST(Program, StopsCleanlyOnSigtermAndCountsInjectedFaults) {
  const std::string link = temp_path("link");
  Program sim({"--fault", "bad_crc:request=1", "--pty-link", link});
  ASSERT_FALSE(sim.wait_for_line(kServing).empty()) << sim.output();
  modbus_t* master = connect_master(link);
  ASSERT_NE(master, nullptr) << "the link leads to the line";
  std::uint16_t r[2];
  EXPECT_EQ(modbus_read_registers(master, 0x0100, 2, r), -1);
  // Drops what may be left of the spoilt answer, so it is not taken for the beginning of the next
  // one.
  modbus_flush(master);
  EXPECT_EQ(modbus_read_registers(master, 0x0100, 2, r), 2) << modbus_strerror(errno);
  modbus_close(master);
  modbus_free(master);
  kill(sim.pid(), SIGTERM);
  // A process killed by an unhandled SIGTERM would give 128 + 15 = 143; status 0 shows that the
  // simulator caught the signal and finished in order.
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
  EXPECT_NE(sim.output().find("fault_bad_crc=1"), std::string::npos) << sim.output();
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "the link goes away with the simulator";
}

TEST(Program, BadInputGetsOneLineAndStatusTwo) {
  const std::string scenario = temp_path("bad.yaml");
  std::ofstream(scenario) << "incoming: {A: {voltag_a: 230}}\n";
  // Scenario paths that are no scenario: none may hang, abort or fill memory.
  const std::string fifo = temp_path("fifo.yaml");
  // No one writes to this pipe, so an ordinary open for reading would block.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = temp_path("zero.yaml");
  // The device delivers zero bytes without end, so reading to the end of file would not finish.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string folder = temp_path("folder.yaml");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string huge = temp_path("huge.yaml");
  std::ofstream(huge) << "seed: 1\n";
  // Stretches the file to 64 MiB (64 << 20 = 67108864 bytes) after a valid first line, without
  // writing the data.
  ASSERT_EQ(truncate(huge.c_str(), 64 << 20), 0);
  const std::string deep_json = temp_path("deep.json");
  // 5000 nested brackets would take a recursive parser as many calls deep.
  std::ofstream(deep_json) << "{\"registers\": " << std::string(5000, '[') << std::string(5000, ']')
                           << "}";
  const std::string deep_yaml = temp_path("deep.yaml");
  std::ofstream(deep_yaml) << "registers: " << std::string(5000, '{') << std::string(5000, '}')
                           << "\n";
  // Besides the scenario paths, the rows cover unknown names, a missing value, values of the wrong
  // form or range and options that exclude each other. Port 70000 is above 65535. Port 0 is
  // accepted in the TCP tests below, so the last two rows are refused for what accompanies it;
  // Modbus TCP frames have no CRC to spoil.
  const std::vector<std::vector<std::string>> cases = {
      {"--scenario", scenario},
      {"--scenario", fifo},
      {"--scenario", zero},
      {"--scenario", folder},
      {"--scenario", huge},
      {"--scenario", deep_json},
      {"--unit", "1=" + deep_yaml},
      {"--fault", "gremlins"},
      {"--rounds"},
      {"--baud", "fast"},
      {"--unit", "1", "--unit", "1"},
      {"--unit", "1", "--unit", "2", "--address", "3"},
      {"--bogus"},
      {"--tcp", "502"},
      {"--tcp", ":502"},
      {"--tcp", "127.0.0.1:70000"},
      {"--tcp", "127.0.0.1:0", "--device", "/dev/null"},
      {"--tcp", "127.0.0.1:0", "--fault", "bad_crc:p=0.1"},
  };
  for (const auto& args : cases) {
    Program sim(args);
    // A hang shows up as -1 once the wait runs out, and an abort as 128 plus the signal number, so
    // neither passes for the expected 2.
    EXPECT_EQ(sim.wait_exit(), 2) << args[0] << "\n" << sim.output();
    const std::string& out = sim.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << args[0] << "\n" << out;
    EXPECT_EQ(out.rfind("tarvex-sim: ", 0), 0u) << out;
    // output() holds both streams, so equality also proves that standard output stayed empty.
    EXPECT_EQ(sim.errors(), out) << "the line goes to standard error";
  }
  // std::remove deletes the empty folder as well, and for the symbolic link it removes the link
  // and leaves the device alone.
  for (const auto& path : {scenario, fifo, zero, folder, huge, deep_json, deep_yaml})
    std::remove(path.c_str());
}

// The stats file's folder does not exist. The run still serves its one request, and the failure
// shows at the end as status 1, apart from the 2 given for bad input.
TEST(Program, AStatsFileThatCannotBeWrittenFailsTheRun) {
  Program sim({"--max-requests", "1", "--stats-file", temp_path("missing") + "/stats.json"});
  const std::string line = sim.wait_for_line(kServing);
  ASSERT_FALSE(line.empty()) << sim.output();
  modbus_t* master = connect_master(line.substr(kServing.size()));
  ASSERT_NE(master, nullptr);
  std::uint16_t r[2];
  EXPECT_EQ(modbus_read_registers(master, 0x0100, 2, r), 2) << modbus_strerror(errno);
  modbus_close(master);
  modbus_free(master);
  EXPECT_EQ(sim.wait_exit(), 1) << sim.output();
  EXPECT_NE(sim.errors().find("tarvex-sim: cannot write the stats file"), std::string::npos)
      << sim.output();
}

// A link already waits under the path file's name plus ".tmp". By the time the serving line
// appears the path file has been dealt with, so the target can be checked for its old text.
TEST(Program, ALinkPlantedBesideThePathFileIsNotWrittenThrough) {
  const std::string victim = temp_path("victim");
  std::ofstream(victim) << "keep\n";
  const std::string path_file = temp_path("planted-path");
  ASSERT_EQ(symlink(victim.c_str(), (path_file + ".tmp").c_str()), 0);
  Program sim({"--path-file", path_file, "--max-requests", "1"});
  ASSERT_FALSE(sim.wait_for_line(kServing).empty()) << sim.output();
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep");
  // No request was sent, so the request limit cannot end this run and a signal has to.
  kill(sim.pid(), SIGTERM);
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
  std::remove((path_file + ".tmp").c_str());
  std::remove(victim.c_str());
}

TEST(Program, HelpNamesEveryOption) {
  Program sim({"--help"});
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
  for (const char* option : {"-s,--scenario FILE", "-u,--unit ADDR[=FILE]",
                             "-a,--address N",     "-d,--device PATH",
                             "--tcp ADDR:PORT",    "-b,--baud N",
                             "--parity N|E|O",     "--data 7|8",
                             "--stop 1|2",         "--pty-link PATH",
                             "--path-file PATH",   "-f,--fault RULE",
                             "--seed N",           "--rounds N",
                             "--max-requests N",   "--frame-gap-ms N",
                             "--stats-file PATH",  "--dump",
                             "--list-signals",     "-v,--verbose",
                             "-h,--help"}) {
    // Two spaces before and one after tie the match to a whole entry in the help's option column,
    // so a longer option or a mention in running text does not satisfy it.
    EXPECT_NE(sim.output().find(std::string("  ") + option + " "), std::string::npos) << option;
  }
}

// Port 0 lets the system pick a free port, so test runs cannot collide on a fixed one. The port
// really bound must then appear both in the serving line and in the path file.
TEST(Program, ServesModbusTcpOnTheAddressGivenAndNamesThePortBound) {
  const std::string path_file = temp_path("tcp");
  Program sim({"--scenario", TARVEX_SIM_SCENARIO_DIR "/bench.yaml", "--unit", "5", "--tcp",
               "127.0.0.1:0", "--max-requests", "3", "--path-file", path_file});
  const std::string line = sim.wait_for_line(kServingTcp);
  ASSERT_FALSE(line.empty()) << sim.output();
  // atoi gives 0 when no digits follow the prefix, which the next check refuses.
  const int port = std::atoi(line.c_str() + kServingTcp.size());
  ASSERT_GT(port, 0) << line;
  std::ifstream pf(path_file);
  std::string from_file;
  std::getline(pf, from_file);
  EXPECT_EQ(from_file, "127.0.0.1:" + std::to_string(port));

  modbus_t* master = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(master, nullptr);
  modbus_set_response_timeout(master, kTimeScale, 0);
  ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
  // One connection carries requests for both units; the address set here decides which of them
  // answers.
  modbus_set_slave(master, 1);
  std::uint16_t r[84];
  EXPECT_EQ(modbus_read_registers(master, 0x0100, 84, r), 84) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 0x4366);
  modbus_set_slave(master, 5);
  // The write is confirmed and then read back from the same unit. With the earlier read that makes
  // three requests, which meets the limit, and the stats count the write's confirmation as a reply
  // too.
  EXPECT_EQ(modbus_write_register(master, 0x0010, 3), 1) << modbus_strerror(errno);
  EXPECT_EQ(modbus_read_registers(master, 0x0010, 1, r), 1) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 3);
  modbus_close(master);
  modbus_free(master);

  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
  EXPECT_NE(sim.output().find("tarvex-sim: stats requests=3 replies=3"), std::string::npos)
      << sim.output();
  EXPECT_NE(access(path_file.c_str(), F_OK), 0);
}

// Checks the server against an independent Modbus client. Both registers are asked for in one
// request, so the limit of one lets the simulator end after the client has its answer.
TEST(Program, MbpollReadsTheUnitOverTcp) {
  const std::string mbpoll = on_path("mbpoll");
  if (mbpoll.empty()) GTEST_SKIP() << "mbpoll is not installed";
  // mbpoll is a program of the build machine; under an emulator the simulator
  // is too slow for its fixed one-second timeout.
  if (std::string(TARVEX_SIM_EMULATOR).size() != 0) GTEST_SKIP() << "not under an emulator";
  Program sim({"--scenario", TARVEX_SIM_SCENARIO_DIR "/bench.yaml", "--tcp", "127.0.0.1:0",
               "--max-requests", "1"});
  const std::string line = sim.wait_for_line(kServingTcp);
  ASSERT_FALSE(line.empty()) << sim.output();
  const std::string port = line.substr(kServingTcp.size());
  // References count from 1: 257 is register 0x0100, side A's voltage.
  Program poll(Program::Other{}, {mbpoll, "-m", "tcp", "-a", "1", "-r", "257", "-c", "2", "-t",
                                  "4:hex", "-1", "-p", port, "127.0.0.1"});
  EXPECT_EQ(poll.wait_exit(), 0) << poll.output();
  // Modbus tools number registers from 1, so reference 257 is address 256, or 0x0100.
  EXPECT_NE(poll.output().find("[257]: \t0x4366"), std::string::npos) << poll.output();
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
}

}  // namespace
