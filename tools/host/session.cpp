/*
 * Runs the polling session: loads the plug-in, opens the devices' lines, polls them round by round
 * and hands each result to the output sinks. open sets all of this up in a fixed order and must
 * come before run. run then repeats a round, its reports and the idle time up to the next slot,
 * and ends by stopping the sinks and closing the lines. Rounds, reloads and queued writes follow
 * one another on run's thread; other threads hand writes in through queue_write, under
 * writes_mutex_. A sink that throws is noted in faults_, which also counts in the exit status.
 */
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "inputs.h"
#include "journal.h"
#include "plugin/tarvex_ori_host.h"
#include "reload.h"
#include "round_schedule.h"
#include "runtime/log.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bench {

namespace {

// What a line tells a person, as one console line.
std::string line_event_text(const runtime::LineEvent& e) {
    std::ostringstream os;
    // A line that comes back is a notice, the other kinds are warnings.
    os << (e.kind == runtime::LineEvent::Kind::Up ? kPriorityNotice : kPriorityWarning)
       << "tarvex-host: " << e.line;
    switch (e.kind) {
        case runtime::LineEvent::Kind::NeverAnswered:
            // What to check depends on the kind of line, told by its name: one that starts with
            // "tcp " is reached through a gateway, any other is taken as serial.
            os << " unit " << e.unit << ": no reply at all since the line was opened (" << e.text
               << "); check "
               << (e.line.rfind("tcp ", 0) == 0
                       ? "the unit id and the gateway's serial side"
                       : "the baud rate, parity, wiring and the unit address");
            break;
        case runtime::LineEvent::Kind::Down: os << ": line down: " << e.text << "; reopening"; break;
        case runtime::LineEvent::Kind::Up: os << ": line up again after " << e.seconds << " s"; break;
        case runtime::LineEvent::Kind::OtherDevice: os << ": " << e.text; break;
    }
    os << "\n";
    return os.str();
}

constexpr std::size_t kRecordSize = tarvex::kRecordLength;
constexpr std::size_t kWriteQueueLimit = 64;
constexpr auto kSettleWait = 200ms;

// A sink that throws has a fault of its own: it is noted under the sink's name (the
// console tells it with the round) and the other sinks and the polling go on. False
// when it threw.
template <typename Call>
bool sink_call(SinkFaults& faults, const Sink& sink, const char* call, Call&& run) {
    // The message is copied here because it is used after the handler has ended, when the
    // exception is gone.
    std::string what;
    try {
        run();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    // name() is the sink's own code and may throw as well; the fault is then noted under plain
    // "sink".
    std::string name = "sink";
    try {
        name = sink.name();
    } catch (...) {
    }
    faults.note(name, std::string(call) + "() threw: " + what);
    return false;
}

}  // namespace

// What the sinks can ask of the session between rounds.
class Session::Quiet final : public QuietTime {
public:
    // Made anew for each pass of the idle time and gone after it: a sink may use it inside
    // between_rounds but must not keep a reference to it.
    Quiet(Session& session, std::chrono::steady_clock::time_point next)
        : session_(session), next_(next) {}
    WriteAnswer write(const WriteRequest& request) override { return session_.write(request); }
    std::chrono::steady_clock::time_point next_round() const override { return next_; }

private:
    Session& session_;
    std::chrono::steady_clock::time_point next_;
};

Session::Session(PollSettings settings, std::function<void(const std::string&)> fail)
    : settings_(std::move(settings)),
      fail_(std::move(fail)),
      controller_(std::make_unique<runtime::Controller>(host_)) {}

Session::~Session() {
    // The sinks stop while the controller still exists. After run this does nothing more, as
    // stop_sinks works once.
    stop_sinks();
    controller_.reset();  // the lines' threads end before the log is set back
    runtime::set_log_sink({});
}

int Session::open(const std::atomic<bool>* stop) {
    // Kept as a member because write and between_rounds read it; run sets it again from its own
    // argument.
    stop_ = stop;
    std::string error;
    const int rc = build(error);
    if (rc != 0) fail_(error);
    return rc;
}

// The order of the steps matters. A failure returns a status other than 0 with the reason in
// error, and what was started by then is left for the destructor to stop.
int Session::build(std::string& error) {
    if (line_factory) controller_->line_factory = line_factory;
    if (!plugin_.load(settings_.plugin_path, error)) return 2;
    for (const PollDevice& d : settings_.devices) {
        std::unique_ptr<SPModbus> dev = plugin_.create_modbus(error);
        if (!dev || !apply_bench_maps(d.settings, *dev, error)) {
            error = "data id " + std::to_string(d.data_id) + ": " + error;
            return 2;
        }
        // replay_cache uses one index for the controller, devices_ and cached_, so devices have to
        // be added in the order of the settings.
        const std::size_t i = controller_->add_device(
            std::move(dev), runtime::DeviceConfig{d.data_id, d.settings, d.serial});
        if (!controller_->resolve_line(i, settings_.line_overrides, error)) {
            error = "data id " + std::to_string(d.data_id) + ": " + error;
            return 2;
        }
    }
    // Set before open_lines, so that what happens while the lines open is told as well.
    controller_->on_line_event = [this](const runtime::LineEvent& e) { say(line_event_text(e)); };
    // The lines' own diagnostics belong in the plug-in log, which is opened below: what
    // they say while opening (a port not there yet) waits for it rather than reaching the
    // console beside the line event that already says it.
    auto early_log = std::make_shared<std::vector<std::string>>();
    // Shared and captured by value: an early return from build leaves the log sink in place, and
    // it must not refer to locals that are gone.
    auto early_mutex = std::make_shared<std::mutex>();
    runtime::set_log_sink([early_log, early_mutex](const std::string& line) {
        std::lock_guard<std::mutex> lock(*early_mutex);
        // Lines past the first 256 are dropped, so a line that keeps complaining cannot fill the
        // memory.
        if (early_log->size() < 256) early_log->push_back(line);
    });
    if (!controller_->open_lines(error)) return 2;

    // Output files only once the devices and the line are sound; the history before
    // anything is written, as a damaged one stops the host here.
    std::error_code ec;
    fs::create_directories(settings_.out_dir, ec);
    // One slot per device. Without a history the slots stay empty and replay_cache passes over
    // them.
    cached_.assign(settings_.devices.size(), std::nullopt);
    const SharedOutputs& shared = settings_.shared;
    const bool with_history = shared.history_path != "none";
    if (with_history) {
        std::vector<unsigned int> ids;
        for (const auto& d : settings_.devices) ids.push_back(d.data_id);
        if (const int rc =
                open_history_for_restart(history_, shared.history_path, ids, kRecordSize,
                                         cached_, error, shared.retention.any()))
            return rc;
        for (const auto& notice : history_.notices())
            say(kPriorityNotice + ("tarvex-host: " + notice) + "\n");
        for (const auto& line : history_.set_aside_lines()) fail_(line);
    }
    if (!console_.divert(settings_.plugin_log, error)) return 2;
    console_.set_log_bound(settings_.plugin_log_max_bytes, settings_.plugin_log_keep);
    {
        // The kept lines are read under the lock that the earlier sink appends under. The new sink
        // is set first, so a line logged meanwhile may land before the older ones.
        std::lock_guard<std::mutex> lock(*early_mutex);
        runtime::set_log_sink([this](const std::string& line) { console_.log(line); });
        for (const auto& line : *early_log) console_.log(line);
    }

    for (std::size_t i = 0; i < controller_->size(); ++i) {
        const auto& d = controller_->device(i);
        devices_.push_back(
            {i, d.config.data_id, runtime::line_name(d.line.line), d.line.unit, d.config.settings});
    }
    if (shared.http) routes_ = std::make_unique<HttpRoutes>();
    // The sinks get pointers into the session and calls back into it, so what they keep of the
    // context must not be used once the session is gone.
    context_.faults = &faults_;
    context_.figures = &figures_;
    context_.routes = routes_.get();
    context_.print = [this](const std::string& text) { say(text); };
    context_.queue_write = [this](WriteRequest request,
                                  std::function<void(const WriteAnswer&)> done) {
        return queue_write(std::move(request), std::move(done));
    };
    context_.listen_host_calls = [this](HostCallListener listener) {
        host_.listen(std::move(listener));
    };
    // With listed_sinks off, just the extra sinks run; with it on, they follow the listed ones.
    // The order counts: reports go out in it and stops run in reverse.
    if (listed_sinks)
        sinks_ = make_sinks(settings_.outputs, {&plugin_, with_history ? &history_ : nullptr,
                                                shared, settings_.interval_ms});
    for (auto& s : extra_sinks_) sinks_.push_back(std::move(s));
    extra_sinks_.clear();
    // Gathered before the first start, so that each sink sees the names of all, even of one that
    // breaks in the loop below.
    context_.outputs = {"plug-in log"};
    for (const auto& s : sinks_) context_.outputs.push_back(s->name());
    for (auto it = sinks_.begin(); it != sinks_.end();) {
        // Two kinds of failure: a start that returns false ends the build, while one that throws
        // costs just that sink. Both leave started false, so sink_call's result tells them apart.
        bool started = false;
        if (!sink_call(faults_, **it, "start",
                       [&] { started = (*it)->start(devices_, context_, error); })) {
            // Never called again, but kept: what it registered may point back at it.
            broken_sinks_.push_back(std::move(*it));
            it = sinks_.erase(it);
            continue;
        }
        // This sink and those after it stay in sinks_, and the destructor calls stop on them too:
        // stop has to cope with a sink that did not start.
        if (!started) return 2;
        ++it;
    }
    // Asked after the loop, so a sink set aside there causes no copies. A sink that holds a
    // document beyond its report call has to answer true here, or its pointer may go stale.
    copy_document_ = std::any_of(sinks_.begin(), sinks_.end(),
                                 [](const auto& s) { return s->keeps_document(); });

    // A problem that is not fatal is told, and the build goes on.
    for (const auto& p : controller_->init_devices()) {
        const std::string what = "data id " + std::to_string(p.data_id) + ": " + p.what;
        if (p.fatal) {
            error = what;
            return 2;
        }
        fail_(what);
    }
    start_banner();
    // Comes last, because the reports it sends need sinks that have started and devices that are
    // set up.
    replay_cache();
    return 0;
}

void Session::start_banner() {
    const auto& l = controller_->device(0).line;
    char framing[64] = "";
    // A serial line shows its framing, as ", 9600 baud 8N1" for 8 data bits, parity N and 1 stop
    // bit; a TCP line shows none. The line is the first device's.
    if (l.line.tcp.empty())
        std::snprintf(framing, sizeof framing, ", %d baud %d%c%d", l.line.baud, l.line.data_bits,
                      l.line.parity, l.line.stop_bits);
    char head[512];
    std::snprintf(head, sizeof head, "tarvex-host: %zu device(s) on %s%s, timeout %d ms\n",
                  settings_.devices.size(), runtime::line_name(l.line).c_str(), framing,
                  l.line.timeout_ms);
    // Then each output in a line of its own, as it describes what it was given.
    std::string text = head;
    for (const auto& o : settings_.outputs)
        if (const std::string line = o->describe(settings_.shared); !line.empty())
            text += "  " + line + "\n";
    text += "  plug-in log " + settings_.plugin_log + "\n";
    say(text);
}

void Session::dispatch(const RoundReport& report) {
    for (auto& s : sinks_) sink_call(faults_, *s, "report", [&] { s->report(report); });
}

// A round's writes on the sinks' threads mostly end in a moment, and their faults are then
// told with the round; a sink still writing after a short while (a slow or hung disk)
// is not waited for, and its faults come with a later round or at the end.
void Session::settle_sinks() {
    // One deadline for all sinks, not 200 ms for each: five slow sinks are still given 200 ms
    // together.
    const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    for (auto& s : sinks_) sink_call(faults_, *s, "settle", [&] { s->settle(deadline); });
}

void Session::read_document(std::size_t index, RoundReport& r) {
    std::string text;
    std::string error;
    if (!controller_->fetch_document(index, text, error)) {
        fail_(error);
        // A completed round is reported as failed when its document cannot be had; the record
        // filled in before stays in the report.
        r.outcome = runtime::DeviceOutcome::Failed;
        r.failure = error;
        return;
    }
    // The document the text was written from, copied while the line is idle: nothing is
    // parsed back.
    const Json::Value* own = controller_->document_value(index, error);
    if (own == nullptr || !own->isObject()) {
        // A null pointer came with its message in error. A value of the wrong type did not, so it
        // gets one here.
        if (own != nullptr) error = "code 803 gave no JSON object";
        fail_(error);
        r.outcome = runtime::DeviceOutcome::Failed;
        r.failure = error;
        return;
    }
    // A copy only for a sink that keeps it; else the device's own, which no round
    // changes while the reports go out (an owner-less pointer: nothing frees it).
    r.document = copy_document_ ? std::make_shared<const Json::Value>(*own)
                                : std::shared_ptr<const Json::Value>(std::shared_ptr<void>(), own);
    r.text = std::make_shared<const std::string>(std::move(text));
}

// A controller restarting hands each device its last saved record first: the device
// completes a round with it and saves it again, which the history holds already.
void Session::replay_cache() {
    for (std::size_t i = 0; i < cached_.size(); ++i) {
        const auto& row = cached_[i];
        if (!row) continue;
        const runtime::CacheResult cache = controller_->load_cache(i, row->record);
        if (!cache.error.empty()) fail_(cache.error);
        RoundReport r;
        r.kind = ReportKind::Cache;
        r.label = "cache (history row " + std::to_string(row->id) + " of " + row->time + ")";
        r.device = i;
        r.data_id = devices_[i].data_id;
        r.at = std::chrono::system_clock::now();
        if (const auto* line = controller_->device(i).bound_line) r.line = line->status();
        // A refused row is reported too, as NoRecord with its history id, so the sinks hear of it
        // either way.
        if (cache.accepted) {
            r.outcome = runtime::DeviceOutcome::Completed;
            r.record = cache.record;
            r.round_time = round_time_text(cache.round_time);
            read_document(i, r);
        } else {
            r.outcome = runtime::DeviceOutcome::NoRecord;
            r.failure = "history row " + std::to_string(row->id) + " refused by LoadFromCache";
        }
        dispatch(r);
    }
}

// Fetches the document from the device itself, so it has to run before the next round starts and
// changes what the device holds.
RoundReport Session::report_of(const runtime::DeviceRound& d, std::uint64_t number,
                               const std::string& label) {
    RoundReport r;
    r.round = number;
    r.label = label;
    r.device = d.device;
    r.data_id = d.data_id;
    r.outcome = d.outcome;
    r.failure = d.failure;
    r.seconds = d.seconds;
    r.at = std::chrono::system_clock::now();
    r.retries = d.retries;
    if (const auto* line = controller_->device(d.device).bound_line) r.line = line->status();
    if (d.outcome == runtime::DeviceOutcome::Completed) {
        r.record = d.record;
        r.round_time = round_time_text(d.round_time);
        read_document(d.device, r);
    }
    return r;
}

int Session::run(const std::atomic<bool>* stop) {
    stop_ = stop;
    // stop may be null; the run then ends by its round count or a timeout.
    const auto raised = [stop] { return stop != nullptr && stop->load(); };
    const long long rounds = settings_.rounds;
    // A setting of 0 or less means the controller's own limit.
    const auto round_timeout = settings_.round_timeout_ms > 0
                                   ? std::chrono::milliseconds(settings_.round_timeout_ms)
                                   : controller_->default_round_timeout();
    int status = 0;
    std::optional<RoundSchedule> schedule;
    for (long long round = 1; rounds == 0 || round <= rounds; ++round) {
        controller_->wait_next_second(stop);
        if (raised()) break;
        // Made after the first wait, so the slots count from the start of the first round and not
        // from the time spent getting ready.
        if (!schedule)
            schedule.emplace(std::chrono::milliseconds(settings_.interval_ms),
                             std::chrono::steady_clock::now());
        const runtime::RoundResult result = controller_->run_round(round_timeout, stop);
        // An interrupted round is dropped whole, with no device reported. A timed-out one below is
        // dropped as well, but sets status 1.
        if (result.status == runtime::RoundStatus::Stopped) break;
        if (result.status == runtime::RoundStatus::TimedOut) {
            say(kPriorityError + ("round " + std::to_string(round)) + ": no end within " +
                std::to_string(round_timeout.count()) + " ms; stopping\n");
            status = 1;
            break;
        }
        const std::string label = "round " + std::to_string(round);
        for (const runtime::DeviceRound& d : result.devices) {
            // Counts what the device did: a document that cannot be read afterwards fails the
            // report but not this count.
            if (d.outcome == runtime::DeviceOutcome::Completed) ++completed_;
            dispatch(report_of(d, static_cast<std::uint64_t>(round), label));
        }
        settle_sinks();
        // Taken after settle_sinks, so that faults of writes that ended in time are told with
        // their own round.
        for (const auto& line : faults_.take_new()) fail_(line);
        // The last round has no idle time after it; writes still queued are answered as not sent
        // by stop_sinks.
        if (rounds != 0 && round == rounds) break;
        const RoundSchedule::Next next = schedule->next(std::chrono::steady_clock::now());
        if (next.first_skip)
            say("tarvex-host: round " + std::to_string(round) + " ran past the slots of " +
                std::to_string(next.skipped) + " more round(s) of the " +
                std::to_string(settings_.interval_ms) +
                " ms schedule: those are skipped, and rounds start as the last ends until they "
                "fit it again\n");
        between_rounds(next.at);
    }
    // The sinks stop before the last faults are taken, so one thrown by stop() is still told and
    // counted, and before the lines close.
    stop_sinks();
    for (const auto& line : faults_.take_new()) fail_(line);
    if (raised()) say("tarvex-host: interrupted\n");
    controller_->close_lines();
    return poll_status(status, completed_, faults_, fail_);
}

void Session::reload_devices() {
    std::vector<runtime::DeviceConfig> listed;
    // Without reread_devices the reload gets the settings that the devices run with now.
    for (std::size_t i = 0; i < controller_->size(); ++i)
        listed.push_back(controller_->device(i).config);
    if (settings_.reread_devices) {
        std::vector<PollDevice> devices;
        std::string error;
        if (!settings_.reread_devices(devices, error)) {
            say(std::string(kPriorityWarning) + "reload  refused: " + error +
                "; every device keeps what it ran with\n");
            return;
        }
        listed.clear();
        for (auto& d : devices)
            listed.push_back({d.data_id, std::move(d.settings), std::move(d.serial)});
    }
    // A device whose maps cannot be applied is dropped and null returned, with the reason in
    // error, so reload_devices does not get a half-prepared one.
    const SpareMaker make_spare = [this](const Json::Value& settings, std::string& error) {
        std::unique_ptr<SPModbus> dev = plugin_.create_modbus(error);
        if (dev && !apply_bench_maps(settings, *dev, error)) dev.reset();
        return dev;
    };
    for (const auto& line : bench::reload_devices(*controller_, console_, make_spare, listed,
                                                  settings_.line_overrides))
        say(line + "\n");
}

void Session::between_rounds(std::chrono::steady_clock::time_point next) {
    // Once a round: the plug-in writes nothing while every line is idle.
    std::string error;
    // A log that cannot be rotated is noted like a sink's fault: it counts in the exit status
    // while the polling goes on.
    if (!console_.rotate_log_if_due(error)) faults_.note("plug-in log", error);
    // One pass of the idle time: a reload if asked for, then the sinks, then the queued writes,
    // including those the sinks have just queued.
    const auto quiet_time = [this, next] {
        // exchange clears the flag as it reads it: one request gives one reload, and a request
        // raised during the reload is met in the next pass.
        if (reload != nullptr && reload->exchange(false)) reload_devices();
        Quiet quiet(*this, next);
        for (auto& s : sinks_)
            sink_call(faults_, *s, "between_rounds", [&] { s->between_rounds(quiet); });
        for (;;) {
            QueuedWrite w;
            {
                // Held just long enough to take one write out. write may wait long for its answer,
                // and done may call queue_write, which takes this same mutex.
                std::lock_guard<std::mutex> lock(writes_mutex_);
                if (writes_.empty()) break;
                w = std::move(writes_.front());
                writes_.pop_front();
            }
            const WriteAnswer answer = write(w.request);
            if (w.done) w.done(answer);
        }
    };
    // Runs once even when the next slot has already passed, so a session behind its schedule still
    // reloads and writes.
    quiet_time();
    // Woken at the slot itself, not at the next 20 ms after it: the cadence holds.
    for (auto now = std::chrono::steady_clock::now();
         !(stop_ != nullptr && stop_->load()) && now < next;
         now = std::chrono::steady_clock::now()) {
        // With 100 ms left it sleeps 20, with 7 ms left it sleeps 7. A stop, a reload or a new
        // write is looked for after each sleep.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(20ms, next - now));
        quiet_time();
    }
}

// False means the write was not taken and done will not be called. Otherwise done gets the answer
// from between_rounds or, if the session ends first, from stop_sinks, and not on the caller's
// thread.
bool Session::queue_write(WriteRequest request, std::function<void(const WriteAnswer&)> done) {
    std::lock_guard<std::mutex> lock(writes_mutex_);
    if (sinks_stopped_ || writes_.size() >= kWriteQueueLimit) return false;
    writes_.push_back({std::move(request), std::move(done)});
    return true;
}

// Sends one register write and waits for its outcome on the calling thread, so it belongs in the
// idle time. Each way out is also told through say, except for an unknown data id.
WriteAnswer Session::write(const WriteRequest& w) {
    WriteAnswer a;
    const std::size_t index = controller_->index_of(w.data_id);
    // index_of gives size() for an id it does not know.
    if (index == controller_->size()) {
        a.error = "no device with data id " + std::to_string(w.data_id);
        return a;
    }
    const runtime::ControllerDevice& d = controller_->device(index);
    std::ostringstream os;
    os << w.origin << ": write of " << w.values.size() << " register(s) from " << w.address;
    const auto refuse = [&](const std::string& why) {
        // Starts from a blank answer: by its last use below, a already holds the sent flag, code
        // and outcome of the attempt, which must not go out with a refusal.
        a = WriteAnswer{};
        a.error = why;
        say(std::string(kPriorityWarning) + os.str() + " for data id " + std::to_string(w.data_id) +
            ": not sent: " + why + "\n");
        return a;
    };
    // A request handed to a line that is away waits there and fails unsent, or goes out
    // late once the line is back: neither is a write the caller may be told was sent.
    const runtime::LineStatus before =
        d.bound_line ? d.bound_line->status() : runtime::LineStatus{};
    if (d.bound_line && !before.up)
        return refuse("the line is down" +
                      (before.reason.empty() ? "" : " (" + before.reason + ")"));
    // Taken before the write, so that a failure during it can be told from older ones.
    const std::uint64_t failures_before = d.failures.load();
    // Two reply timeouts and one second more: 500 ms gives 2000 ms. 2LL makes the product a long
    // long, so a large timeout does not overflow an int.
    const auto confirm = std::chrono::milliseconds(2LL * d.line.line.timeout_ms + 1000);
    const runtime::WriteResult done = controller_->write_registers(
        index, w.address, w.values, confirm, stop_, runtime::Controller::AfterWrite::KeepPolling);
    a.sent = done.ran;
    a.code = done.code;
    a.outcome = done.outcome;
    a.error = done.error;
    // A write that did not run is refused here, one that ran unconfirmed below. The latter needs
    // both a line that is down now and a higher failure count; if the line is up again, the answer
    // stands as unconfirmed.
    if (!done.ran) return refuse(done.error);
    // Unconfirmed, and the line went away meanwhile: whether the frame left is unknown.
    if (!done.confirmed() && !done.mismatched() && d.bound_line && !d.bound_line->status().up &&
        d.failures.load() > failures_before)
        return refuse("the line went down during the write; it may not have reached the unit");
    os << " (code " << done.code << ") for data id " << w.data_id << ": outcome " << done.outcome
       << ", " << done.meaning() << "\n";
    say(os.str());
    return a;
}

void Session::say(const std::string& text) {
    // The console gets the text with its priority mark; a print callback gets a copy that
    // take_priority has gone over first.
    if (!print) return console_.say(text);
    std::string plain = text;
    take_priority(plain);
    print(plain);
}

void Session::stop_sinks() {
    {
        // With the flag set under this mutex, a queue_write at the same moment either gets its
        // write in before and has it answered below, or is refused.
        std::lock_guard<std::mutex> lock(writes_mutex_);
        if (sinks_stopped_) return;
        sinks_stopped_ = true;
    }
    for (auto it = sinks_.rbegin(); it != sinks_.rend(); ++it)
        sink_call(faults_, **it, "stop", [&] { (*it)->stop(); });
    // Writes queued and never run are answered as not sent.
    std::deque<QueuedWrite> left;
    {
        std::lock_guard<std::mutex> lock(writes_mutex_);
        // Swapped out so that the done calls run without the lock; one that calls queue_write gets
        // false instead of a deadlock.
        left.swap(writes_);
    }
    for (auto& w : left) {
        WriteAnswer a;
        a.error = "the session stopped before the write ran";
        if (w.done) w.done(a);
    }
}

int poll_status(int status, std::uint64_t completed_rounds, const SinkFaults& faults,
                const std::function<void(const std::string&)>& report) {
    if (faults.total() != 0) {
        // A copy, because the lookups below add a zero entry for a name that is not there.
        auto counts = faults.counts();
        std::string line = "outputs failed: history saves " + std::to_string(counts["history"]) +
                           ", document writes " + std::to_string(counts["document"]) +
                           ", event-log writes " + std::to_string(counts["events"]);
        // The three named above are printed even at 0, any other sink just when it has faults, as
        // in ", sink 2".
        for (const auto& [sink, n] : counts)
            if (sink != "history" && sink != "document" && sink != "events" && n != 0)
                line += ", " + sink + " " + std::to_string(n);
        report(line);
        // A status that already tells of a failure is kept.
        if (status == 0) status = 1;
    }
    // A run without a completed round fails even when no output had a fault.
    if (completed_rounds == 0) {
        report("no round completed");
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace bench
