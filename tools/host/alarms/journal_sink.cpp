#include "alarms/journal_sink.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "alarms/alarm_event.h"
#include "alarms/journal_store.h"
#include "alarms/journal_time.h"
#include "alarms/observe.h"
#include "alarms/tracker.h"
#include "sinks/sink_worker.h"

namespace alarms {

namespace {

using Clock = std::chrono::steady_clock;

// Events not yet written, at most: a disk that hangs for days on a flapping site.
constexpr std::size_t kMaxPending = 200000;
constexpr auto kPruneEvery = std::chrono::minutes(10);
constexpr int kPruneBatch = 500;

class JournalSink final : public bench::Sink, public AlarmFeed {
public:
    JournalSink(std::string path, bench::Retention retention)
        : path_(std::move(path)), retention_(retention) {}
    ~JournalSink() override { worker_.stop(); }

    std::string name() const override { return "alarms"; }
    // The document is read only within report(), for the alarm points and values.
    bool keeps_document() const override { return false; }

    bool start(const std::vector<bench::SinkDevice>& devices, bench::SinkContext& context,
               std::string& /*error*/) override {
        faults_ = context.faults;
        for (const auto& d : devices) {
            profiles_[d.data_id] = profile_of(d.settings);
            calls_[d.data_id];
        }
        if (!path_.empty()) {
            // A journal that cannot be opened now (a full disk) does not keep the rounds
            // from running: its events wait, and it is opened again between rounds.
            std::vector<ActiveAlarm> open;
            std::string why;
            if (open_store(open, why)) {
                tracker_.restore(open, store_.next_id());
            } else {
                note("the journal cannot be kept yet (" + why + "); its events wait");
                if (context.print)
                    context.print("tarvex-host: alarms: the journal cannot be kept yet: " + why +
                                  "\n");
            }
            first_id_ = tracker_.next_id();
            worker_.start();
        }
        if (context.listen_host_calls)
            context.listen_host_calls([this](const bench::HostCall& c) { host_call(c); });
        context.alarms = this;
        return true;
    }

    void report(const bench::RoundReport& r) override {
        std::vector<Json::Value> calls;
        {
            std::lock_guard<std::mutex> lock(calls_mutex_);
            auto it = calls_.find(r.data_id);
            if (it == calls_.end()) return;
            calls.swap(it->second);
        }
        std::vector<AlarmEvent> made;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!r.completed()) {
                if (r.kind == bench::ReportKind::Round) tracker_.failed(r.data_id);
                return;
            }
            std::int64_t t = 0;
            const std::string time = r.round_time;
            if (!local_seconds(time, t)) {
                note("data id " + std::to_string(r.data_id) + ": round time \"" + time +
                     "\" unreadable; its alarms are not journalled");
                return;
            }
            std::vector<Observation> seen = active_points(*r.document);
            const int profile = profiles_[r.data_id];
            for (const auto& args : calls) {
                Observation o;
                if (rule_observation(profile, args, *r.document, o)) seen.push_back(std::move(o));
            }
            const Json::Value& doc = *r.document;
            const auto value_of = [&doc](const std::string& signal) {
                const Json::Value* v = doc.find(signal.data(), signal.data() + signal.size());
                return v != nullptr ? value_text(signal, *v) : std::string();
            };
            made = tracker_.round(r.data_id, time, t, seen, r.kind == bench::ReportKind::Cache,
                                  value_of);
        }
        deliver(made);
    }

    void between_rounds(bench::QuietTime&) override {
        std::vector<AlarmEvent> acks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            acks.swap(acks_);
        }
        deliver(acks, true);
        if (path_.empty()) return;
        const auto now = Clock::now();
        retry_unsaved(now);
        if (!store_open_ && now >= next_retry_) {
            // Nothing waits, but what the journal holds open must be known before the
            // next alarm is raised twice.
            next_retry_ = now + std::chrono::seconds(5);
            post_flush();
        }
        if (!retention_.any()) return;
        if (now < next_prune_) return;
        next_prune_ = now + kPruneEvery;
        worker_.post([this] {
            std::string error;
            if (store_.prune(retention_, std::chrono::system_clock::now(),
                             journal_row_bound(retention_), kPruneBatch, error) < 0)
                note("pruning the journal: " + error);
        });
    }

    bool settle(std::chrono::steady_clock::time_point deadline) override {
        return worker_.settle(deadline);
    }

    void stop() override {
        std::vector<AlarmEvent> acks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            acks.swap(acks_);
        }
        deliver(acks, true);
        retry_unsaved(Clock::time_point::max());
        worker_.stop();
    }

    // AlarmFeed
    void subscribe(Listener listener) override { listeners_.push_back(std::move(listener)); }

    DeviceAlarms standing(unsigned int data_id) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return tracker_.standing(data_id);
    }

    bool events(unsigned int data_id, const EventQuery& query, std::vector<AlarmEvent>& out,
                std::string& error) const override {
        if (path_.empty()) {
            error = "no history: tarvex-host poll runs with --history none";
            return false;
        }
        std::lock_guard<std::mutex> lock(reader_mutex_);
        if (!reader_.is_open() && !reader_.open(path_, false, error)) return false;
        EventFilter f;
        f.data_id = data_id;
        f.since = query.since;
        if (query.until >= 0) f.until = query.until;
        f.limit = query.limit;
        f.newest_first = true;
        return reader_.events(f, out, error);
    }

    bool acknowledge(unsigned int data_id, const std::string& alarm, const std::string& who,
                     std::string& error) override {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        AlarmEvent e;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!tracker_.acknowledge(data_id, alarm, who, local_text(now), now, e)) {
                error = "data id " + std::to_string(data_id) + " has no standing alarm \"" +
                        alarm + "\"";
                return false;
            }
            // Told to the outputs on the poll thread, between rounds.
            acks_.push_back(e);
        }
        keep({e});
        return true;
    }

private:
    void host_call(const bench::HostCall& c) {
        const std::string call = c.call;
        if (call != "CheckThresholdBool" && call != "SendSP") return;
        std::lock_guard<std::mutex> lock(calls_mutex_);
        auto it = calls_.find(c.data_id);
        if (it == calls_.end()) return;
        // A record sent opens the round's reports: what a round left unreported before
        // (its document never came) is not this one's.
        if (call == "SendSP") it->second.clear();
        else if (c.args != nullptr) it->second.push_back(*c.args);
    }

    // `kept`: already on its way to the store (an acknowledgement, kept as it was made).
    void deliver(const std::vector<AlarmEvent>& made, bool kept = false) {
        if (made.empty()) return;
        if (!kept) keep(made);
        for (const auto& e : made)
            for (const auto& l : listeners_) l(e);
    }

    // Into the store on the worker, in order; what cannot be written now is tried again
    // with the next events, so that a locked or full disk loses nothing while it lasts.
    void keep(const std::vector<AlarmEvent>& made) {
        if (path_.empty()) return;
        std::size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            for (const auto& e : made) pending_.push_back(e);
            while (pending_.size() > kMaxPending) {
                pending_.pop_front();
                ++dropped;
            }
            if (flush_posted_) {
                if (dropped > 0) note(std::to_string(dropped) + " alarm event(s) dropped: the "
                                      "journal could not be written for too long");
                return;
            }
            flush_posted_ = true;
        }
        if (dropped > 0)
            note(std::to_string(dropped) +
                 " alarm event(s) dropped: the journal could not be written for too long");
        post_flush();
    }

    void post_flush() {
        worker_.post([this] { flush(); }, [this](const std::string& why) {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            flush_posted_ = false;
            note("alarm events wait: " + why);
        });
    }

    // Events a failed save left behind are tried again every few seconds, not only with
    // the next event.
    void retry_unsaved(Clock::time_point now) {
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            if (pending_.empty() || flush_posted_ ||
                (now != Clock::time_point::max() && now < next_retry_))
                return;
            flush_posted_ = true;
            next_retry_ = now == Clock::time_point::max() ? now : now + std::chrono::seconds(5);
        }
        post_flush();
    }

    // On the worker: the store and what it holds open; false with why not.
    bool open_store(std::vector<ActiveAlarm>& open, std::string& why) {
        if (!store_.open(path_, true, why)) return false;
        if (!store_.open_alarms(std::nullopt, open, why)) {
            why = path_ + ": the alarm journal: " + why;
            store_ = JournalStore{};
            return false;
        }
        store_open_ = true;
        return true;
    }

    // The store opened after rounds were made without it: their events move past its
    // rows, and what it holds open joins what stands.
    bool late_open() {
        std::vector<ActiveAlarm> open;
        std::string why;
        if (!open_store(open, why)) return false;
        const std::int64_t next = store_.next_id();
        std::lock_guard<std::mutex> lock(mutex_);
        std::lock_guard<std::mutex> pending_lock(pending_mutex_);
        const std::int64_t delta = next > first_id_ ? next - first_id_ : 0;
        if (delta > 0) {
            tracker_.renumber(first_id_, delta);
            for (auto& e : pending_) {
                if (e.id >= first_id_) e.id += delta;
                if (e.raised_id >= first_id_) e.raised_id += delta;
            }
        }
        tracker_.restore_missing(open);
        return true;
    }

    void flush() {
        if (!store_open_ && !late_open()) {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            flush_posted_ = false;
            return;
        }
        std::vector<AlarmEvent> batch;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            batch.assign(pending_.begin(), pending_.end());
            flush_posted_ = false;
        }
        std::string error;
        if (store_.append(batch, error)) {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            for (std::size_t i = 0; i < batch.size() && !pending_.empty(); ++i)
                pending_.pop_front();
            return;
        }
        note("saving " + std::to_string(batch.size()) + " alarm event(s) failed: " + error +
             " (kept to try again)");
    }

    void note(const std::string& what) {
        if (faults_ != nullptr) faults_->note(name(), what);
    }

    const std::string path_;
    const bench::Retention retention_;
    bench::SinkFaults* faults_ = nullptr;
    std::map<unsigned int, int> profiles_;

    std::mutex calls_mutex_;  // the lines' threads and the poll thread
    std::map<unsigned int, std::vector<Json::Value>> calls_;

    mutable std::mutex mutex_;  // the tracker: the poll thread and the view's threads
    AlarmTracker tracker_;
    std::vector<AlarmEvent> acks_;
    std::vector<Listener> listeners_;  // subscribed at start, then only read

    std::mutex pending_mutex_;
    std::deque<AlarmEvent> pending_;
    bool flush_posted_ = false;
    Clock::time_point next_retry_{};
    JournalStore store_;  // the worker's once started
    std::atomic<bool> store_open_{false};
    std::int64_t first_id_ = 1;  // the first event id of this run
    mutable std::mutex reader_mutex_;
    mutable JournalStore reader_;
    Clock::time_point next_prune_{};
    bench::SinkWorker worker_{64};  // last: its thread ends before what it uses goes
};

}  // namespace

std::unique_ptr<bench::Sink> make_journal_sink(std::string history_path,
                                               bench::Retention retention) {
    return std::make_unique<JournalSink>(std::move(history_path), retention);
}

}  // namespace alarms
