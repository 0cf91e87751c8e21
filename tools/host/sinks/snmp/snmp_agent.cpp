// The SNMP output on net-snmp's agent library, as an AgentX subagent. net-snmp keeps its
// state in the process and is not thread-safe, so every call into it is made on the
// subagent's own thread; and as its subagent does not come back in full after a shutdown,
// one output runs once a process.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "snmp_sink.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

namespace bench {

namespace {

constexpr const char* kAppName = "tarvex-host";
// Set by the first start() and not cleared again, even if that start fails later on.
std::atomic<bool> g_used{false};

std::vector<oid> to_oids(const snmp::Oid& o) { return std::vector<oid>(o.begin(), o.end()); }

// SNMP sub-identifiers have 32 bits, so narrowing net-snmp's wider oid loses nothing.
snmp::Oid from_oids(const oid* name, std::size_t length) {
    snmp::Oid out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint32_t>(name[i]);
    return out;
}

// Has to agree with with_value(): net-snmp reads the bytes that one hands over by the type given
// here.
u_char asn_type(const snmp::Cell& c) {
    switch (c.type) {
        case snmp::Cell::Type::Integer: return ASN_INTEGER;
        case snmp::Cell::Type::Gauge: return ASN_GAUGE;
        case snmp::Cell::Type::Counter: return ASN_COUNTER;
        case snmp::Cell::Type::Ticks: return ASN_TIMETICKS;
        case snmp::Cell::Type::Octets: return ASN_OCTET_STR;
        case snmp::Cell::Type::ObjectId: return ASN_OBJECT_ID;
    }
    return ASN_NULL;
}

// Calls `with` with the value's bytes as net-snmp takes them.
template <class F>
void with_value(const snmp::Cell& c, F&& with) {
    switch (c.type) {
        case snmp::Cell::Type::Integer: {
            // net-snmp takes an INTEGER as a long and the unsigned types as a u_long, whatever the
            // width of the cell's number. The local lives only while `with` runs, so `with` must
            // copy it.
            const long v = static_cast<long>(c.number);
            with(&v, sizeof v);
            return;
        }
        case snmp::Cell::Type::Gauge:
        case snmp::Cell::Type::Counter:
        case snmp::Cell::Type::Ticks: {
            const u_long v = static_cast<u_long>(c.number);
            with(&v, sizeof v);
            return;
        }
        case snmp::Cell::Type::Octets: with(c.text.data(), c.text.size()); return;
        case snmp::Cell::Type::ObjectId: {
            const auto o = to_oids(c.oid);
            // The length is in bytes, not sub-identifiers: 9 of them at 8 bytes each make 72.
            with(o.data(), o.size() * sizeof(oid));
            return;
        }
    }
}

// Joins the host's threads to the subagent's. report() and host_call() only merge what they are
// given into pending_ under mutex_ and write a byte to a pipe; run(), on thread_, swaps the
// updates out, applies them to mib_ and answers the master agent from it. As only that thread
// touches mib_ once it runs, the tables need no lock. start() waits on cv_ for the first
// connection or a failed init().
class SnmpSink final : public Sink {
public:
    explicit SnmpSink(SnmpOptions options) : options_(std::move(options)) {}
    ~SnmpSink() override { finish(); }

    std::string name() const override { return "snmp"; }

    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override {
        // Tested and set in one step, so of two sinks started together one is refused.
        if (g_used.exchange(true)) {
            error = "--snmp-agentx: net-snmp's subagent starts once a process";
            return false;
        }
        // With an empty function in its place, print_ can be called without a test.
        print_ = context.print ? context.print : [](const std::string&) {};
        figures_ = context.figures;
        if (figures_) {
            figures_->describe("tarvex_snmp_master_connected", HostFigures::Type::Gauge,
                               "1 while the SNMP subagent is joined to the master agent");
            figures_->describe("tarvex_snmp_notifications_total", HostFigures::Type::Counter,
                               "Notifications the SNMP subagent sent through the master agent");
            figures_->set("tarvex_snmp_master_connected", {}, 0);
        }
        // The tables, the slots and the pipe must be ready before host calls are listened to and
        // the thread starts, as both use them at once.
        mib_ = std::make_unique<snmp::Mib>(devices, options_.signals, options_.update_rate_ms);
        pending_.assign(devices.size(), snmp::DeviceUpdate{});
        // A report names its device by index, a host call by data id; this maps the second to the
        // first.
        for (std::size_t i = 0; i < devices.size(); ++i) slots_[devices[i].data_id] = i;
        int fds[2];
        // Non-blocking at both ends: run() reads until the pipe is empty and must not hang there,
        // and wake() must not hang on a full one.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::string("snmp: ") + std::strerror(errno);
            return false;
        }
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        if (context.listen_host_calls)
            context.listen_host_calls([this](const HostCall& c) { host_call(c); });
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        // Running out of time is no error: start() then succeeds, and master() prints a line when
        // the master agent answers.
        cv_.wait_for(lock, options_.connect_wait, [this] { return connected_ || failed_init_; });
        // Set under the same lock that connected_ is read with, so a first join is told either by
        // start() or by master(), not by both.
        start_done_ = true;
        const bool failed = failed_init_;
        const bool connected = connected_;
        lock.unlock();
        if (failed) {
            // Joins the thread, which still has its shutdown() to do, before its error text is
            // read.
            finish();
            error = "--snmp-agentx " + options_.agentx_socket + ": " + init_error_;
            return false;
        }
        const std::string what = std::to_string(devices.size()) +
                                 " device(s) (ENTITY-MIB, ENTITY-SENSOR-MIB, TARVEX-ORI-MIB at " +
                                 snmp::oid_text(snmp::tarvex_mib()) + ")";
        if (connected)
            print_("snmp: serving " + what + " through the master agent at " +
                   options_.agentx_socket + "\n");
        else
            print_("snmp: no master agent at " + options_.agentx_socket + " yet; serving " +
                   what + " once it answers (tried every " +
                   std::to_string(options_.ping_seconds) + " s)\n");
        return true;
    }

    void report(const RoundReport& r) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A device outside the list given to start() is ignored.
            if (r.device >= pending_.size()) return;
            snmp::DeviceUpdate& p = pending_[r.device];
            // A newer report replaces one not taken yet, but the round counts below add up: a
            // completed and a failed round between two passes leave 1 and 1, with the document of
            // the later. Rules set by host_call() stay as they are.
            p.has_report = true;
            p.kind = r.kind;
            p.completed = r.completed();
            p.failure = r.failure;
            p.at = r.at;
            p.document = r.document;
            if (r.kind == ReportKind::Round) ++(p.completed ? p.completed_rounds : p.failed_rounds);
            dirty_ = true;
        }
        // After the lock is released, so the woken thread does not run straight into it.
        wake();
    }

    void stop() override { finish(); }

private:
    // What handle() finds behind its handler. net-snmp keeps a pointer to it, so it must not move
    // while registered; hence the fixed array registrations_.
    struct Registration {
        SnmpSink* sink = nullptr;
        snmp::Subtree subtree = snmp::Subtree::TarvexObjects;
        netsnmp_handler_registration* handle = nullptr;
    };

    void host_call(const HostCall& c) {
        if (std::strcmp(c.call, "DoBatchCheckThreshold") != 0 || !c.args) return;
        // Copied before taking mutex_, which keeps a large rule set from holding up report().
        auto rules = std::make_shared<const Json::Value>((*c.args)["rules"]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = slots_.find(c.data_id);
            if (it == slots_.end()) return;
            pending_[it->second].rules = std::move(rules);
            dirty_ = true;
        }
        wake();
    }

    void wake() {
        const char b = 1;
        // The result can be ignored: if the pipe is full, the bytes in it already wake the thread.
        if (wake_write_ >= 0) (void)!write(wake_write_, &b, 1);
    }

    void finish() {
        if (thread_.joinable()) {
            // Before wake(): the other way round, the thread could swallow the byte, see no stop
            // and go back to waiting.
            stopping_ = true;
            wake();
            thread_.join();
        }
        // Closed only after the join, since run() selects on the read end. The -1 makes a second
        // finish(), from stop() and then the destructor, do nothing.
        for (int* fd : {&wake_read_, &wake_write_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    // net-snmp calls this from within run(), with a chain of requests for one subtree. Each gets
    // its own answer or error, so one bad name does not spoil the others and the return value is
    // success throughout. GETBULK does not arrive here: for a handler that does not declare it,
    // the agent turns it into GETNEXT requests.
    static int handle(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                      netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
        const auto* reg = static_cast<const Registration*>(handler->myvoid);
        const snmp::Mib& mib = *reg->sink->mib_;
        for (netsnmp_request_info* r = requests; r; r = r->next) {
            if (r->processed) continue;
            netsnmp_variable_list* vb = r->requestvb;
            const snmp::Oid asked = from_oids(vb->name, vb->name_length);
            snmp::Cell cell;
            switch (info->mode) {
                case MODE_GET:
                    if (!mib.get(asked, cell)) {
                        netsnmp_set_request_error(info, r, SNMP_NOSUCHINSTANCE);
                        break;
                    }
                    with_value(cell, [&](const void* v, std::size_t n) {
                        snmp_set_var_typed_value(vb, asn_type(cell), v, n);
                    });
                    break;
                case MODE_GETNEXT: {
                    snmp::Oid name;
                    // Nothing further here: the agent goes on to the next subtree.
                    if (!mib.next(reg->subtree, asked, name, cell)) break;
                    const auto o = to_oids(name);
                    // GETNEXT has to give back the name it found as well as the value, since the
                    // asker goes on from that name.
                    snmp_set_var_objid(vb, o.data(), o.size());
                    with_value(cell, [&](const void* v, std::size_t n) {
                        snmp_set_var_typed_value(vb, asn_type(cell), v, n);
                    });
                    break;
                }
                default: netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE); break;
            }
        }
        return SNMP_ERR_NOERROR;
    }

    // Registered for both the start and the stop event; `minor` tells which one it is.
    static int on_master(int, int minor, void*, void* self) {
        static_cast<SnmpSink*>(self)->master(minor == SNMPD_CALLBACK_INDEX_START);
        return 0;
    }

    static int on_log(int, int, void* message, void* self) {
        const auto* m = static_cast<const snmp_log_message*>(message);
        // Syslog priorities fall as gravity rises, so this keeps errors and worse. init() uses the
        // latest as its reason when the agent does not start.
        if (m && m->msg && m->priority <= LOG_ERR) {
            std::string text = m->msg;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            static_cast<SnmpSink*>(self)->last_error_ = text;
        }
        return 0;
    }

    // The master agent took the subagent's session, or it went away: one line when it is
    // back (or first there after start() stopped waiting).
    void master(bool up) {
        if (figures_) figures_->set("tarvex_snmp_master_connected", {}, up ? 1 : 0);
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A repeated event changes nothing; otherwise a second loss would move lost_at_ and
            // shorten the time away that is printed.
            if (up == connected_) return;
            connected_ = up;
            const auto now = std::chrono::steady_clock::now();
            if (!up) {
                lost_at_ = now;
            } else {
                if (ever_connected_)
                    line = "snmp: rejoined the master agent at " + options_.agentx_socket +
                           " (away " +
                           std::to_string(
                               std::chrono::duration_cast<std::chrono::seconds>(now - lost_at_)
                                   .count()) +
                           " s)";
                else if (start_done_)
                    line = "snmp: joined the master agent at " + options_.agentx_socket;
                ever_connected_ = true;
            }
        }
        cv_.notify_all();
        // Printed with the lock released, so slow output does not hold up report().
        if (!line.empty()) print_(line + "\n");
    }

    // The order matters: logging first, so that on_log() catches what init_agent() complains of;
    // then the role and the socket, which init_agent() needs; then the handlers; and init_snmp()
    // last, when all subtrees are in place to be served.
    bool init() {
        snmp_disable_log();
        // Sends net-snmp's messages to the logging callback alone, the other outputs having just
        // been turned off.
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, on_log, this);
        // 1 makes this process a subagent rather than a master agent.
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                              options_.agentx_socket.c_str());
        // The host's own settings only: no configuration or state files of net-snmp's.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        // Timers from the select loop, not SIGALRM: the host has other threads.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_master,
                               this);
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, on_master,
                               this);
        if (init_agent(kAppName) != 0) {
            init_error_ = last_error_.empty() ? "net-snmp's agent did not start" : last_error_;
            return false;
        }
        // After init_agent(), which sets the AgentX defaults.
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                           options_.ping_seconds);
        std::size_t i = 0;
        for (const snmp::Subtree s : snmp::kSubtrees) {
            // i is raised here, so the labels below count from 1: the first subtree is tarvex-1.
            Registration& reg = registrations_[i++];
            reg.sink = this;
            reg.subtree = s;
            const auto root = to_oids(snmp::subtree_root(s));
            const std::string label = "tarvex-" + std::to_string(i);
            reg.handle = netsnmp_create_handler_registration(label.c_str(), handle, root.data(),
                                                             root.size(), HANDLER_CAN_RONLY);
            // A subtree that can't be registered is passed over and the rest are still served. The
            // null handle tells shutdown() to leave it alone.
            if (!reg.handle) continue;
            // Set before registering, so that the first request already finds its Registration.
            reg.handle->handler->myvoid = &reg;
            if (netsnmp_register_handler(reg.handle) != MIB_REGISTERED_OK) reg.handle = nullptr;
        }
        init_snmp(kAppName);
        return true;
    }

    // Undoes init(), on the same thread. It also runs after an init() that failed, when the
    // handles are still null.
    void shutdown() {
        for (auto& reg : registrations_)
            if (reg.handle) {
                netsnmp_unregister_handler(reg.handle);
                reg.handle = nullptr;
            }
        // Before snmp_shutdown(): it frees the client argument of every callback left.
        snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_master,
                                 this, 1);
        snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, on_master,
                                 this, 1);
        snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, on_log, this, 1);
        snmp_shutdown(kAppName);
        shutdown_agent();
    }

    void send(const snmp::Notification& n) {
        netsnmp_variable_list* vars = nullptr;
        const auto trap_oid = to_oids(snmp::snmp_trap_oid());
        const auto trap = to_oids(n.trap);
        // snmpTrapOID, which says what notification this is, goes ahead of the objects, as SNMPv2
        // lays down.
        snmp_varlist_add_variable(&vars, trap_oid.data(), trap_oid.size(), ASN_OBJECT_ID,
                                  trap.data(), trap.size() * sizeof(oid));
        for (const auto& object : n.objects) {
            const snmp::Cell& cell = object.second;
            const auto o = to_oids(object.first);
            with_value(cell, [&](const void* v, std::size_t len) {
                snmp_varlist_add_variable(&vars, o.data(), o.size(), asn_type(cell), v, len);
            });
        }
        send_v2trap(vars);
        // send_v2trap() leaves the list to its caller, so it is freed here.
        snmp_free_varbind(vars);
        if (figures_) figures_->add("tarvex_snmp_notifications_total", {}, 1);
    }

    // The updates report() handed over since the last call, into the tables.
    void take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!dirty_) return;
            dirty_ = false;
            // The swap keeps the lock short; applying and sending are done without it. On the
            // first call taken_ is empty, so with 3 devices pending_ drops to 0 entries until the
            // next line makes it 3 again, the size report() checks against.
            taken_.swap(pending_);
            pending_.assign(taken_.size(), snmp::DeviceUpdate{});
        }
        // In hundredths of a second, the unit of TimeTicks; 32 bits wrap after some 497 days.
        const auto now = static_cast<std::uint32_t>(netsnmp_get_agent_uptime());
        for (std::size_t d = 0; d < taken_.size(); ++d) {
            const snmp::DeviceUpdate& u = taken_[d];
            // One device's update sets dirty_ for all, so those with nothing new are passed over.
            if (!u.has_report && !u.rules && u.completed_rounds == 0 && u.failed_rounds == 0)
                continue;
            for (const auto& n : mib_->apply(d, u, now)) send(n);
        }
    }

    // The subagent's thread from init() to shutdown(). Each pass takes the updates, looks for
    // overdue devices about once a second, then waits for net-snmp's sockets, the pipe or a timer.
    // An update that arrives after take() is not left lying: its byte in the pipe ends the wait at
    // once.
    void run() {
        if (!init()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                failed_init_ = true;
            }
            cv_.notify_all();
            shutdown();
            return;
        }
        auto next_check = std::chrono::steady_clock::now();
        while (!stopping_) {
            take();
            const auto at = std::chrono::steady_clock::now();
            if (at >= next_check) {
                for (const auto& n : mib_->check_overdue(at, options_.stale_after)) send(n);
                next_check = at + std::chrono::seconds(1);
            }
            int fds = 0;
            int block = 0;
            fd_set set;
            FD_ZERO(&set);
            // The longest wait, a quarter of a second, so the overdue check comes round even when
            // all is quiet.
            timeval tv{0, 250000};
            // Adds net-snmp's sockets to the set and shortens tv if one of its timers is due
            // sooner. With block at 0, tv counts as the upper limit.
            snmp_select_info(&fds, &set, &tv, &block);
            FD_SET(wake_read_, &set);
            // select() wants the highest descriptor plus one: with the pipe at 9 and fds at 8 it
            // becomes 10.
            fds = std::max(fds, wake_read_ + 1);
            const int n = select(fds, &set, nullptr, nullptr, &tv);
            if (n > 0) {
                if (FD_ISSET(wake_read_, &set)) {
                    char buf[64];
                    // Empties the pipe, so many wakes in a row cost one pass; it ends when the
                    // non-blocking read finds nothing.
                    while (read(wake_read_, buf, sizeof buf) > 0) {
                    }
                }
                snmp_read(&set);
            } else if (n == 0) {
                // Only when the wait ran out. If select() was interrupted, neither this nor
                // snmp_read() runs, as the set then means nothing.
                snmp_timeout();
            }
            // With SIGALRM turned off in init(), net-snmp's timers run only from here, among them
            // the ping that finds a lost master agent and tries it again.
            run_alarms();
            netsnmp_check_outstanding_agent_requests();
        }
        shutdown();
    }

    SnmpOptions options_;
    std::function<void(const std::string&)> print_;
    HostFigures* figures_ = nullptr;
    std::unique_ptr<snmp::Mib> mib_;
    Registration registrations_[std::size(snmp::kSubtrees)];
    // Filled in start() before anyone else can look, and only read after that.
    std::unordered_map<unsigned int, std::size_t> slots_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<snmp::DeviceUpdate> pending_;  // under mutex_
    bool dirty_ = false;                       // under mutex_
    bool connected_ = false;                   // under mutex_
    bool failed_init_ = false;                 // under mutex_
    bool start_done_ = false;                  // under mutex_
    bool ever_connected_ = false;              // under mutex_
    std::vector<snmp::DeviceUpdate> taken_;    // the subagent's thread's
    std::chrono::steady_clock::time_point lost_at_{};  // under mutex_
    // Both are written by the subagent's thread; start() reads init_error_ only after joining it.
    std::string last_error_, init_error_;

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int wake_read_ = -1, wake_write_ = -1;
};

}  // namespace

// True from the first attempt to start, whether or not that succeeded.
bool snmp_subagent_used() { return g_used; }

// Only stores the options; net-snmp is not touched until start().
std::unique_ptr<Sink> make_snmp_sink(SnmpOptions options) {
    return std::make_unique<SnmpSink>(std::move(options));
}

}  // namespace bench
