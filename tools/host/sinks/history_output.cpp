// The history's options: the database, and how long or large it may grow. The database
// is offered to the outputs after it (the alarm journal keeps its table there, the live
// view draws its trends from it); the session opens it.
#include "poll_output.h"
#include "sinks/history_sink.h"

namespace bench {

namespace {

class HistoryOutput final : public Output {
public:
    void declare(CommandLine& line) override {
        line.group("history");
        line.text("--history", given_)
            .help("FILE", "SQLite history (default OUT/history.db); \"none\" for no history");
        line.value("--keep",
                   [this](const std::string& text, std::string& why) {
                       long long days = 0;
                       if (!parse_number(text, 1, 100000, days)) {
                           why = "a whole number of days from 1 to 100000";
                           return false;
                       }
                       retention_.keep_days = days;
                       return true;
                   })
            .help("DAYS", "delete history rows whose round is more than DAYS days old");
        line.value("--keep-size",
                   size_reader(1ULL << 20, "a size of 1M or more, e.g. 500M or 2G",
                               [this](std::uint64_t b) { retention_.keep_bytes = b; }))
            .help("SIZE",
                  "delete the oldest history rows beyond SIZE (500M, 2G); with --keep, "
                  "whichever bound is reached first; rows go in batches beside the saves, "
                  "whatever the rounds take; the last row of each device stays (default: the history is kept whole)");
    }

    bool check(PollPlan& plan, std::string&) override {
        path_ = absolute_path(given_.value_or(plan.out_dir + "/history.db"));
        plan.shared.history_path = path_;
        plan.shared.retention = retention_;
        return true;
    }

    std::string describe(const SharedOutputs&) const override {
        if (path_ == "none") return "history none";
        std::string bounds;
        if (retention_.keep_days)
            bounds = "rows older than " + std::to_string(*retention_.keep_days) + " days";
        if (retention_.keep_bytes)
            bounds += (bounds.empty() ? "the oldest rows past " : " or past ") +
                      size_text(*retention_.keep_bytes);
        return "history " + path_ + (bounds.empty() ? ", kept whole" : ", " + bounds + " deleted");
    }

    std::unique_ptr<Sink> make_sink(const SinkInputs& in) const override {
        if (!in.history) return nullptr;
        return std::make_unique<HistorySink>(*in.history, in.shared.retention);
    }

private:
    std::optional<std::string> given_;
    std::string path_ = "none";
    Retention retention_;
};

}  // namespace

std::shared_ptr<Output> make_history_output() { return std::make_shared<HistoryOutput>(); }

}  // namespace bench
