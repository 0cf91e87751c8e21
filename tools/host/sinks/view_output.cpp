// The live view's options: where it listens, whether its page may write registers, and
// the memory its trends may take. Its server is offered to the outputs after it (the
// metrics' GET /metrics).
#include "poll_output.h"
#include "sinks/view_sink.h"

namespace web {

namespace {

// Holds the options as the command line leaves them; check() has to pass before describe() and
// make_sink() are of use. An empty listen_ means that no live view was asked for, and both then
// return nothing.
class ViewOutput final : public bench::Output {
public:
    void declare(bench::CommandLine& line) override {
        line.group("live view");
        // The readers registered here keep `this`, so the output has to stay in place for as long
        // as the command line may call them.
        line.value("--http",
                   [this](const std::string& text, std::string& why) {
                       // Parsed into locals first: a refused address leaves listen_ as it was.
                       std::string host;
                       int port = 0;
                       if (!bench::parse_listen_address(text, host, port, why)) return false;
                       listen_ = {host, port};
                       return true;
                   })
            .help("[ADDR:]PORT",
                  "serve a live view in the browser while polling (address 127.0.0.1 unless "
                  "given; port 0 picks a free one)");
        line.flag("--allow-writes", allow_writes_)
            .help("",
                  "let the live view's page write registers (its server also answers GET "
                  "/metrics, for Prometheus)");
        line.value("--trend-memory",
                   bench::size_reader(16ULL << 20, "a size of 16M or more, e.g. 512M or 2G",
                                      [this](std::uint64_t b) { trend_memory_ = b; }))
            .help("SIZE",
                  "the live view's trends of all devices stay within SIZE (default 1G); past "
                  "10 devices each keeps a shorter span at each resolution, said at the start");
    }

    bool check(bench::PollPlan& plan, std::string& error) override {
        if (!listen_ && allow_writes_) {
            error = "--allow-writes is for the live view: give --http too";
            return false;
        }
        // Written in both cases, so that the shared plan says plainly whether there is an HTTP
        // server for other outputs to use.
        plan.shared.http = listen_.has_value();
        return true;
    }

    std::string describe(const bench::SharedOutputs& shared) const override {
        if (!listen_) return "";
        std::string text = "live view at " + listen_->first + " port " +
                           (listen_->second == 0 ? std::string("0 (a free one)")
                                                 : std::to_string(listen_->second)) +
                           ", trends within " + bench::size_text(trend_memory_);
        // Without a history there are no older rows to read, so the trends begin with this run.
        if (shared.history_path == "none") text += " (no history: no trends before this run)";
        return text + (allow_writes_ ? ", writes allowed" : ", no writes");
    }

    std::unique_ptr<bench::Sink> make_sink(const bench::SinkInputs& in) const override {
        if (!listen_) return nullptr;
        ViewOptions view;
        view.address = listen_->first;
        view.port = listen_->second;
        view.allow_writes = allow_writes_;
        view.trend_memory = trend_memory_;
        // The path is handed on only when the session has a history. ViewSink::start() makes its
        // decoder for a path that is not empty.
        if (in.history) view.history_path = in.shared.history_path;
        // The sink keeps a reference to the plug-in, not a copy: in.plugin must not be null here
        // and must outlive the sink.
        return std::make_unique<ViewSink>(view, *in.plugin);
    }

private:
    std::optional<std::pair<std::string, int>> listen_;
    bool allow_writes_ = false;
    // 1 << 30 is 1 GiB, the "1G" of the help text; the lower bound given to the reader above, 16
    // << 20, is 16 MiB.
    std::uint64_t trend_memory_ = 1ULL << 30;
};

}  // namespace

std::shared_ptr<bench::Output> make_view_output() { return std::make_shared<ViewOutput>(); }

}  // namespace web
