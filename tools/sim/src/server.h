// The serving loop: takes requests off the line (Modbus-RTU frames) or off
// Modbus TCP connections, lets the addressed unit answer, and injects faults
// on the way back.
#pragma once

#include <json/value.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "faults.h"
#include "line.h"
#include "rng.h"
#include "unit.h"

namespace tarvex_sim {

struct Stats {
  std::uint64_t requests = 0;         // frames for served units, broadcasts included
  std::uint64_t replies = 0;          // answers sent as the unit means them
  std::uint64_t exceptions = 0;       // of those, the unit's own exception answers
  std::uint64_t rounds = 0;           // reads from the round's first register
  std::uint64_t rounds_complete = 0;  // reads of the round's last block
  std::uint64_t foreign = 0;          // frames for or from addresses nobody here serves
  std::uint64_t bad_frames = 0;       // CRC errors, unfinished frames
  std::uint64_t write_failures = 0;   // answers the line would not take
  std::array<std::uint64_t, kFaultKindCount> faults{};

  std::string line() const;
  Json::Value json() const;
};

enum class Transport {
  kRtu,  // the descriptor is a serial line or pseudo-terminal
  kTcp,  // the descriptor is a listening socket; each connection speaks MBAP
  // The descriptor is a listening socket; one connection at a time carries RTU frames,
  // CRC included, as a serial-to-Ethernet server in transparent mode passes them on.
  kRtuTcp,
};

// The largest Modbus TCP ADU: the 7-byte MBAP header and 253 bytes of PDU.
constexpr std::size_t kMaxTcpAdu = 260;
// Connections served at once; more are closed as soon as they are accepted.
constexpr std::size_t kMaxTcpClients = 16;

struct ServerOptions {
  Transport transport = Transport::kRtu;
  int frame_gap_ms = 50;           // silence that ends an unfinished or unknown frame
  int write_timeout_ms = 1000;     // an answer nobody reads is dropped after this
  std::uint64_t max_requests = 0;  // stop after this many requests; 0: never
  std::uint64_t max_rounds = 0;    // stop after this many complete rounds; 0: never
  bool verbose = false;            // one line per request
  // The unit's time to answer each request, drawn from min..max milliseconds.
  int turnaround_min_ms = 0;
  int turnaround_max_ms = 0;
  std::uint64_t seed = 1;  // for the turnaround drawn
  // Called, besides printing the stats line, when the counters are asked for.
  std::function<void(const Stats&)> on_stats_request;
};

class Server {
 public:
  // `fd` is the line's descriptor, or the listening socket for kTcp
  // (non-blocking either way); `line`, when given, is asked to drain before
  // run() returns.
  Server(int fd, std::vector<Unit> units, FaultInjector faults, ServerOptions options,
         const Line* line = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until request_stop(), a limit, or a line failure. Returns 0 when
  // stopped or at a limit, 1 when the line failed.
  int run();

  // Both are safe from another thread and from a signal handler.
  void request_stop();
  void request_stats();
  // Write end of the wake-up pipe: 's' stops, 'p' prints the stats line.
  int wake_fd() const { return wake_write_; }

  // Read after run() has returned, or from the serving thread.
  const Stats& stats() const { return stats_; }
  // Bytes held for RTU framing (the buffer's capacity).
  std::size_t input_capacity() const { return rx_.capacity(); }
  const Unit* unit(int address) const;

  // What to put on the line for one request.
  struct Outcome {
    std::vector<std::uint8_t> bytes;
    int delay_ms = 0;
    int repeat_after_ms = -1;  // >= 0: the same bytes again this much later
  };
  // One complete, CRC-checked RTU frame.
  Outcome handle_frame(const std::uint8_t* frame, std::size_t size);
  // One complete Modbus TCP ADU (MBAP header and PDU).
  Outcome handle_adu(const std::uint8_t* adu, std::size_t size);

 private:
  struct TcpClient {
    int fd = -1;
    std::string peer;
    std::vector<std::uint8_t> rx;
  };

  // Serves RTU frames on fd_ until stopped (0), the line fails (1) or, on a connection,
  // the peer closes it (2).
  int run_rtu();
  int run_tcp();
  int run_rtu_tcp();
  // Sends the repeats that are due; the milliseconds until the next one, or -1.
  int send_due_repeats();
  Outcome serve(
      const Request& req,
      const std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>& frame);
  bool wait_interruptible(int ms);
  void drain_wake();
  bool send(int fd, const std::vector<std::uint8_t>& bytes);
  // Sends an outcome with its delay and repeat; false when stopped meanwhile.
  bool deliver(int fd, const Outcome& out);
  bool limits_reached() const;
  void skip_answer(std::size_t length);
  // Serves what frames in the receive buffer; `quiet`: the line has been
  // quiet for a frame gap, so nothing more belongs to what is there.
  void take_frames(bool quiet);
  void drop_unframeable();
  void accept_clients();
  void take_adus(TcpClient& client);
  void close_client(TcpClient& client, const std::string& why);
  void close_clients();

  int fd_;
  std::vector<Unit> units_;
  std::map<int, std::size_t> by_address_;
  FaultInjector faults_;
  ServerOptions options_;
  const Line* line_;
  Stats stats_;
  std::vector<std::uint8_t> rx_;
  bool draining_ = false;
  std::vector<TcpClient> clients_;
  // A repeat goes out on its own time, as a second path on the bus would send it,
  // while the unit goes on answering.
  struct Repeat {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Repeat> repeats_;
  std::chrono::steady_clock::time_point last_input_{};
  Rng turnaround_rng_{1};
  std::atomic<bool> stop_{false};
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace tarvex_sim
