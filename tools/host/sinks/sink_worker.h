#pragma once
// A sink's own thread for work that may be slow (a disk that may hang: NFS, a dying SD
// card), so that neither the poll thread nor a line's thread ever waits on it. Jobs run
// one at a time in the order posted, behind a bounded queue; a job the queue has no room
// for is dropped at once and handed to its `dropped` callback, which counts it as the
// sink's fault: nothing goes without a count.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

class SinkWorker {
public:
    using Job = std::function<void()>;
    // Why the job did not run, in a few words for the sink's fault line.
    using Dropped = std::function<void(const std::string& why)>;

    // How long stop() lets the queued jobs run before it discards the rest.
    static constexpr std::chrono::milliseconds kStopWait{5000};

    explicit SinkWorker(std::size_t capacity, std::chrono::milliseconds stop_wait = kStopWait);
    ~SinkWorker();
    SinkWorker(const SinkWorker&) = delete;
    SinkWorker& operator=(const SinkWorker&) = delete;

    // Work of the sink's own that runs on the thread every `period` as well as the jobs
    // posted (a history's retention): between two jobs, never beside one. When it
    // returns true it has more to do, and runs again after the job now first in the
    // queue, so that posted jobs are not held up behind it. Set before start().
    void every(std::chrono::milliseconds period, std::function<bool()> tick);
    // The queue's bound, changed before start() (a sink sizes it by its devices).
    void set_capacity(std::size_t capacity);
    // Starts the thread; jobs posted before wait for it.
    void start();
    // Queues `job`. When the queue is full the job is dropped: `dropped` is called here,
    // on the caller's thread, and false returned. After stop() jobs are refused quietly
    // (false, nothing called): the sink has closed its output.
    bool post(Job job, Dropped dropped = {});
    // Waits until every job posted so far has run, at most until `deadline`. A worker
    // that missed its last settle and has not caught up since is not waited for again:
    // true only when it was idle.
    bool settle(std::chrono::steady_clock::time_point deadline);
    // Lets the queued jobs run for at most the stop wait, then discards those left (their
    // `dropped` called here) and ends the thread. The job in progress is waited for
    // whatever the wait (it holds the sink's file or connection); `waiting` is first told
    // so when there is one still running then ("still writing 5 s after stopping began;
    // waiting for the write in progress"). Safe to call more than once, and on a worker never
    // started.
    void stop(const std::function<void(const std::string&)>& waiting = {});

    std::size_t capacity() const;
    std::chrono::milliseconds stop_wait() const { return stop_wait_; }
    // Jobs dropped so far, for a full queue or at stop.
    std::uint64_t dropped() const;

private:
    struct Item {
        Job job;
        Dropped dropped;
    };
    void run();
    bool idle_locked() const { return queue_.empty() && !busy_; }

    std::size_t capacity_;
    const std::chrono::milliseconds stop_wait_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a job or the end
    std::condition_variable done_;  // settle() and stop(): a job finished
    std::deque<Item> queue_;
    bool busy_ = false;           // a job is running
    bool closed_ = false;         // stop() began: no more jobs taken
    bool ending_ = false;         // the thread is to end once idle
    bool behind_ = false;         // the last settle timed out and the queue has not emptied since
    std::uint64_t posted_ = 0;    // jobs queued so far
    std::uint64_t finished_ = 0;  // of those, run or discarded
    std::uint64_t dropped_ = 0;
    std::chrono::milliseconds period_{0};
    std::function<bool()> tick_;
    std::thread thread_;
};

}  // namespace bench
