/*
 * Answers Modbus requests for simulated units over a serial line, over RTU frames on one TCP
 * connection at a time, or over several Modbus TCP connections. A poll loop for the transport
 * gathers bytes in a receive buffer and cuts whole requests out of it. Each goes through one
 * shared path that finds the unit, picks a fault, counts and returns an Outcome. The Outcome is
 * sent with its delays before the limits are checked, so the request that reaches a limit is still
 * answered. Serving runs in one thread; others reach it through a stop flag and a pipe polled
 * beside the descriptors.
 */
#include "server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log.h"
#include "tcp.h"

namespace tarvex_sim {
namespace {

// Keeps the low 16 bits, so the text is six characters and fits the buffer with its terminator:
// 0x1002A prints as 0x002A.
std::string hex16(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

std::string describe_request(const Request& r) {
  switch (r.function) {
    case kReadHoldingRegisters: return "read " + hex16(r.start) + " x" + std::to_string(r.count);
    case kWriteSingleRegister:
      // An empty value list prints as 0x0000 instead of being indexed.
      return "write " + hex16(r.start) + " = " + hex16(r.values.empty() ? 0 : r.values[0]);
    case kWriteMultipleRegisters: return "write " + hex16(r.start) + " x" + std::to_string(r.count);
    default: return "function " + std::to_string(r.function);
  }
}

}  // namespace

std::string Stats::line() const {
  std::string s =
      "stats requests=" + std::to_string(requests) + " replies=" + std::to_string(replies) +
      " exceptions=" + std::to_string(exceptions) + " rounds=" + std::to_string(rounds) +
      " rounds_complete=" + std::to_string(rounds_complete) +
      " foreign=" + std::to_string(foreign) + " bad_frames=" + std::to_string(bad_frames) +
      " write_failures=" + std::to_string(write_failures);
  // The index is the FaultKind value, the same one serve() counts under, so names and counters
  // stay paired. Kinds that have not fired print as 0.
  for (std::size_t k = 0; k < kFaultKindCount; ++k) {
    s += std::string(" fault_") + fault_kind_name(static_cast<FaultKind>(k)) + "=" +
         std::to_string(faults[k]);
  }
  return s;
}

Json::Value Stats::json() const {
  Json::Value v(Json::objectValue);
  v["requests"] = Json::UInt64(requests);
  v["replies"] = Json::UInt64(replies);
  v["exceptions"] = Json::UInt64(exceptions);
  v["rounds"] = Json::UInt64(rounds);
  v["rounds_complete"] = Json::UInt64(rounds_complete);
  v["foreign"] = Json::UInt64(foreign);
  v["bad_frames"] = Json::UInt64(bad_frames);
  v["write_failures"] = Json::UInt64(write_failures);
  // The fault counters get an object of their own, keyed by kind name, where the text line uses a
  // fault_ prefix.
  Json::Value f(Json::objectValue);
  for (std::size_t k = 0; k < kFaultKindCount; ++k) {
    f[fault_kind_name(static_cast<FaultKind>(k))] = Json::UInt64(faults[k]);
  }
  v["faults"] = f;
  return v;
}

Server::Server(int fd, std::vector<Unit> units, FaultInjector faults, ServerOptions options,
               const Line* line)
    : fd_(fd),
      units_(std::move(units)),
      faults_(std::move(faults)),
      options_(options),
      line_(line),
      turnaround_rng_(options.seed ^ 0x7A2Full) {
  // Addresses map to indexes in units_. When two units have the same address, the later one takes
  // the entry and the earlier one is reached by broadcasts alone.
  for (std::size_t i = 0; i < units_.size(); ++i) by_address_[units_[i].address()] = i;
  int p[2] = {-1, -1};
  // Both ends are non-blocking: drain_wake() reads until the pipe is empty and would hang on a
  // blocking one, and a writer in a signal handler must not stall on a full pipe. If the call
  // fails, both ends stay -1 and run() refuses to start.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = p[0];
    wake_write_ = p[1];
  }
}

// The descriptor passed to the constructor is not closed here; it stays with the caller.
Server::~Server() {
  for (auto& c : clients_) {
    if (c.fd >= 0) close(c.fd);
  }
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

// The pointer leads into units_, so it must not outlive the server. An unknown address gives
// nullptr.
const Unit* Server::unit(int address) const {
  const auto it = by_address_.find(address);
  return it == by_address_.end() ? nullptr : &units_[it->second];
}

// The flag is set before the byte is written, so a poll woken by the byte finds it set. A byte
// that does not fit into a full pipe is no loss, because the bytes already there wake the poll.
void Server::request_stop() {
  stop_ = true;
  const char c = 's';
  [[maybe_unused]] const auto n = write(wake_write_, &c, 1);
}

// Leaves just a byte behind: the serving thread prints the counters in drain_wake(), so they are
// not read from the caller's thread.
void Server::request_stats() {
  const char c = 'p';
  [[maybe_unused]] const auto n = write(wake_write_, &c, 1);
}

void Server::drain_wake() {
  char buf[64];
  ssize_t n = 0;
  // Reads on until the pipe is empty. Each 'p' is honoured, so three waiting requests print three
  // lines, and 's' sets the flag for writers that use wake_fd() directly.
  while ((n = read(wake_read_, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 's') stop_ = true;
      if (buf[i] == 'p') {
        log_line(stats_.line());
        if (options_.on_stats_request) options_.on_stats_request(stats_);
      }
    }
  }
}

// True when the time is up, false when a stop came first. The line and the clients are not polled
// here, so new requests stay in the kernel until the wait ends, while queued repeats still go out
// on time.
bool Server::wait_interruptible(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_) {
    // Worked out anew in each pass, since a stats request, a due repeat or a signal can end poll()
    // early.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int repeat_in = send_due_repeats();
    const int wait = repeat_in >= 0 ? std::min<int>(repeat_in, static_cast<int>(left.count()))
                                    : static_cast<int>(left.count());
    pollfd p{wake_read_, POLLIN, 0};
    if (poll(&p, 1, wait) > 0) drain_wake();
  }
  return false;
}

// Repeats go to whatever fd_ is at this moment, so the list must be emptied before fd_ changes its
// meaning. It is not sorted by due time, hence the full scan for the earliest.
int Server::send_due_repeats() {
  const auto now = std::chrono::steady_clock::now();
  int next = -1;
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (it->due <= now) {
      send(fd_, it->bytes);
      it = repeats_.erase(it);
      continue;
    }
    const auto in = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count();
    // The cast drops the fraction, so one is added to keep poll() from waking before the repeat is
    // due: 2.4 ms left gives 3.
    const int ms = static_cast<int>(in) + 1;
    if (next < 0 || ms < next) next = ms;
    ++it;
  }
  return next;
}

// Carries on through partial writes; the timeout bounds the whole answer, not each write. Giving
// up may leave the peer with a cut-off answer, but serving goes on, because deliver() does not
// look at the result.
bool Server::send(int fd, const std::vector<std::uint8_t>& bytes) {
  const bool socket = options_.transport != Transport::kRtu;
  std::size_t done = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.write_timeout_ms);
  while (done < bytes.size()) {
    // A client that went away must not take the process with it (SIGPIPE).
    const ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                             : write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A full buffer or a signal is worth another try until the deadline; other errors end the
    // attempt at once.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  if (done == bytes.size()) return true;
  ++stats_.write_failures;
  log_error("the line took " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
            " bytes of an answer; the rest is dropped");
  return false;
}

// False means a stop arrived during a wait, with the answer or its repeat unsent; a failed write
// still gives true. A repeat_after_ms of 0 sends the second copy directly behind the first.
bool Server::deliver(int fd, const Outcome& out) {
  if (out.delay_ms > 0 && !wait_interruptible(out.delay_ms)) return false;
  // Silence counts as delivered, so the caller goes on to the next request.
  if (out.bytes.empty()) return true;
  send(fd, out.bytes);
  if (out.repeat_after_ms < 0) return true;
  // A queued repeat carries no descriptor and goes to fd_, which is the listening socket under
  // kTcp. There the wait happens below instead, and holds up the other connections as well.
  if (options_.transport != Transport::kTcp && out.repeat_after_ms > 0) {
    repeats_.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(out.repeat_after_ms),
         out.bytes});
    return true;
  }
  if (out.repeat_after_ms > 0 && !wait_interruptible(out.repeat_after_ms)) return false;
  send(fd, out.bytes);
  return true;
}

// serve() works on bare PDUs and gets the framing as a callback, which is what lets RTU and Modbus
// TCP share it. The lambda borrows req, which lives until serve() returns.
Server::Outcome Server::handle_frame(const std::uint8_t* frame, std::size_t size) {
  const Request req = parse_request(frame, size);
  return serve(req,
               [&req](const std::vector<std::uint8_t>& pdu) { return make_frame(req.unit, pdu); });
}

Server::Outcome Server::handle_adu(const std::uint8_t* adu, std::size_t size) {
  // Seven header bytes and a function code are the least that can be parsed; anything shorter gets
  // no answer and is not counted.
  if (size < 8) return {};
  const Request req = parse_pdu(adu[6], adu + 7, size - 7);
  // The answer carries the request's transaction id back.
  return serve(req, [adu](const std::vector<std::uint8_t>& pdu) {
    // The length covers the unit id and the PDU: a 5-byte PDU gives length 6 and 12 bytes in all.
    // Bytes 2 and 3, the protocol id, keep the zeros the vector starts with.
    const std::size_t length = pdu.size() + 1;
    std::vector<std::uint8_t> out(7 + pdu.size());
    out[0] = adu[0];
    out[1] = adu[1];
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length & 0xFF);
    out[6] = adu[6];
    std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
    return out;
  });
}

// The fault is chosen before the unit runs, because a refusal must leave the unit untouched. Under
// the other faults the unit does serve the request, so a write is handed to it even when its
// answer is then altered. Broadcasts and unknown addresses return before any fault is considered.
Server::Outcome Server::serve(
    const Request& req,
    const std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>& frame) {
  if (req.unit == kBroadcastAddress) {
    // Broadcast writes reach every unit and are never answered.
    if (req.function == kWriteSingleRegister || req.function == kWriteMultipleRegisters) {
      // Counted once however many units take the write, and it counts towards max_requests. Other
      // broadcast functions are dropped uncounted.
      ++stats_.requests;
      for (auto& u : units_) u.serve(req);
      if (options_.verbose) log_line("broadcast " + describe_request(req));
    }
    return {};
  }
  const auto it = by_address_.find(req.unit);
  if (it == by_address_.end()) {
    ++stats_.foreign;
    if (options_.verbose)
      log_line("unit " + std::to_string(req.unit) + " is not served here; ignored");
    return {};
  }
  Unit& unit = units_[it->second];
  ++stats_.requests;
  const bool is_read = req.function == kReadHoldingRegisters;
  // The round begins before the unit serves, so this read is already answered from the new round.
  // The start address alone decides, and a fault on the answer does not undo it.
  if (is_read && req.start == kRoundStartRegister) {
    unit.begin_round();
    ++stats_.rounds;
  }
  // Counted as the read arrives, so a last block whose answer is faulted still counts towards
  // max_rounds.
  if (is_read && req.start == kRoundEndRegister) ++stats_.rounds_complete;

  // The counter has already been raised, so the first request is number 1 to the fault rules.
  const FaultRule* rule = faults_.choose({stats_.requests, req.unit, req.function, req.start});
  Outcome out;
  std::string note;
  if (rule != nullptr && rule->kind == FaultKind::kException) {
    // The unit refuses: a write is not carried out.
    out.bytes = frame(exception_pdu(req.function, static_cast<std::uint8_t>(rule->exception_code)));
  } else {
    const auto pdu = unit.serve(req);
    const auto reply = frame(pdu);
    if (rule == nullptr) {
      out.bytes = reply;
      ++stats_.replies;
      // Modbus marks an exception with the high bit of the function code, and the code follows:
      // 0x83 0x02 is a refused register read with code 2.
      if (pdu[0] & 0x80) {
        ++stats_.exceptions;
        note = " -> exception " + std::to_string(pdu[1]);
      }
    } else {
      out.bytes = faults_.shape(*rule, reply, req.unit, req.function);
      // One rule field has two uses: the wait before the answer, or the gap before its second
      // copy.
      if (rule->kind == FaultKind::kDelay) out.delay_ms = rule->delay_ms;
      if (rule->kind == FaultKind::kDuplicate) out.repeat_after_ms = rule->delay_ms;
    }
  }
  // The turnaround is added to a fault's delay, and applies when there is something to send. With
  // 5 to 8 ms the spread is 3, and a draw of 0.5 gives 5 + int(0.5 * 4) = 7; the + 1 puts the
  // maximum itself within reach.
  if (!out.bytes.empty() && options_.turnaround_max_ms > 0) {
    const int spread = options_.turnaround_max_ms - options_.turnaround_min_ms;
    out.delay_ms +=
        options_.turnaround_min_ms + static_cast<int>(turnaround_rng_.uniform() * (spread + 1));
  }
  if (rule != nullptr) {
    ++stats_.faults[static_cast<std::size_t>(rule->kind)];
    note = std::string(" -> fault ") + fault_kind_name(rule->kind);
  }
  if (options_.verbose) {
    log_line("#" + std::to_string(stats_.requests) + " unit " + std::to_string(req.unit) + " " +
             describe_request(req) + note);
  }
  return out;
}

// The unit address is the first byte of the buffer, so it must be logged before the erase.
void Server::skip_answer(std::size_t length) {
  ++stats_.foreign;
  if (options_.verbose)
    log_line("answer of unit " + std::to_string(rx_[0]) + " on the bus; ignored");
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(length));
}

// Rounds are measured by rounds_complete, so a round that has merely begun does not stop the run.
bool Server::limits_reached() const {
  return (options_.max_requests != 0 && stats_.requests >= options_.max_requests) ||
         (options_.max_rounds != 0 && stats_.rounds_complete >= options_.max_rounds);
}

void Server::drop_unframeable() {
  // Lost framing: drop everything until the line has been quiet for a frame
  // gap, as a unit does, and wait for the master to ask again.
  ++stats_.bad_frames;
  if (options_.verbose)
    log_line("dropped " + std::to_string(rx_.size()) + " bytes that frame as nothing");
  rx_.clear();
  // While this is set, run_rtu() reads input and throws it away; it clears the flag after the
  // quiet gap.
  draining_ = true;
}

// One read can bring several frames, so the buffer is judged again after each. An unfinished frame
// stays in rx_ for the next read or for the call made once the line is quiet.
void Server::take_frames(bool quiet) {
  while (!rx_.empty() && !stop_) {
    const FrameVerdict verdict = judge_frame(rx_.data(), rx_.size(), quiet);
    switch (verdict.kind) {
      case FrameVerdict::kRequest: {
        const Outcome out = handle_frame(rx_.data(), verdict.length);
        // Taken out before deliver(), which may return early on a stop; the outcome owns its
        // bytes, so nothing points into rx_ any more.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(verdict.length));
        if (!deliver(fd_, out)) return;
        if (limits_reached()) {
          stop_ = true;
          return;
        }
        break;
      }
      case FrameVerdict::kForeignAnswer: skip_answer(verdict.length); break;
      case FrameVerdict::kNeedMore: return;
      case FrameVerdict::kUnframeable: drop_unframeable(); return;
    }
  }
}

int Server::run() {
  if (wake_read_ < 0) {
    log_error("cannot create the wake-up pipe");
    return 1;
  }
  const int result = options_.transport == Transport::kTcp      ? run_tcp()
                     : options_.transport == Transport::kRtuTcp ? run_rtu_tcp()
                                                                : run_rtu();
  // Done after a failure as well as after a stop.
  if (line_ != nullptr) line_->drain_output(1000);
  return result;
}

int Server::run_rtu() {
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const bool pending = !rx_.empty() || draining_;
    const int repeat_in = send_due_repeats();
    // With bytes pending or being discarded, a timeout marks the end of a frame; otherwise the
    // loop just idles for up to a second. A repeat can shorten the wait, so a timeout alone does
    // not prove that the gap has passed.
    int wait = pending ? options_.frame_gap_ms : 1000;
    if (repeat_in >= 0 && repeat_in < wait) wait = repeat_in;
    const int rc = poll(fds, 2, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log_error(std::string("waiting on the line failed: ") + std::strerror(errno));
      return 1;
    }
    if (fds[1].revents & POLLIN) drain_wake();
    if (stop_) break;
    if (rc == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // A wake for a repeat is not yet the frame gap of silence.
      if (rc == 0 && pending &&
          std::chrono::steady_clock::now() - last_input_ <
              std::chrono::milliseconds(options_.frame_gap_ms))
        continue;
      // Leftover bytes get a last chance to be served as a frame. The swap then releases the
      // buffer's memory, which clear() would keep.
      if (rc == 0 && pending) {
        // The line went quiet.
        take_frames(true);
        // Nothing of a burst of noise stays behind once the line is quiet.
        std::vector<std::uint8_t>().swap(rx_);
        draining_ = false;
      }
      continue;
    }
    std::uint8_t buf[512];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      // Set for discarded bytes too, so the silence is measured from the last of the noise.
      last_input_ = std::chrono::steady_clock::now();
      if (!draining_) rx_.insert(rx_.end(), buf, buf + n);
      take_frames(false);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A peer that hangs up ends its own connection, and 2 lets run_rtu_tcp() accept the next one.
    // On a serial line the same event is a failure.
    if (options_.transport == Transport::kRtuTcp && (n == 0 || errno == ECONNRESET)) return 2;
    log_error(n == 0 ? std::string("the line was closed")
                     : std::string("reading the line failed: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

int Server::run_rtu_tcp() {
  const int listener = fd_;
  int result = 0;
  while (!stop_) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int rc = poll(fds, 2, 1000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log_error(std::string("waiting for connections failed: ") + std::strerror(errno));
      result = 1;
      break;
    }
    if (fds[1].revents & POLLIN) drain_wake();
    if (stop_ || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int client =
        accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The peer may have gone again since the poll, so go back to waiting.
    if (client < 0) continue;
    const std::string peer = socket_address_text(reinterpret_cast<const sockaddr*>(&addr), len);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.verbose) log_line("connection from " + peer);
    // One connection is the serial line while it lasts; others wait in the backlog.
    fd_ = client;
    rx_.clear();
    draining_ = false;
    const int served = run_rtu();
    // A repeat still queued here would go out to the next connection.
    repeats_.clear();
    fd_ = listener;
    close(client);
    if (options_.verbose || served == 1) log_line("connection from " + peer + " closed");
    // 1 ends the run, 2 goes back for the next connection, and 0 comes with stop_ set, which ends
    // the loop.
    if (served == 1) {
      result = 1;
      break;
    }
  }
  return result;
}

// Accepts until nothing is waiting, which relies on a non-blocking listener: a blocking one would
// hang the server here. An unexpected error is logged, and the existing clients are still served.
void Server::accept_clients() {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd =
        accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        log_error(std::string("accepting a connection failed: ") + std::strerror(errno));
      }
      return;
    }
    const std::string peer = socket_address_text(reinterpret_cast<const sockaddr*>(&addr), len);
    // A connection over the limit is accepted and then closed, so the peer learns at once instead
    // of waiting in the backlog.
    if (clients_.size() >= kMaxTcpClients) {
      log_line("connection from " + peer + " refused: " + std::to_string(kMaxTcpClients) +
               " already served");
      close(fd);
      continue;
    }
    // Each answer leaves at once, as one segment.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.verbose) log_line("connection from " + peer);
    clients_.push_back({fd, peer, {}});
  }
}

// Marks the client with fd -1 but leaves it in clients_, because callers hold a reference to it or
// are iterating; they erase it afterwards. A second call does nothing.
void Server::close_client(TcpClient& client, const std::string& why) {
  if (client.fd < 0) return;
  if (options_.verbose || !why.empty()) {
    log_line("connection from " + client.peer + " closed" + (why.empty() ? "" : ": " + why));
  }
  close(client.fd);
  client.fd = -1;
  std::vector<std::uint8_t>().swap(client.rx);
}

// A read may end in the middle of a request or bring several, so whole ones are served in turn and
// the rest waits in the client's own buffer. Seven bytes are the full header.
void Server::take_adus(TcpClient& client) {
  while (!stop_ && client.fd >= 0 && client.rx.size() >= 7) {
    const unsigned protocol = (client.rx[2] << 8) | client.rx[3];
    const unsigned length = (client.rx[4] << 8) | client.rx[5];
    // The length counts the unit id and the PDU: 2 to 254 bytes.
    if (protocol != 0 || length < 2 || length > kMaxTcpAdu - 6) {
      ++stats_.bad_frames;
      // Nothing tells where the next request begins, so the connection ends.
      close_client(client, "not Modbus TCP framing");
      return;
    }
    // The length does not count the six bytes up to and including itself: a register read has
    // length 6 and takes 12 bytes.
    const std::size_t total = 6 + length;
    if (client.rx.size() < total) return;
    const Outcome out = handle_adu(client.rx.data(), total);
    client.rx.erase(client.rx.begin(), client.rx.begin() + static_cast<std::ptrdiff_t>(total));
    if (!deliver(client.fd, out)) return;
    if (limits_reached()) {
      stop_ = true;
      return;
    }
  }
}

void Server::close_clients() {
  // Half-close, then close once the client has taken everything it was sent.
  // Closing with a request of the client's unread would reset the connection
  // and could take the last answer with it, so input is read away first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  // The one-second deadline is shared by all clients, not given to each.
  for (auto& c : clients_) shutdown(c.fd, SHUT_WR);
  while (!clients_.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : clients_) {
      std::uint8_t buf[512];
      ssize_t n = 0;
      // The input is dropped. Afterwards n is 0 if the client has closed, or negative with errno
      // telling an empty socket from a real error.
      while ((n = read(c.fd, buf, sizeof buf)) > 0) {
      }
      int unsent = 0;
      const bool gone =
          n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      // On a Linux TCP socket TIOCOUTQ gives the bytes the peer has not yet acknowledged, so 0
      // means the last answer has arrived. If the queue cannot be asked, there is nothing to wait
      // for.
      if (gone || ioctl(c.fd, TIOCOUTQ, &unsent) != 0 || unsent == 0) close_client(c, "");
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const TcpClient& c) { return c.fd < 0; }),
                   clients_.end());
    if (!clients_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& c : clients_) close_client(c, "");
  clients_.clear();
}

int Server::run_tcp() {
  int result = 0;
  std::vector<pollfd> fds;
  while (!stop_) {
    // Rebuilt in each pass: slot 0 is the listener, slot 1 the wake pipe, and client i sits at i +
    // 2. That pairing holds because clients_ is not resized until the loop over the clients is
    // done.
    fds.assign({{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}});
    for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    const int rc = poll(fds.data(), fds.size(), 1000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log_error(std::string("waiting for connections failed: ") + std::strerror(errno));
      result = 1;
      break;
    }
    if (fds[1].revents & POLLIN) drain_wake();
    if (stop_) break;
    // Clients accepted now are looked at in the next pass.
    const std::size_t polled = fds.size() - 2;
    for (std::size_t i = 0; i < polled && !stop_; ++i) {
      TcpClient& client = clients_[i];
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::uint8_t buf[512];
      // One read per client and pass. What does not fit stays readable and poll() reports it
      // again, so a busy client leaves the others their turn.
      const ssize_t n = read(client.fd, buf, sizeof buf);
      if (n > 0) {
        client.rx.insert(client.rx.end(), buf, buf + n);
        take_adus(client);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_client(client, n == 0 ? "" : std::strerror(errno));
      }
    }
    // Erased before accepting, so a slot freed in this pass can be taken right away.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const TcpClient& c) { return c.fd < 0; }),
                   clients_.end());
    if (fds[0].revents & POLLIN) accept_clients();
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      log_error("the listening socket failed");
      result = 1;
      break;
    }
  }
  close_clients();
  return result;
}

}  // namespace tarvex_sim
