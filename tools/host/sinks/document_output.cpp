// The documents' option: where each device's signal document is rewritten.
#include "poll_output.h"
#include "sinks/document_sink.h"

namespace bench {

namespace {

class DocumentOutput final : public Output {
public:
    void declare(CommandLine& line) override {
        line.group("documents");
        line.text("--document", given_)
            .help("PATH",
                  "the signal document, rewritten after each round; {id} is replaced by the "
                  "data id (default OUT/document-{id}.json)");
    }

    bool check(PollPlan& plan, std::string& error) override {
        pattern_ = absolute_path(given_.value_or(plan.out_dir + "/document-{id}.json"));
        if (plan.devices > 1 && pattern_.find("{id}") == std::string::npos) {
            error = "with several devices --document needs {id} in its path";
            return false;
        }
        return true;
    }

    std::string describe(const SharedOutputs&) const override { return "documents " + pattern_; }

    std::unique_ptr<Sink> make_sink(const SinkInputs&) const override {
        if (pattern_.empty()) return nullptr;
        return std::make_unique<DocumentSink>(pattern_);
    }

private:
    std::optional<std::string> given_;
    std::string pattern_;
};

}  // namespace

std::shared_ptr<Output> make_document_output() { return std::make_shared<DocumentOutput>(); }

}  // namespace bench
