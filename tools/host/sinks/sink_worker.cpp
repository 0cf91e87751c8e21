/*
 * Runs posted jobs one by one on a thread of its own, with mutex_ over the queue, the flags and
 * the counters. post() fills the queue and signals wake_; run() empties it and signals done_, on
 * which settle() and stop() wait. Jobs, the tick and the callbacks run without the lock, so they
 * may call post() or dropped(). The thread reads the tick, so every() does nothing once it has
 * started.
 */
#include "sinks/sink_worker.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace bench {

SinkWorker::SinkWorker(std::size_t capacity, std::chrono::milliseconds stop_wait)
    : capacity_(capacity > 0 ? capacity : 1), stop_wait_(stop_wait) {}

SinkWorker::~SinkWorker() { stop(); }

void SinkWorker::every(std::chrono::milliseconds period, std::function<bool()> tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    period_ = period.count() > 0 ? period : std::chrono::milliseconds(1);
    tick_ = std::move(tick);
}

void SinkWorker::set_capacity(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity > 0 ? capacity : 1;
}

std::size_t SinkWorker::capacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

void SinkWorker::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || closed_) return;
    thread_ = std::thread([this] { run(); });
}

bool SinkWorker::post(Job job, Dropped dropped) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        if (queue_.size() < capacity_) {
            queue_.push_back({std::move(job), std::move(dropped)});
            ++posted_;
            wake_.notify_one();
            return true;
        }
        ++dropped_;
    }
    // Outside the block above, because capacity() takes mutex_ itself and would deadlock under it.
    if (dropped)
        dropped("dropped: " + std::to_string(capacity()) +
                " earlier ones are still waiting (the disk is slow or hangs)");
    return false;
}

bool SinkWorker::settle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_locked()) return true;
    if (behind_) return false;
    // Jobs posted during the wait do not prolong it: with posted_ at 7 it ends when finished_
    // reaches 7.
    const std::uint64_t target = posted_;
    if (done_.wait_until(lock, deadline, [&] { return finished_ >= target; })) return true;
    behind_ = true;
    return false;
}

void SinkWorker::stop(const std::function<void(const std::string&)>& waiting) {
    std::deque<Item> left;
    bool running = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        // A worker never started would only sit out the wait, as nothing empties its queue.
        if (thread_.joinable()) done_.wait_for(lock, stop_wait_, [&] { return idle_locked(); });
        left.swap(queue_);
        // Discarded jobs count as finished, or a settle() waiting for them would sleep until its
        // deadline.
        finished_ += left.size();
        dropped_ += left.size();
        running = busy_;
        // Set once the queue has been emptied, so run() returns as soon as the job in progress is
        // done.
        ending_ = true;
        wake_.notify_all();
        done_.notify_all();
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(stop_wait_.count()) / 1000.0);
    if (!left.empty()) {
        const std::string why = "dropped at stop: " + std::to_string(left.size()) +
                                " still waiting after " + seconds +
                                " s (the disk is slow or hangs)";
        for (auto& item : left)
            if (item.dropped) item.dropped(why);
    }
    if (running && waiting)
        waiting(std::string("still writing ") + seconds +
                " s after stopping began; waiting for the write in progress");
    if (thread_.joinable()) thread_.join();
}

std::uint64_t SinkWorker::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void SinkWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_tick = std::chrono::steady_clock::now() + period_;
    bool tick_last = false;  // the tick ran last: a queued job goes before it runs again
    for (;;) {
        const auto ready = [&] { return !queue_.empty() || ending_; };
        if (tick_ && !closed_) wake_.wait_until(lock, next_tick, ready);
        else wake_.wait(lock, ready);
        if (ending_ && queue_.empty()) return;
        const bool tick_due = tick_ && !closed_ && std::chrono::steady_clock::now() >= next_tick;
        // With jobs queued, tick and jobs take turns. A tick that returns true is due again at
        // once, yet tick_last lets one job by first: tick, job, tick, job.
        if (tick_due && (queue_.empty() || !tick_last)) {
            busy_ = true;
            lock.unlock();
            bool again = false;
            try {
                again = tick_();
            } catch (...) {
                again = false;  // the tick tells its own faults; a throw ends this pass only
            }
            lock.lock();
            busy_ = false;
            tick_last = true;
            next_tick = again ? std::chrono::steady_clock::now()
                              : std::chrono::steady_clock::now() + period_;
            // The tick does not move finished_, but stop() waits for busy_ to clear as well.
            if (queue_.empty()) done_.notify_all();
            continue;
        }
        // Nothing to take when the wait ran out after stop() had closed the worker to ticks.
        if (queue_.empty()) continue;
        tick_last = false;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        // A job that throws has not done its work: it is told as dropped, not lost.
        std::string failure;
        try {
            item.job();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (!failure.empty() && item.dropped) item.dropped("failed: " + failure);
        item = Item{};  // what the job held goes before it counts as finished
        lock.lock();
        busy_ = false;
        ++finished_;
        // Only an empty queue clears it; one late job finished does not make settle() wait again.
        if (queue_.empty()) behind_ = false;
        done_.notify_all();
    }
}

}  // namespace bench
