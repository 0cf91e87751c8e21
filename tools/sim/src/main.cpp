/*
 * Runs the simulator from the command line: options become a Setup, the Setup becomes units, and a
 * Server answers for them on a pseudo-terminal, a serial device or a TCP listener. The modes that
 * just print return before a line is opened. Order matters in main: the link needs an open line,
 * the signal handlers need the server's wake descriptor, and the path file comes after both, so a
 * script waiting for that file finds a simulator it can signal. On the way out the counters are
 * reported and the link and path file removed.
 */
#include <json/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "options.h"
#include "server.h"
#include "tcp.h"

using namespace tarvex_sim;

namespace {

int g_wake_fd = -1;

// Runs in signal context, where write() is allowed but stdio and allocation are not, so a signal
// is reduced to one byte: 'p' for SIGUSR1, 's' for SIGINT and SIGTERM.
void on_signal(int signo) {
  const char c = signo == SIGUSR1 ? 'p' : 's';
  if (g_wake_fd >= 0) {
    [[maybe_unused]] const auto n = write(g_wake_fd, &c, 1);
  }
}

// sa_flags stays 0, without SA_RESTART, so a signal can make a blocking call fail with EINTR. With
// SIGPIPE ignored, writing to a closed peer fails with EPIPE instead of killing the process.
void install_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string hex16(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

void list_signals() {
  for_each_signal([](const std::string& path, const SignalRef& ref) {
    std::string where = hex16(ref.address);
    // With the word at 0x0100, bit 5 is shown as 0x0101 bit 5, and bit 20 as 0x0100 bit 4.
    if (ref.encoding == Encoding::kBit) {
      // Bits 0-15 are in the second register of the word.
      const unsigned reg = ref.bit < 16 ? ref.address + 1u : ref.address;
      where = hex16(reg) + " bit " + std::to_string(ref.bit % 16) + " (word " + hex16(ref.address) +
              " bit " + std::to_string(ref.bit) + ")";
    }
    std::printf("%-34s %-10s %s\n", path.c_str(), encoding_name(ref.encoding), where.c_str());
  });
}

void dump(const std::vector<Unit>& units) {
  for (const auto& unit : units) {
    std::printf("unit %d (%s)\n", unit.address(), unit.origin().c_str());
    for (const auto& area : register_areas()) {
      std::printf("# %s\n", area.content);
      // Eight registers a row; an area of 18 ends with a row of 2.
      for (unsigned i = 0; i < area.count; i += 8) {
        std::printf("%s:", hex16(area.first + i).c_str());
        for (unsigned j = i; j < i + 8 && j < area.count; ++j) {
          std::printf(" %04X", unit.image().get(static_cast<std::uint16_t>(area.first + j)));
        }
        std::printf("\n");
      }
    }
  }
}

// Writes a temporary file beside `path` and renames it over `path`. The
// temporary is a new file of our own (mkstemp), so that in a shared folder
// nobody's planted link can redirect the write. Failing, it leaves no
// temporary behind and errno as the failure set it.
bool write_file_atomically(const std::string& path, const std::string& text) {
  // Same folder as `path`, because rename() cannot cross file systems. mkstemp puts the real name
  // into `temp`, which the rename and unlink below use.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file readable by its owner alone; other users may need to read the result.
  bool ok = fchmod(fd, 0644) == 0;
  // write() may take just part of the text, so `done` advances by what was accepted. An empty text
  // skips the loop and yields an empty file.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Closing can still report a full disk.
  ok = close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  // unlink may overwrite errno, which the callers print.
  const int error = errno;
  unlink(temp.c_str());
  errno = error;
  return false;
}

bool write_stats(const std::string& path, const Stats& stats) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  if (write_file_atomically(path, Json::writeString(builder, stats.json()) + "\n")) return true;
  log_error("cannot write the stats file " + path + ": " + std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string why;
  if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), options, why)) {
    log_error(why);
    return 2;
  }
  if (options.help) {
    std::cout << help_text();
    return 0;
  }
  if (options.list_signals) {
    list_signals();
    return 0;
  }
  Setup setup;
  std::vector<std::string> errors;
  if (!build_setup(options, setup, errors)) {
    for (const auto& e : errors) log_error(e);
    return 2;
  }
  std::vector<Unit> units;
  for (const auto& u : setup.units) {
    // Addresses are unique after build_setup, so units sharing a run seed still get different
    // seeds, the same ones on a rerun: with seed 1, unit 2 gets 0x5EED0003 and unit 3 gets
    // 0x5EED0002.
    units.emplace_back(u, setup.seed ^ (0x5EED0000ull + static_cast<std::uint64_t>(u.address)));
  }
  if (options.dump) {
    dump(units);
    return 0;
  }

  // One of the two is opened, the other stays null. Both are declared before the server, which
  // works on their descriptor, and so are destroyed after it.
  std::unique_ptr<Line> line;
  std::unique_ptr<TcpListener> listener;
  if (!options.tcp.empty() || !options.rtu_tcp.empty()) {
    listener = TcpListener::open(options.tcp.empty() ? options.rtu_tcp : options.tcp, why);
  } else {
    line = options.serial.device.empty() ? Line::open_pty(why)
                                         : Line::open_serial(options.serial, why);
  }
  if (!line && !listener) {
    log_error(why);
    return 1;
  }
  const std::string serving = listener ? listener->address() : line->path();

  bool link_made = false;
  // `line` is not null here: parse_options refuses --pty-link together with --tcp or --rtu-tcp.
  if (!options.pty_link.empty()) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling one left by an earlier run is found and
    // replaced too.
    if (lstat(options.pty_link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        log_error("--pty-link " + options.pty_link +
                  " exists and is not a symbolic link; left alone");
        return 2;
      }
      unlink(options.pty_link.c_str());
    }
    if (symlink(line->path().c_str(), options.pty_link.c_str()) != 0) {
      log_error("cannot link " + options.pty_link + ": " + std::strerror(errno));
      return 1;
    }
    link_made = true;
  }

  ServerOptions server_options;
  // --rtu-tcp is tested first because a listener exists in both TCP modes.
  server_options.transport = !options.rtu_tcp.empty() ? Transport::kRtuTcp
                             : listener               ? Transport::kTcp
                                                      : Transport::kRtu;
  server_options.turnaround_min_ms = options.turnaround_min_ms;
  server_options.turnaround_max_ms = options.turnaround_max_ms;
  server_options.seed = setup.seed;
  server_options.frame_gap_ms = options.frame_gap_ms;
  server_options.max_requests = options.max_requests;
  server_options.max_rounds = options.rounds;
  server_options.verbose = options.verbose;
  // Counters a script asked for and did not get make the run a failure.
  bool stats_lost = false;
  if (!options.stats_file.empty()) {
    // A failed write is remembered and the run goes on. The captured variables are declared before
    // the server and outlive it.
    server_options.on_stats_request = [&options, &stats_lost](const Stats& stats) {
      if (!write_stats(options.stats_file, stats)) stats_lost = true;
    };
  }
  const std::size_t fault_rules = setup.faults.size();
  Server server(listener ? listener->fd() : line->fd(), std::move(units),
                FaultInjector(setup.faults, setup.seed), server_options, line.get());
  // Set before the handlers are installed, so that the first signal already has somewhere to go.
  g_wake_fd = server.wake_fd();
  install_signals();

  // `units` has been moved into the server; the setup still holds addresses and origins.
  for (const auto& u : setup.units)
    log_line("unit " + std::to_string(u.address) + " from " + u.origin);
  if (fault_rules != 0) {
    log_line(std::to_string(fault_rules) + " fault rule(s), seed " + std::to_string(setup.seed));
  }
  if (!options.path_file.empty() && !write_file_atomically(options.path_file, serving + "\n")) {
    log_error("cannot write " + options.path_file + ": " + std::strerror(errno));
    if (link_made) unlink(options.pty_link.c_str());
    return 1;
  }
  log_line(!options.rtu_tcp.empty() ? "serving on rtu-tcp " + serving
           : listener               ? "serving on tcp " + serving
                                    : "serving on " + serving);

  int result = server.run();

  log_line(server.stats().line());
  if (!options.stats_file.empty() && !write_stats(options.stats_file, server.stats()))
    stats_lost = true;
  // A failure of the run itself keeps its own status; lost counters turn just a 0 into 1.
  if (stats_lost && result == 0) result = 1;
  if (link_made) unlink(options.pty_link.c_str());
  if (!options.path_file.empty()) unlink(options.path_file.c_str());
  return result;
}
