#pragma once
// Each device's signal document in a file of its own, replaced whole after every
// completed round (and the cache replay), exactly as code 801 gave it. The files are
// written on the sink's own thread: a disk that hangs holds up no round.

#include <cstddef>
#include <functional>
#include <map>

#include "sink.h"
#include "sinks/sink_worker.h"

namespace bench {

class DocumentSink final : public Sink {
public:
    // Replaces a file with a text (replace_file); false with a reason.
    using Writer =
        std::function<bool(const std::string& path, const std::string& text, std::string& error)>;
    // Documents waiting to be written, at most: a few rounds of every device.
    static constexpr std::size_t kQueue = 64;

    // `pattern`: the file's path, "{id}" standing for the data id.
    explicit DocumentSink(std::string pattern, std::size_t queue = kQueue, Writer writer = {});
    ~DocumentSink() override;

    std::string name() const override { return "document"; }
    bool start(const std::vector<SinkDevice>& devices, SinkContext& context,
               std::string& error) override;
    void report(const RoundReport& report) override;
    bool keeps_document() const override { return false; }
    bool settle(std::chrono::steady_clock::time_point deadline) override;
    void stop() override;

private:
    void failed(unsigned int data_id, const std::string& error);

    std::string pattern_;
    Writer writer_;
    SinkFaults* faults_ = nullptr;
    std::function<void(const std::string&)> print_;
    std::map<unsigned int, std::string> paths_;
    SinkWorker worker_;  // last: its thread ends before what it uses goes
};

// `pattern` with its first "{id}" replaced by the data id.
std::string document_path(std::string pattern, unsigned int data_id);

}  // namespace bench
