// The alarm journal has no options of its own: it keeps its table in the history's
// database, bounded as the history is, and without a history it only derives the events
// for the outputs after it.
#include "alarms/journal_sink.h"
#include "poll_output.h"

namespace alarms {

namespace {

class JournalOutput final : public bench::Output {
public:
    std::string describe(const bench::SharedOutputs& shared) const override {
        if (shared.history_path == "none")
            return "alarm journal not kept (no history): its events go to the outputs only";
        return "alarm journal in " + shared.history_path;
    }

    std::unique_ptr<bench::Sink> make_sink(const bench::SinkInputs& in) const override {
        return make_journal_sink(in.history ? in.shared.history_path : "", in.shared.retention);
    }
};

}  // namespace

std::shared_ptr<bench::Output> make_journal_output() { return std::make_shared<JournalOutput>(); }

}  // namespace alarms
