// The event log's options: its file is the common --events; how large it grows and how
// many old logs stay beside it are its own.
#include "poll_output.h"
#include "sinks/event_sink.h"

namespace bench {

namespace {

class EventOutput final : public Output {
public:
    void declare(CommandLine& line) override {
        line.group("event log",
                   "(--events default OUT/events.jsonl with --rounds N, none without: give "
                   "--events for an event log in a run until interrupted; \"none\" for no log)");
        line.value("--events-max-size", size_reader(4096, "a size of 4K or more, e.g. 64M",
                                                    [this](std::uint64_t b) { max_bytes_ = b; }))
            .help("SIZE", "move the event log aside at SIZE (default 64M)");
        line.value("--events-keep", count_reader(keep_))
            .help("N", "old event logs kept beside it, FILE.1 the newest (default 4)");
    }

    bool check(PollPlan& plan, std::string&) override {
        // A run until interrupted logs events only when asked to: at 20 KB a device and
        // round the log outgrows everything else.
        path_ = absolute_path(
            plan.events.value_or(plan.rounds == 0 ? "none" : plan.out_dir + "/events.jsonl"));
        return true;
    }

    std::string describe(const SharedOutputs&) const override {
        if (path_ == "none") return "events none";
        return "events " + path_ + " (moved aside at " + size_text(max_bytes_) + ", " +
               std::to_string(keep_) + " old kept)";
    }

    std::unique_ptr<Sink> make_sink(const SinkInputs&) const override {
        if (path_ == "none") return nullptr;
        return std::make_unique<EventSink>(path_, max_bytes_, keep_);
    }

private:
    std::string path_ = "none";
    std::uint64_t max_bytes_ = 64ULL << 20;
    int keep_ = 4;
};

}  // namespace

std::shared_ptr<Output> make_event_output() { return std::make_shared<EventOutput>(); }

}  // namespace bench
